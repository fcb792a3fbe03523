/*
 * Expands grok references into one RE2 expression, compiles it, and writes the typed captures of a
 * match into a map. The expander walks the text depth-first and replaces each reference by a
 * group; a capturing one gets a synthetic numbered name, while its real field and type go into a
 * side list. After compilation the engine maps RE2's group numbers back to that list. Matching
 * then needs only the resulting table, so a finished matcher does not depend on the engine or its
 * definitions.
 */
#include "collection/pkg/ktl/ktlfuncs/grok.h"

#include <algorithm>
#include <charconv>

#include "core/base/text.h"

namespace kes::ktl::ktlfuncs::grok {
namespace {

// The built-in library. Definitions reference each other by name; order does not matter.
constexpr std::pair<std::string_view, std::string_view> kLibrary[] = {
    // Words, numbers and text runs.
    {"USERNAME", R"g([a-zA-Z0-9._-]+)g"},
    {"USER", R"g(%{USERNAME})g"},
    {"EMAILLOCALPART", R"g([a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*)g"},
    {"EMAILADDRESS", R"g(%{EMAILLOCALPART}@%{HOSTNAME})g"},
    {"INT", R"g([+-]?[0-9]+)g"},
    {"BASE10NUM", R"g([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+))g"},
    {"NUMBER", R"g(%{BASE10NUM})g"},
    {"BASE16NUM", R"g([+-]?(?:0[xX])?[0-9A-Fa-f]+)g"},
    {"BASE16FLOAT", R"g(\b[+-]?(?:0[xX])?(?:[0-9A-Fa-f]+(?:\.[0-9A-Fa-f]*)?|\.[0-9A-Fa-f]+)\b)g"},
    {"POSINT", R"g(\b[1-9][0-9]*\b)g"},
    {"NONNEGINT", R"g(\b[0-9]+\b)g"},
    {"WORD", R"g(\b\w+\b)g"},
    {"NOTSPACE", R"g(\S+)g"},
    {"SPACE", R"g(\s*)g"},
    {"DATA", R"g(.*?)g"},
    {"GREEDYDATA", R"g(.*)g"},
    {"QUOTEDSTRING", R"g("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`(?:[^`\\]|\\.)*`)g"},
    {"QS", R"g(%{QUOTEDSTRING})g"},
    {"UUID", R"g([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})g"},
    {"URN", R"g(urn:[0-9A-Za-z][0-9A-Za-z-]{0,31}:(?:%[0-9a-fA-F]{2}|[0-9A-Za-z()+,.:=@;$_!*'/?#-])+)g"},
    // Network addresses.
    {"CISCOMAC", R"g((?:[A-Fa-f0-9]{4}\.){2}[A-Fa-f0-9]{4})g"},
    {"WINDOWSMAC", R"g((?:[A-Fa-f0-9]{2}-){5}[A-Fa-f0-9]{2})g"},
    {"COMMONMAC", R"g((?:[A-Fa-f0-9]{2}:){5}[A-Fa-f0-9]{2})g"},
    {"MAC", R"g(%{CISCOMAC}|%{WINDOWSMAC}|%{COMMONMAC})g"},
    {"IPV4", R"g(\b(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\b)g"},
    // Longer forms first: the first alternative that lets the whole expression match wins.
    {"IPV6", R"g((?:(?:[0-9A-Fa-f]{1,4}:){6}%{IPV4}|::(?:[fF]{4}(?::0{1,4})?:)?%{IPV4}|(?:[0-9A-Fa-f]{1,4}:){1,4}:%{IPV4}|(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}|(?:[0-9A-Fa-f]{1,4}:){1,6}:[0-9A-Fa-f]{1,4}|(?:[0-9A-Fa-f]{1,4}:){1,5}(?::[0-9A-Fa-f]{1,4}){1,2}|(?:[0-9A-Fa-f]{1,4}:){1,4}(?::[0-9A-Fa-f]{1,4}){1,3}|(?:[0-9A-Fa-f]{1,4}:){1,3}(?::[0-9A-Fa-f]{1,4}){1,4}|(?:[0-9A-Fa-f]{1,4}:){1,2}(?::[0-9A-Fa-f]{1,4}){1,5}|[0-9A-Fa-f]{1,4}:(?::[0-9A-Fa-f]{1,4}){1,6}|:(?::[0-9A-Fa-f]{1,4}){1,7}|(?:[0-9A-Fa-f]{1,4}:){1,7}:|::)(?:%[0-9A-Za-z]+)?)g"},
    {"IP", R"g(%{IPV6}|%{IPV4})g"},
    {"HOSTNAME", R"g(\b[0-9A-Za-z][0-9A-Za-z-]{0,62}(?:\.[0-9A-Za-z][0-9A-Za-z-]{0,62})*(?:\.|\b))g"},
    {"IPORHOST", R"g(%{IP}|%{HOSTNAME})g"},
    {"HOSTPORT", R"g(%{IPORHOST}:%{POSINT})g"},
    // Paths and URIs.
    {"PATH", R"g(%{UNIXPATH}|%{WINPATH})g"},
    {"UNIXPATH", R"g((?:/[\w%!$@:.,+~-]*)+)g"},
    {"TTY", R"g(/dev/(?:pts|tty[pq]?)(?:\w+)?/?[0-9]+)g"},
    {"WINPATH", R"g((?:[A-Za-z]+:|\\)(?:\\[^\\?*]*)+)g"},
    {"URIPROTO", R"g([A-Za-z][A-Za-z0-9+.-]+)g"},
    {"URIHOST", R"g(%{IPORHOST}(?::%{POSINT})?)g"},
    {"URIPATH", R"g((?:/[A-Za-z0-9$.+!*'(){},~:;=@#%&_-]*)+)g"},
    {"URIQUERY", R"g([A-Za-z0-9$.+!*'|(){},~@#%&/=:;_?<>\[\]-]*)g"},
    {"URIPARAM", R"g(\?%{URIQUERY})g"},
    {"URIPATHPARAM", R"g(%{URIPATH}(?:\?%{URIQUERY})?)g"},
    {"URI", R"g(%{URIPROTO}://(?:%{USER}(?::[^@]*)?@)?(?:%{URIHOST})?(?:%{URIPATH}(?:\?%{URIQUERY})?)?)g"},
    // Dates and times.
    {"MONTH", R"g(\b(?:[Jj]an(?:uary)?|[Ff]eb(?:ruary)?|[Mm]ar(?:ch)?|[Aa]pr(?:il)?|[Mm]ay|[Jj]une?|[Jj]uly?|[Aa]ug(?:ust)?|[Ss]ep(?:t(?:ember)?)?|[Oo]ct(?:ober)?|[Nn]ov(?:ember)?|[Dd]ec(?:ember)?)\b)g"},
    {"MONTHNUM", R"g(0?[1-9]|1[0-2])g"},
    {"MONTHNUM2", R"g(0[1-9]|1[0-2])g"},
    {"MONTHDAY", R"g(0[1-9]|[12][0-9]|3[01]|[1-9])g"},
    {"DAY", R"g(\b(?:Mon(?:day)?|Tue(?:sday)?|Wed(?:nesday)?|Thu(?:rsday)?|Fri(?:day)?|Sat(?:urday)?|Sun(?:day)?)\b)g"},
    {"YEAR", R"g((?:[0-9]{2}){1,2})g"},
    {"HOUR", R"g(2[0-3]|[01]?[0-9])g"},
    {"MINUTE", R"g([0-5][0-9])g"},
    {"SECOND", R"g((?:[0-5]?[0-9]|60)(?:[:.,][0-9]+)?)g"},
    {"TIME", R"g(%{HOUR}:%{MINUTE}(?::%{SECOND})?)g"},
    {"DATE_US", R"g(%{MONTHNUM}[/-]%{MONTHDAY}[/-]%{YEAR})g"},
    {"DATE_EU", R"g(%{MONTHDAY}[./-]%{MONTHNUM}[./-]%{YEAR})g"},
    {"ISO8601_TIMEZONE", R"g(Z|[+-]%{HOUR}(?::?%{MINUTE}))g"},
    {"ISO8601_SECOND", R"g(%{SECOND})g"},
    {"TIMESTAMP_ISO8601", R"g(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}[T ]%{HOUR}:?%{MINUTE}(?::?%{SECOND})?%{ISO8601_TIMEZONE}?)g"},
    {"DATE", R"g(%{DATE_US}|%{DATE_EU})g"},
    {"DATESTAMP", R"g(%{DATE}[- ]%{TIME})g"},
    {"TZ", R"g((?:[APMCE][SD]T|UTC))g"},
    {"DATESTAMP_RFC822", R"g(%{DAY} %{MONTH} %{MONTHDAY} %{YEAR} %{TIME} %{TZ})g"},
    {"DATESTAMP_RFC2822", R"g(%{DAY}, %{MONTHDAY} %{MONTH} %{YEAR} %{TIME} %{ISO8601_TIMEZONE})g"},
    {"DATESTAMP_OTHER", R"g(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{TZ} %{YEAR})g"},
    {"DATESTAMP_EVENTLOG", R"g(%{YEAR}%{MONTHNUM2}%{MONTHDAY}%{HOUR}%{MINUTE}%{SECOND})g"},
    {"HTTPDATE", R"g(%{MONTHDAY}/%{MONTH}/%{YEAR}:%{TIME} %{INT})g"},
    // Syslog and levels.
    {"SYSLOGTIMESTAMP", R"g(%{MONTH} +%{MONTHDAY} %{TIME})g"},
    {"PROG", R"g([\x21-\x5a\x5c\x5e-\x7e]+)g"},
    {"SYSLOGPROG", R"g(%{PROG:process.name}(?:\[%{POSINT:process.pid:int}\])?)g"},
    {"SYSLOGHOST", R"g(%{IPORHOST})g"},
    {"SYSLOGFACILITY", R"g(<%{NONNEGINT:log.syslog.facility.code:int}.%{NONNEGINT:log.syslog.priority:int}>)g"},
    {"SYSLOGBASE", R"g(%{SYSLOGTIMESTAMP:timestamp} (?:%{SYSLOGFACILITY} )?%{SYSLOGHOST:host.hostname} %{SYSLOGPROG}:)g"},
    {"LOGLEVEL", R"g((?i:alert|trace|debug|notice|info(?:rmation)?|warn(?:ing)?|err(?:or)?|crit(?:ical)?|fatal|severe|emerg(?:ency)?))g"},
    // HTTP server access logs.
    {"HTTPDUSER", R"g(%{EMAILADDRESS}|%{USER})g"},
    {"HTTPDERROR_DATE", R"g(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{YEAR})g"},
    {"HTTPD_COMMONLOG",
     R"g(%{IPORHOST:source.address} (?:-|%{HTTPDUSER:apache.access.user.identity}) (?:-|%{HTTPDUSER:user.name}) \[%{HTTPDATE:timestamp}\] "(?:%{WORD:http.request.method} %{NOTSPACE:url.original}(?: HTTP/%{NUMBER:http.version})?|%{DATA})" (?:-|%{INT:http.response.status_code:int}) (?:-|%{INT:http.response.body.bytes:int}))g"},
    {"HTTPD_COMBINEDLOG",
     R"g(%{HTTPD_COMMONLOG} "(?:-|%{DATA:http.request.referrer})" "(?:-|%{DATA:user_agent.original})")g"},
    {"COMMONAPACHELOG", R"g(%{HTTPD_COMMONLOG})g"},
    {"COMBINEDAPACHELOG", R"g(%{HTTPD_COMBINEDLOG})g"},
};

// Synthetic group names are this prefix plus an index into the expander's captures. They stand in
// for the field names, which may hold '.' and '+', characters that RE2 does not take in a group
// name.
constexpr std::string_view kGroupPrefix = "_grok";

// Gives the index of the first byte at or after i that fails pred, or s.size(); a result equal to
// i means an empty run.
size_t ScanWhile(std::string_view s, size_t i, bool (*pred)(char)) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

// A reference at s[i] ("%{"): its parts and the index after its '}', or end 0 when the text is
// not a reference.
struct Reference {
  // The parts are views into the scanned text and are valid only as long as it is.
  std::string_view name, field, type;
  size_t end = 0;
};
// For "%{INT:a.b:int}" at i = 0 the name is [2,5), the field [6,9), the type [10,13), and end is
// 14, just past the '}'.
Reference ParseReference(std::string_view s, size_t i) {
  Reference r;
  size_t p = i + 2;
  size_t q = ScanWhile(s, p, regex::IsWordByte);
  // A name is required, so "%{}" is no reference. An empty field or type is accepted and acts as
  // if it were left out.
  if (q == p) return r;
  r.name = s.substr(p, q - p);
  if (q < s.size() && s[q] == ':') {
    p = q + 1;
    q = ScanWhile(s, p, [](char c) { return regex::IsWordByte(c) || c == '.' || c == '+'; });
    r.field = s.substr(p, q - p);
    if (q < s.size() && s[q] == ':') {
      p = q + 1;
      q = ScanWhile(s, p, regex::IsWordByte);
      r.type = s.substr(p, q - p);
    }
  }
  // Leaving end at 0 is the only sign of failure; the name, field and type may already be filled
  // and must not be used then.
  if (q >= s.size() || s[q] != '}') return r;
  r.end = q + 1;
  return r;
}

Error ConversionError(std::string_view func, std::string_view text) {
  return NewError(std::string(func) + ": parsing " + text::Quote(text) + ": invalid syntax");
}

}  // namespace

const Definitions& BuiltinPatterns() {
  // Built on the first call, with the thread-safe initialization of a local static, and never
  // deleted, so the reference stays valid until the process ends.
  static const Definitions* lib = [] {
    auto* d = new Definitions();
    for (const auto& [name, def] : kLibrary) d->emplace(name, def);
    return d;
  }();
  return *lib;
}

Error Engine::AddPattern(std::string_view name, std::string_view definition) {
  // A ':' ends the name in ParseReference, so no reference could ever reach such a definition.
  if (name.find(':') != std::string_view::npos) {
    return NewError("pattern ID " + text::Quote(name) + " should not contain ':'");
  }
  // Matchers compiled earlier keep their own expanded text and program, so a replaced definition
  // affects later compilations only.
  added_.insert_or_assign(std::string(name), std::string(definition));
  return Error();
}

namespace {

// Expands the references of one text into out, depth-first. names holds the references being
// expanded (a reference to one of them never ends).
class Expander {
 public:
  // Keeps references to both maps, which must outlive the expander and stay unchanged while it
  // runs. Engine::Compile uses it within a single call.
  Expander(const Definitions& added, const Definitions& builtins, bool named_only)
      : added_(added), builtins_(builtins), named_only_(named_only) {}

  // Appends to out, which holds the whole expansion so far and not just this level's part. After
  // an error out is left incomplete, and the caller drops it.
  Error Expand(std::string_view text, std::string& out) {
    // The size of names_ is the nesting depth, not the number of references seen. The limit bounds
    // the recursion on the call stack for long chains of distinct definitions, which the recursion
    // check below would let through.
    if (names_.size() > static_cast<size_t>(kMaxExpansionRounds)) {
      return NewError("grok pattern expansion exceeded " + std::to_string(kMaxExpansionRounds) + " rounds");
    }
    size_t i = 0;
    while (true) {
      size_t p = text.find("%{", i);
      if (p == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      out.append(text.substr(i, p - i));
      Reference ref = ParseReference(text, p);
      // Text that only starts like a reference, such as "%{a b}", is kept for RE2 as it stands.
      // Scanning resumes after the "%{", so a real reference further on is still found.
      if (ref.end == 0) {
        out.append("%{");
        i = p + 2;
        continue;
      }
      const std::string* def = nullptr;
      // Added definitions are searched first at every level, so replacing "INT" also changes the
      // built-in patterns that refer to it.
      if (auto it = added_.find(ref.name); it != added_.end()) {
        def = &it->second;
      } else if (auto bt = builtins_.find(ref.name); bt != builtins_.end()) {
        def = &bt->second;
      } else {
        return NewError("pattern definition " + text::Quote(ref.name) + " unknown: pattern not found");
      }
      // Only the chain of open references is compared, so "%{INT} %{INT}" is fine: the first name
      // has been popped when the second is reached.
      for (const auto& n : names_) {
        if (n == ref.name) return NewError("grok pattern expansion of " + text::Quote(ref.name) + " is recursive");
      }
      // An explicit field wins. A plain "%{INT}" captures as "INT", or not at all with
      // named_only_; this also holds for references inside definitions.
      std::string_view field = !ref.field.empty() ? ref.field : named_only_ ? std::string_view() : ref.name;
      if (field.empty()) {
        // The group is needed even without a capture. "IP" expands to an alternation, and without
        // parentheses its '|' would split the whole surrounding expression.
        out.append("(?:");
      } else {
        // The number is taken before the push, so group _grok0 belongs to captures[0]. Swapping
        // the two statements would shift every capture by one.
        out.append("(?P<").append(kGroupPrefix).append(std::to_string(captures.size())).append(">");
        captures.push_back({std::string(field), TypeOf(ref.type)});
      }
      names_.push_back(ref.name);
      Error err = Expand(*def, out);
      // Popped before the error check, so the chain is balanced on both paths.
      names_.pop_back();
      if (err) return err;
      out.append(")");
      // Checked after each reference, nested ones included, to stop exponential growth early:
      // twenty definitions that each refer twice to the next would multiply the last one about a
      // million times.
      if (out.size() > kMaxExpandedSize) {
        return NewError("grok pattern expands beyond " + std::to_string(kMaxExpandedSize) + " bytes");
      }
      i = ref.end;
    }
    return Error();
  }

  std::vector<Matcher::Capture> captures;  // by synthetic group number

 private:
  // An unknown type name does not fail compilation. It becomes kInvalid, which Matcher::Match
  // reports once such a capture holds text.
  static Matcher::Type TypeOf(std::string_view t) {
    if (t == "int" || t == "long") return Matcher::Type::kInt;
    if (t == "float" || t == "double") return Matcher::Type::kFloat;
    if (t == "bool" || t == "boolean") return Matcher::Type::kBool;
    if (t.empty() || t == "string") return Matcher::Type::kString;
    return Matcher::Type::kInvalid;
  }

  const Definitions& added_;
  const Definitions& builtins_;
  const bool named_only_;
  std::vector<std::string_view> names_;
};

}  // namespace

// Expands first, then compiles, then builds the table from group number to capture that Match
// walks.
Result<MatcherPtr> Engine::Compile(std::string_view expression, bool named_captures_only) const {
  auto m = std::make_shared<Matcher>();
  Expander expander(added_, *builtins_, named_captures_only);
  std::string cur;
  if (Error err = expander.Expand(expression, cur)) return err;
  const std::vector<Matcher::Capture>& synthetic = expander.captures;
  auto re = regex::Compile(cur);
  if (!re.ok()) return re.error();
  m->re_ = std::move(*re);
  // One slot for each group plus slot 0 for the whole match. Unnamed groups written in the
  // expression keep an empty field, which Match skips.
  m->captures_.resize(static_cast<size_t>(1 + m->re_->NumberOfCapturingGroups()));
  for (const auto& [index, name] : m->re_->CapturingGroupNames()) {
    Matcher::Capture c{name, Matcher::Type::kString};
    std::string_view n(name);
    // Only a prefixed name with a number inside the list is translated back. A group that the
    // expression names itself, such as (?P<user>...), keeps its name and is captured as text.
    if (n.substr(0, kGroupPrefix.size()) == kGroupPrefix) {
      auto k = text::ParseInt<size_t>(n.substr(kGroupPrefix.size()));
      if (k.ok() && *k < synthetic.size()) c = synthetic[*k];
    }
    // The index is RE2's group number, not the synthetic one: in "(a)%{INT:n}" the group _grok0 is
    // number 2, so its capture goes to slot 2.
    m->captures_[static_cast<size_t>(index)] = std::move(c);
    ++m->named_;
  }
  m->expanded_ = std::move(cur);
  return MatcherPtr(std::move(m));
}

// Captures are written in group order as they convert, so when a later one fails, those before it
// are already in dest.
Error Matcher::Match(std::string_view text, pcommon::Map dest) const {
  const int n = static_cast<int>(captures_.size());
  std::vector<re2::StringPiece> groups(captures_.size());
  // No match counts as success: the empty Error is returned and dest is not touched.
  if (!re_->Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return Error();
  for (int i = 1; i < n; ++i) {
    const Capture& c = captures_[static_cast<size_t>(i)];
    std::string_view v(groups[static_cast<size_t>(i)].data(), groups[static_cast<size_t>(i)].size());
    // A group that took no part in the match is empty too. An access-log field given as "-"
    // therefore adds no key.
    if (c.field.empty() || v.empty()) continue;
    switch (c.type) {
      case Type::kString:
        dest.PutStr(c.field, v);
        break;
      case Type::kInt: {
        auto x = text::ParseInt<int64_t>(v);
        if (!x.ok()) return ConversionError("strconv.Atoi", v);
        dest.PutInt(c.field, *x);
        break;
      }
      case Type::kFloat: {
        // std::from_chars takes a leading '-' but no '+', so the plus is cut off: "+1.5" is read
        // as "1.5".
        std::string_view digits = v[0] == '+' ? v.substr(1) : v;
        double d = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        // Once its plus is cut, "+-1" would read as a valid "-1"; this test refuses it.
        bool sign_twice = v[0] == '+' && !digits.empty() && digits[0] == '-';
        // The whole text must be consumed, so "1.5x" fails, and ec also catches values out of
        // range such as "1e999".
        if (digits.empty() || sign_twice || ec != std::errc() || end != digits.data() + digits.size()) {
          return ConversionError("strconv.ParseFloat", v);
        }
        dest.PutDouble(c.field, d);
        break;
      }
      case Type::kBool: {
        static constexpr std::pair<std::string_view, bool> kBools[] = {
            {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
            {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
        // The comparison is exact, so other spellings such as "yes" or "tRUE" are conversion
        // errors.
        auto it = std::find_if(std::begin(kBools), std::end(kBools), [&](const auto& b) { return b.first == v; });
        if (it == std::end(kBools)) return ConversionError("strconv.ParseBool", v);
        dest.PutBool(c.field, it->second);
        break;
      }
      case Type::kInvalid:
        return NewError("invalid type for " + c.field + ": type not specified");
    }
  }
  return Error();
}

}  // namespace kes::ktl::ktlfuncs::grok
