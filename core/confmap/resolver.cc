/*
 * Builds a Resolver from its settings, then resolves by retrieving and merging the sources,
 * expanding the result key by key and running the converters. ExpandValueRecursively repeats
 * ExpandValue over a whole value; ExpandValue hands strings to FindAndExpandURI, which retrieves a
 * reference through the same RetrieveValue as the sources. Each successful retrieval adds its
 * close function to closers_, which the next Resolve or Shutdown runs and empties. Dollar escapes
 * stay in place until expansion has finished, because they mark references that must not be
 * expanded.
 */
#include "core/confmap/resolver.h"

#include <unordered_set>

#include "core/base/text.h"

namespace kes::confmap {

// ---- ChangeChannel ----

void ChangeChannel::Send(Error err) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.has_value() || closed_; });
  if (closed_) return;
  pending_ = std::move(err);
  // Senders and receivers wait on one condition variable for opposite states, so notify_one could
  // wake a thread that cannot proceed and leave the right one asleep.
  cv_.notify_all();
}

bool ChangeChannel::Receive(Error* out) {
  return ReceiveUntil(out, std::chrono::steady_clock::time_point::max());
}

bool ChangeChannel::ReceiveUntil(Error* out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return pending_.has_value() || closed_; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_until(lock, deadline, ready)) {
    return false;
  }
  // Without an element the channel must be closed here. An element still pending at Close is
  // delivered first, and false comes on the call after it.
  if (!pending_.has_value()) return false;
  *out = std::move(*pending_);
  pending_.reset();
  cv_.notify_all();
  return true;
}

void ChangeChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- Creating the resolver ----

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSchemeChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'; }

// A letter followed by a scheme character, anywhere in s.
bool SchemeMatches(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (IsLetter(s[i]) && IsSchemeChar(s[i + 1])) return true;
  }
  return false;
}

}  // namespace

Result<Resolver::Location> Resolver::NewLocation(std::string_view uri) {
  size_t colon = uri.find(':');
  // The scheme needs at least two characters, so "x:abc" is refused. The colon test comes first
  // and guarantees that uri[0] exists.
  bool ok = colon != std::string_view::npos && colon >= 2 && IsLetter(uri[0]);
  for (size_t i = 1; ok && i < colon; ++i) ok = IsSchemeChar(uri[i]);
  if (!ok) return Errorf("invalid uri: {}", text::Quote(uri));
  // Only the first colon splits: "file:C:/dir" gives scheme "file" and opaque "C:/dir".
  return Location{std::string(uri.substr(0, colon)), std::string(uri.substr(colon + 1))};
}

Result<std::unique_ptr<Resolver>> NewResolver(const ResolverSettings& settings) {
  if (settings.URIs.empty()) return NewError("invalid 'confmap.ResolverSettings' configuration: no URIs");
  if (settings.ProviderFactories.empty()) {
    return NewError("invalid 'confmap.ResolverSettings' configuration: no Providers");
  }
  const ProviderSettings& ps = settings.ProviderSettings;
  const ConverterSettings& cs = settings.ConverterSettings;

  // The constructor is private, so this friend can call it but std::make_unique cannot.
  std::unique_ptr<Resolver> r(new Resolver());
  for (const auto& f : settings.ProviderFactories) {
    auto p = f.Create(ps);
    std::string scheme = p->Scheme();
    if (!SchemeMatches(scheme)) return Errorf("invalid 'confmap.Provider' scheme {}", text::Quote(scheme));
    if (r->providers_.count(scheme)) return Errorf("duplicate 'confmap.Provider' scheme {}", text::Quote(scheme));
    r->providers_.emplace(std::move(scheme), std::move(p));
  }
  if (!settings.DefaultScheme.empty() && !r->providers_.count(settings.DefaultScheme)) {
    return NewError("invalid 'confmap.ResolverSettings' configuration: DefaultScheme not found in providers list");
  }
  r->default_scheme_ = settings.DefaultScheme;
  for (const auto& f : settings.ConverterFactories) r->converters_.push_back(f.Create(cs));
  for (const auto& uri : settings.URIs) {
    // A bare path, or a path that begins with a drive letter, is read as a file.
    bool drive = uri.size() >= 2 && uri[0] >= 'A' && uri[0] <= 'z' && uri[1] == ':';
    // No lookup in providers_ is made for these; a missing "file" provider is reported by
    // RetrieveValue during Resolve. "C:/dir/file.yaml" must be caught here, as its one-letter
    // prefix would fail in NewLocation.
    if (drive || uri.find(':') == std::string::npos) {
      r->uris_.push_back(Resolver::Location{"file", uri});
      continue;
    }
    auto loc = Resolver::NewLocation(uri);
    if (!loc.ok()) return loc.error();
    if (!r->providers_.count(loc->scheme)) return Errorf("unsupported scheme on URI {}", text::Quote(uri));
    r->uris_.push_back(std::move(*loc));
  }
  return r;
}

// ---- Resolving ----

Result<Retrieved> Resolver::RetrieveValue(const Context& ctx, const Location& loc) {
  auto it = providers_.find(loc.scheme);
  if (it == providers_.end()) {
    return Errorf("scheme {} is not supported for uri {}", text::Quote(loc.scheme), text::Quote(loc.AsString()));
  }
  // The callback holds this, so the Resolver must outlive its use by the provider. It ends in
  // watcher_.Send, which blocks the calling thread while an earlier notification is unread.
  return it->second->Retrieve(ctx, loc.AsString(), [this](const ChangeEvent& e) { OnChange(e); });
}

Error Resolver::CloseIfNeeded(const Context& ctx) {
  std::vector<Error> errs;
  // One failing close does not stop the others, and the list is emptied even then, so a later call
  // does not repeat them.
  for (const auto& c : closers_) {
    if (c) errs.push_back(c(ctx));
  }
  closers_.clear();
  return Join(errs, "; ");
}

Result<Conf> Resolver::Resolve(const Context& ctx) {
  if (Error e = CloseIfNeeded(ctx)) return Wrap(e, "cannot close previous watch");
  Conf merged;
  for (const auto& loc : uris_) {
    auto ret = RetrieveValue(ctx, loc);
    if (!ret.ok()) return Wrap(ret.error(), "cannot retrieve the configuration");
    // Stored before the content is examined, so a source that cannot be used as a Conf is still
    // closed later.
    closers_.push_back(ret->close_func());
    auto conf = ret->AsConf();
    if (!conf.ok()) return conf.error();
    if (Error e = merged.Merge(*conf)) return e;
  }
  // Taken before expansion, so UnexpandedConf has this tree even when a reference below fails.
  unexpanded_ = merged.ToStringMap();

  Map flat;
  for (const auto& key : merged.AllKeys()) {
    auto expanded = ExpandValueRecursively(ctx, merged.UnsanitizedGet(key));
    if (!expanded.ok()) return expanded.error();
    // Unescaping must wait until the value has stopped changing: "$${x}" turned into "${x}" any
    // earlier would be expanded in the next round.
    flat.emplace(key, EscapeDollarSigns(*expanded));
  }
  Conf out = Conf::NewFromStringMap(std::move(flat));
  for (const auto& c : converters_) {
    if (Error e = c->Convert(ctx, out)) return Wrap(e, "cannot convert the confmap.Conf");
  }
  return out;
}

std::optional<Conf> Resolver::UnexpandedConf() const {
  if (!unexpanded_) return std::nullopt;
  return Conf::NewFromStringMap(*unexpanded_);
}

Error Resolver::Shutdown(const Context& ctx) {
  // Watches are closed before their providers are shut down, and errors are gathered so that one
  // failure does not skip the remaining providers.
  std::vector<Error> errs{CloseIfNeeded(ctx)};
  for (auto& [scheme, p] : providers_) errs.push_back(p->Shutdown(ctx));
  watcher_.Close();
  return Join(errs, "; ");
}

// ---- Reference expansion ----

namespace {

const Error& ErrTooManyExpansions() {
  static const Error e = NewError("too many recursive expansions");
  return e;
}

// Counts the run of dollar signs that ends just before pos, not looking below floor. An even run
// is all "$$" pairs and leaves the reference live; an odd run has one left over that escapes it.
// In "$$${x}" the reference opens at 2 with two before it, so it is expanded.
size_t CountDollarsBefore(std::string_view s, size_t pos, size_t floor) {
  size_t n = 0;
  while (pos > floor && s[pos - 1] == '$') {
    ++n;
    --pos;
  }
  return n;
}

uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (h << 6) + (h >> 2); }

// The kind is part of the seed, so the number 8080 and the text "8080" start differently. An
// expanded value contributes both its value and its text.
uint64_t HashValue(const Value& v) {
  uint64_t h = static_cast<uint64_t>(v.kind()) + 0xcbf29ce484222325ULL;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return h;
    case Value::Kind::kBool:
      return Mix(h, v.AsBool());
    case Value::Kind::kInt:
      return Mix(h, static_cast<uint64_t>(v.AsInt()));
    case Value::Kind::kFloat:
      return Mix(h, std::hash<double>()(v.AsFloat()));
    case Value::Kind::kDuration:
      return Mix(h, static_cast<uint64_t>(v.AsDuration().count()));
    case Value::Kind::kString:
      return Mix(h, std::hash<std::string>()(v.AsString()));
    case Value::Kind::kList:
      for (const auto& e : v.AsList()) h = Mix(h, HashValue(e));
      return h;
    case Value::Kind::kMap:
      for (const auto& [k, e] : v.AsMap()) h = Mix(Mix(h, std::hash<std::string>()(k)), HashValue(e));
      return h;
    case Value::Kind::kExpanded:
      return Mix(Mix(h, HashValue(v.AsExpanded().value)), std::hash<std::string>()(v.AsExpanded().original));
  }
  return h;
}

// The bytes a value takes as text, counting 8 for every scalar and container; stops counting past limit.
size_t ValueSize(const Value& v, size_t limit) {
  // For example "abc" counts 11, the list [1, 2] counts 24, and 8080 kept with its text "8080"
  // counts 8 + 4 + 8 = 20.
  size_t n = 8;
  switch (v.kind()) {
    case Value::Kind::kString:
      return n + v.AsString().size();
    case Value::Kind::kList:
      for (const auto& e : v.AsList()) {
        n += ValueSize(e, limit);
        if (n > limit) return n;
      }
      return n;
    case Value::Kind::kMap:
      for (const auto& [k, e] : v.AsMap()) {
        n += k.size() + ValueSize(e, limit);
        if (n > limit) return n;
      }
      return n;
    case Value::Kind::kExpanded:
      return n + v.AsExpanded().original.size() + ValueSize(v.AsExpanded().value, limit);
    default:
      return n;
  }
}

}  // namespace

Result<Value> Resolver::ExpandValueRecursively(const Context& ctx, const Value& v) {
  // Expansion runs until nothing changes. A run that comes back to an earlier state is a cycle of
  // references and can never finish; a value that grows past the limit is refused before it can
  // exhaust memory.
  std::unordered_set<uint64_t> seen{HashValue(v)};
  Value cur = v;
  for (int i = 0; i < 1000; ++i) {
    Value next;
    bool changed = false;
    if (Error e = ExpandValue(ctx, cur, &next, &changed)) return e;
    // next is returned rather than cur because they can differ although no reference was expanded:
    // a string paired with its text form collapses to the plain string in this last round.
    if (!changed) return next;
    if (ValueSize(next, kMaxExpandedValueBytes) > kMaxExpandedValueBytes) {
      return Errorf("expanding references makes a value larger than {} bytes", kMaxExpandedValueBytes);
    }
    if (!seen.insert(HashValue(next)).second) return ErrTooManyExpansions();
    cur = std::move(next);
  }
  // Reached by a value that is new in every round yet stays small, such as one growing by a
  // character each time.
  return ErrTooManyExpansions();
}

Error Resolver::ExpandValue(const Context& ctx, const Value& v, Value* out, bool* changed) {
  *changed = false;
  switch (v.kind()) {
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      if (s.find("${") == std::string::npos || s.find('}') == std::string::npos) {
        *out = v;
        return Error();
      }
      return FindAndExpandURI(ctx, s, out, changed);
    }
    case Value::Kind::kList: {
      List l;
      l.reserve(v.AsList().size());
      for (const auto& e : v.AsList()) {
        Value ev;
        bool c = false;
        if (Error err = ExpandValue(ctx, e, &ev, &c)) return err;
        *changed = *changed || c;
        l.push_back(std::move(ev));
      }
      *out = std::move(l);
      return Error();
    }
    case Value::Kind::kMap: {
      Map m;
      for (const auto& [k, e] : v.AsMap()) {
        Value ev;
        bool c = false;
        if (Error err = ExpandValue(ctx, e, &ev, &c)) return err;
        *changed = *changed || c;
        m.emplace_hint(m.end(), k, std::move(ev));
      }
      *out = std::move(m);
      return Error();
    }
    case Value::Kind::kExpanded: {
      const ExpandedValue& ev = v.AsExpanded();
      Value expanded;
      bool c = false;
      if (Error err = ExpandValue(ctx, ev.value, &expanded, &c)) return err;
      // A string or an already paired result replaces the whole pair, so pairs do not nest and a
      // string carries no second text form.
      if (expanded.IsExpanded() || expanded.IsString()) {
        *out = std::move(expanded);
        *changed = c;
        return Error();
      }
      Value original;
      bool oc = false;
      // The value is not text, so its text form is expanded separately: a map parsed from "x:
      // ${env:B}" also has to read "x: bee". If that text does not expand to a plain string, only
      // the typed value is kept.
      Error oerr = ExpandValue(ctx, Value(ev.original), &original, &oc);
      if (oerr || !original.IsString()) {
        *out = std::move(expanded);
        *changed = c;
        return Error();
      }
      *out = ExpandedValue{std::move(expanded), std::move(original.AsString())};
      *changed = c || oc;
      return Error();
    }
    default:
      *out = v;
      return Error();
  }
}

// Pairs the first closing brace with the last "${" before it, which finds the innermost reference:
// "${env:${env:A}}" yields "${env:A}", and the outer one follows in a later round. In "$${a} ${b}"
// with a default scheme, the first candidate opens at 1 after one dollar sign and is skipped, base
// becomes 5, and the result is 6 to 10, end exclusive.
std::optional<std::pair<size_t, size_t>> Resolver::FindURI(std::string_view s) const {
  size_t base = 0;
  while (true) {
    size_t close = s.find('}', base);
    if (close == std::string_view::npos) return std::nullopt;
    size_t open = s.rfind("${", close);
    bool skip = open == std::string_view::npos || open < base;
    // With no default scheme a name without a colon has no provider to go to, so "${NAME}" stays
    // as text.
    if (!skip && default_scheme_.empty() && s.substr(open, close - open).find(':') == std::string_view::npos) {
      skip = true;
    }
    // An escaped reference ($${...}) is never expanded; the search goes on after it.
    if (!skip && CountDollarsBefore(s, open, base) % 2 == 0) return std::make_pair(open, close + 1);
    base = close + 1;
  }
}

Error Resolver::FindAndExpandURI(const Context& ctx, const std::string& s, Value* out, bool* changed) {
  auto found = FindURI(s);
  if (!found) {
    *out = s;
    *changed = false;
    return Error();
  }
  std::string_view ref = std::string_view(s).substr(found->first, found->second - found->first);
  auto ret = ExpandURI(ctx, ref);
  if (!ret.ok()) return ret.error();
  // A reference that is the whole string keeps the retrieved type, paired with its text when it
  // has one. With other characters around it, a text form is required.
  if (ref.size() == s.size()) {
    auto str = ret->AsString();
    *out = str.ok() ? Value(ExpandedValue{ret->AsRaw(), std::move(*str)}) : ret->AsRaw();
    *changed = true;
    return Error();
  }
  auto repl = ret->AsString();
  if (!repl.ok()) return WithCause(fmt::format("expanding {}: {}", ref, repl.error().Message()), repl.error());
  // Every occurrence of the reference that is not escaped takes the value's text.
  std::string result;
  result.reserve(s.size() + repl->size());
  size_t pos = 0;
  while (true) {
    // The search runs over s, not result, so references inside the inserted text wait for the next
    // round, and one retrieval serves all occurrences.
    size_t at = s.find(ref, pos);
    if (at == std::string::npos) break;
    result.append(s, pos, at - pos);
    if (CountDollarsBefore(s, at, 0) % 2 == 0) {
      result += *repl;
    } else {
      result.append(ref);
    }
    pos = at + ref.size();
  }
  result.append(s, pos, std::string::npos);
  *out = std::move(result);
  *changed = true;
  return Error();
}

Result<Retrieved> Resolver::ExpandURI(const Context& ctx, std::string_view ref) {
  // Drops the leading "${" and the final brace: "${env:A}" has 8 characters, so 5 are taken from
  // index 2, giving "env:A".
  std::string inner(ref.substr(2, ref.size() - 3));
  if (inner.find(':') == std::string::npos) inner = default_scheme_ + ":" + inner;
  auto loc = NewLocation(inner);
  if (!loc.ok()) return loc.error();
  if (loc->opaque.find('$') != std::string::npos) {
    return Errorf("the uri {} contains unsupported characters ('$')", text::Quote(loc->AsString()));
  }
  auto ret = RetrieveValue(ctx, *loc);
  if (!ret.ok()) return ret.error();
  closers_.push_back(ret->close_func());
  return ret;
}

Value EscapeDollarSigns(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      if (s.find("$$") == std::string::npos) return v;
      std::string out;
      out.reserve(s.size());
      for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        // Skipping the second of a pair uses each dollar sign once: "a$$$b" becomes "a$$b".
        if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '$') ++i;
      }
      return out;
    }
    case Value::Kind::kList: {
      List l;
      for (const auto& e : v.AsList()) l.push_back(EscapeDollarSigns(e));
      return l;
    }
    case Value::Kind::kMap: {
      Map m;
      for (const auto& [k, e] : v.AsMap()) m.emplace_hint(m.end(), k, EscapeDollarSigns(e));
      return m;
    }
    case Value::Kind::kExpanded: {
      Value orig = EscapeDollarSigns(Value(v.AsExpanded().original));
      return ExpandedValue{EscapeDollarSigns(v.AsExpanded().value), std::move(orig.AsString())};
    }
    default:
      return v;
  }
}

}  // namespace kes::confmap
