/*
 * Turns web server log text into map values: a single Common or Combined Log Format line, or a
 * whole Extended Log Format text with its directives and data lines. The CLF side matches the line
 * against one of two fixed patterns, converts the numbers and then builds the map. The ELF side
 * walks the text line by line with state that carries over, since a #Fields directive decides how
 * the data lines after it are read. The two factories at the end wrap these parsers as functions
 * that fetch their text from a target getter for each call.
 */
#include "collection/processor/transformprocessor/internal/logparsingfuncs/clf_elf.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "collection/internal/common/regex/regex.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "collection/processor/transformprocessor/internal/logparsingfuncs/result_map.h"
#include "core/base/fatal.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/slice.h"

namespace kes::transformprocessor::logparsingfuncs {
namespace {

using ktl::dyn::Value;

// A space or one of the bytes 9 to 13: tab, line feed, vertical tab, form feed, carriage return.
// It does not depend on the locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------------------------
// CLF

constexpr std::string_view kCommonPattern = R"re(^(\S+) (\S+) (\S+) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\S+) (\S+)$)re";
// The first seven groups are those of the common pattern, so ParseCLFText can use the same numbers
// for both; groups 8 and 9 are the two extra quoted fields. In a quoted field a backslash takes
// the next character with it, so \" does not end the field.
constexpr std::string_view kCombinedPattern =
    R"re(^(\S+) (\S+) (\S+) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\S+) (\S+) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$)re";

// The patterns read bytes: a byte that is not valid UTF-8 counts as a non-blank character.
regex::Regexp CompileLinePattern(std::string_view pattern) {
  RE2::Options options = regex::DefaultOptions();
  // With Latin-1 each byte is one character, so a line with broken UTF-8 can still match.
  options.set_encoding(RE2::Options::EncodingLatin1);
  auto re = regex::Compile(pattern, options);
  // The patterns are constants of this file, so a failure to compile is a programming error and
  // not a matter of input.
  if (!re.ok()) Fatal("log line pattern: " + re.error().Message());
  return *re;
}

// Both patterns are compiled at the first call and kept for the life of the program. The language
// guarantees that concurrent first calls initialise them once.
const RE2& LinePattern(CLFFormat format) {
  static const regex::Regexp common = CompileLinePattern(kCommonPattern);
  static const regex::Regexp combined = CompileLinePattern(kCombinedPattern);
  return format == CLFFormat::kCombined ? *combined : *common;
}

std::string_view FormatName(CLFFormat format) { return format == CLFFormat::kCombined ? "combined" : "clf"; }

// Returns -1 for a character that is not a hex digit, which the caller uses as its test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escapes of a quoted field: \" \\ \b \f \n \r \t \v and \xHH; any other backslash stays. A
// text without a backslash is returned as it is; otherwise the result is written into buf.
std::string_view UnescapeCLF(std::string_view s, std::string& buf) {
  if (s.find('\\') == std::string_view::npos) return s;
  buf.clear();
  buf.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      buf.push_back(s[i]);
      continue;
    }
    char c = s[i + 1];
    switch (c) {
      // In this switch, continue means the escape was handled, and the loop's own step passes the
      // second character. A break instead leads to the push after the switch, which keeps the
      // backslash.
      case '"': case '\\': buf.push_back(c); ++i; continue;
      case 'b': buf.push_back('\b'); ++i; continue;
      case 'f': buf.push_back('\f'); ++i; continue;
      case 'n': buf.push_back('\n'); ++i; continue;
      case 'r': buf.push_back('\r'); ++i; continue;
      case 't': buf.push_back('\t'); ++i; continue;
      case 'v': buf.push_back('\v'); ++i; continue;
      case 'x':
        // Both digits must exist and be valid, otherwise the backslash is kept as text. For \x41
        // the value is 4 << 4 | 1 = 65, the letter A; adding 3 here and 1 in the loop passes the
        // four characters.
        if (i + 3 < s.size() && HexValue(s[i + 2]) >= 0 && HexValue(s[i + 3]) >= 0) {
          buf.push_back(static_cast<char>(HexValue(s[i + 2]) << 4 | HexValue(s[i + 3])));
          i += 3;
          continue;
        }
        break;
      default: break;
    }
    buf.push_back('\\');  // the next character is read on its own
  }
  return buf;
}

// ---------------------------------------------------------------------------------------------
// ELF

// The next line of text, from *pos, without its line end (a line feed, a carriage return, or
// both); nothing at the end of the text.
std::optional<std::string_view> NextLine(std::string_view text, size_t& pos) {
  // The position can be one past the size, because a last line without a line end also sets it to
  // end + 1. The test therefore needs >= and not ==.
  if (pos >= text.size()) return std::nullopt;
  size_t end = pos;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  const std::string_view line = text.substr(pos, end - pos);
  // A carriage return and line feed together are one line end. For "a\r\nb" the first call returns
  // "a" and moves the position from 0 to 3.
  if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') {
    pos = end + 2;
  } else {
    pos = end + 1;
  }
  return line;
}

// Folds ASCII letters only; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The values of one data line into values (cleared first).
Error ParseELFDataLine(std::string_view line, std::vector<std::string>& values) {
  values.clear();
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return Error();
    // A quote is special only at the start of a value, so a"b is read as one plain value. After a
    // closing quote no blank is required: "a"b gives the two values a and b.
    if (line[i] != '"') {
      const size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      values.emplace_back(line.substr(start, i - start));
      continue;
    }
    std::string value;
    ++i;
    while (true) {
      if (i == line.size()) return Errorf("unterminated quoted value in data line: {}", text::Quote(line));
      if (line[i] == '"') {
        // A doubled quote inside a quoted value stands for one quote: "a""b" gives a"b. A pair
        // right after the opening quote needs a third one to close the value, while "" alone is an
        // empty value.
        if (i + 1 < line.size() && line[i + 1] == '"') {
          value.push_back('"');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      value.push_back(line[i++]);
    }
    values.push_back(std::move(value));
  }
}

struct ELFDirective {
  std::string_view name;
  std::string_view key;  // the result key; empty for "fields" and "version"
};
// The names are in lower case, though the comparison ignores case. The fields directive is handled
// apart, because it changes the parser's state and not a single key.
constexpr std::array<ELFDirective, 6> kELFDirectives = {{{"version", "elf.version"},
                                                         {"software", "elf.software"},
                                                         {"date", "elf.date"},
                                                         {"start-date", "elf.start_date"},
                                                         {"end-date", "elf.end_date"},
                                                         {"remark", "elf.remark"}}};

// Holds the state of one ELF text. Parse sets up the result and hands each non-blank line to
// Directive or DataLine, which write into the same map through result_ and entries_. The field
// list and version_seen_ are not reset by Parse, so an object is meant for a single text.
class ELFParser {
 public:
  explicit ELFParser(const log::Logger& logger) : logger_(logger) {}

  Result<Value> Parse(std::string_view text) {
    pcommon::OwnedMap m = pcommon::NewMap();
    // Made before any line is read, so the key exists even when the text has no data lines.
    entries_ = m.PutEmptySlice("elf.entries");
    result_ = m;
    size_t pos = 0;
    while (auto raw = NextLine(text, pos)) {
      const std::string_view line = TrimSpace(*raw);
      if (line.empty()) continue;
      Error err = line[0] == '#' ? Directive(line) : DataLine(line);
      // The first bad line ends the parse and the entries read so far are dropped with the map.
      if (err) return err;
    }
    // Checked after the last line, so #Version may stand anywhere in the text, even after the
    // data.
    if (!version_seen_) return NewError("invalid ELF: missing #Version directive");
    // Written at the end, so it shows the field list of the last #Fields directive, even if
    // earlier entries were read with another one.
    pcommon::Slice fields = m.PutEmptySlice("elf.fields");
    fields.EnsureCapacity(static_cast<int64_t>(fields_.size()));
    for (const auto& f : fields_) fields.AppendEmpty().SetStr(f);
    return Value::OwnedPMap(std::move(m));
  }

 private:
  Error Directive(std::string_view line) {
    const std::string_view body = line.substr(1);
    const size_t colon = body.find(':');
    if (colon == std::string_view::npos) {
      const std::string_view trimmed = TrimSpace(body);
      // A line such as "#Fields date time" would leave the data lines without names, so it is
      // refused. Other # lines without a colon are passed over. Just the first six letters are
      // compared.
      if (trimmed.size() >= 6 && EqualFold(trimmed.substr(0, 6), "fields")) {
        const Error inner = Errorf("directive {} has no colon separator", text::Quote(line));
        return WithCause("invalid ELF: malformed #Fields directive " + text::Quote(line) + ": " + inner.Message(),
                         inner);
      }
      return Error();
    }
    const std::string_view name = TrimSpace(body.substr(0, colon));
    const std::string_view value = TrimSpace(body.substr(colon + 1));
    if (EqualFold(name, "fields")) {
      // A later #Fields replaces the list for the data lines that follow. An empty one leaves no
      // names, and the next data line is then refused.
      fields_.clear();
      for (size_t i = 0; i < value.size();) {
        while (i < value.size() && IsSpace(value[i])) ++i;
        const size_t start = i;
        while (i < value.size() && !IsSpace(value[i])) ++i;
        if (i > start) fields_.emplace_back(value.substr(start, i - start));
      }
      return Error();
    }
    for (const auto& d : kELFDirectives) {
      if (!EqualFold(name, d.name)) continue;
      // Directives with a name not in the table match nothing and are ignored.
      result_.PutStr(d.key, value);
      // The value is not examined: any #Version with a colon counts, even one with nothing after
      // it.
      if (d.name == "version") version_seen_ = true;
      break;
    }
    return Error();
  }

  Error DataLine(std::string_view line) {
    if (fields_.empty()) return NewError("invalid ELF: data entry found before #Fields directive");
    if (Error err = ParseELFDataLine(line, values_)) return Wrap(err, "invalid ELF");
    const size_t field_count = fields_.size();
    const size_t value_count = values_.size();
    // The pairs are built from fields_ and values_, so both must stay unchanged until MoveInto
    // below has filled the new entry.
    OrderedStrings entry;
    entry.Reserve(field_count);
    for (size_t i = 0; i < field_count; ++i) {
      if (i < value_count) {
        entry.Put(fields_[i], values_[i]);
        continue;
      }
      // Logged once for each missing field. With the fields a, b, c and the values 1, 2 the entry
      // gets c as "-" after one warning.
      logger_.Warn("ELF data line has fewer values than fields; substituting '-'", log::String("field", fields_[i]),
                   log::Int64("field_count", static_cast<int64_t>(field_count)),
                   log::Int64("value_count", static_cast<int64_t>(value_count)));
      entry.Put(fields_[i], "-");
    }
    // Extra values have no name to be stored under. One warning covers them together, and the line
    // is still kept.
    if (value_count > field_count) {
      logger_.Warn("ELF data line has more values than fields; dropping extra values",
                   log::Int64("field_count", static_cast<int64_t>(field_count)),
                   log::Int64("value_count", static_cast<int64_t>(value_count)));
    }
    entry.MoveInto(entries_.AppendEmpty().SetEmptyMap());
    return Error();
  }

  // A reference, so the logger must outlive the parser. ParseELFText meets this by using the
  // parser as a temporary within its own call.
  const log::Logger& logger_;
  pcommon::Map result_;
  pcommon::Slice entries_;
  std::vector<std::string> fields_;
  std::vector<std::string> values_;  // one buffer for every data line
  bool version_seen_ = false;
};

// The names are matched exactly, in lower case; FormatName gives the same two names back for
// messages.
Result<CLFFormat> ParseCLFFormat(std::string_view name) {
  if (name == "clf") return CLFFormat::kCommon;
  if (name == "combined") return CLFFormat::kCombined;
  return Errorf("invalid format {}: must be \"clf\" or \"combined\"", text::Quote(name));
}

}  // namespace

Result<Value> ParseCLFText(std::string_view text, CLFFormat format) {
  if (text.empty()) return NewError("cannot parse empty CLF message");
  // The patterns are anchored at both ends, so a trailing line feed has to be removed before
  // matching. A text of blanks alone becomes empty and fails the match.
  const std::string_view line = TrimSpace(text);
  constexpr int kMaxGroups = 9;
  const int groups = format == CLFFormat::kCombined ? 9 : 7;
  // One slot more than the groups, because slot 0 is the whole match. That way group(1) is the
  // first field of the line.
  std::array<re2::StringPiece, kMaxGroups + 1> g;
  if (!LinePattern(format).Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH,
                                 g.data(), groups + 1)) {
    return Errorf("invalid CLF message: does not match expected {} format", text::Quote(FormatName(format)));
  }
  auto group = [&](int i) { return std::string_view(g[i].data(), g[i].size()); };

  // Both numbers are converted before the map is made. The pattern only asks for non-blank text
  // here, so a word in place of a number matches but is refused now.
  auto status = text::ParseInt<int64_t>(group(6));
  if (!status.ok()) {
    return WithCause("invalid status code " + text::Quote(group(6)) + ": " + status.error().Message(), status.error());
  }
  std::optional<int64_t> bytes;
  // A "-" means no size was logged. The key clf.bytes is then left out, which keeps it apart from
  // a logged 0.
  if (group(7) != "-") {
    auto b = text::ParseInt<int64_t>(group(7));
    if (!b.ok()) return WithCause("invalid bytes value " + text::Quote(group(7)) + ": " + b.error().Message(), b.error());
    bytes = *b;
  }

  pcommon::OwnedMap m = pcommon::NewMap();
  // The largest case: four leading fields, the request and its three parts, the status, the bytes
  // and the two combined fields.
  m.EnsureCapacity(12);
  m.PutStr("clf.remote_host", group(1));
  m.PutStr("clf.rfc931", group(2));
  m.PutStr("clf.auth_user", group(3));
  m.PutStr("clf.timestamp", group(4));
  std::string buf;
  const std::string_view request = UnescapeCLF(group(5), buf);
  m.PutStr("clf.request", request);
  // The request is cut at its first two spaces, and a third part with more spaces stays whole.
  // "GET /a HTTP/1.1" gives the three keys; "GET /a" has one space, so only clf.request is set.
  if (const size_t a = request.find(' '); a != std::string_view::npos) {
    if (const size_t b = request.find(' ', a + 1); b != std::string_view::npos) {
      m.PutStr("clf.method", request.substr(0, a));
      m.PutStr("clf.request_uri", request.substr(a + 1, b - a - 1));
      m.PutStr("clf.protocol", request.substr(b + 1));
    }
  }
  m.PutInt("clf.status", *status);
  if (bytes) m.PutInt("clf.bytes", *bytes);
  if (format == CLFFormat::kCombined) {
    // This may overwrite buf, which request can point into, so request must not be read from here
    // on.
    m.PutStr("clf.referer", UnescapeCLF(group(8), buf));
    m.PutStr("clf.user_agent", UnescapeCLF(group(9), buf));
  }
  return Value::OwnedPMap(std::move(m));
}

// A new parser for each text keeps field names and the version mark of one message from reaching
// the next.
Result<Value> ParseELFText(std::string_view text, const log::Logger& logger) {
  if (text.empty()) return NewError("cannot parse empty ELF message");
  return ELFParser(logger).Parse(text);
}

ktl::dyn::FactoryPtr NewParseCLFFactory() {
  using ktl::dyn::ParamKind;
  return ktl::ktlfuncs::NewStandardFactory(
      "ParseCLF", {{"Target", ParamKind::kStringGetter, false}, {"Format", ParamKind::kString, true}},
      "ParseCLFFactory args must be of type *parseCLFArguments[K]",
      [](const ktl::dyn::FunctionContext&, const ktl::dyn::Arguments& args) -> Result<ktl::dyn::ExprFunc> {
        auto target = args.Get<ktl::ktlfuncs::StringGetterPtr>(0);
        // The format is checked when the function is built, so a wrong name fails once there and
        // not for each message. Without the argument it is "clf".
        auto format = ParseCLFFormat(args.GetOptional<std::string>(1).GetOr("clf"));
        if (!format.ok()) return format.error();
        return ktl::dyn::ExprFunc([target, format = *format](const Context& ctx, ktl::dyn::TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return ParseCLFText(*s, format);
        });
      });
}

ktl::dyn::FactoryPtr NewParseELFFactory() {
  using ktl::dyn::ParamKind;
  return ktl::ktlfuncs::NewStandardFactory(
      "ParseELF", {{"Target", ParamKind::kStringGetter, false}}, "ParseELFFactory args must be of type *parseELFArguments[K]",
      [](const ktl::dyn::FunctionContext& fctx, const ktl::dyn::Arguments& args) -> Result<ktl::dyn::ExprFunc> {
        auto target = args.Get<ktl::ktlfuncs::StringGetterPtr>(0);
        // The logger is copied into the function, which can then run after fctx is gone;
        // ParseELFText only borrows it for the call.
        return ktl::dyn::ExprFunc([target, logger = fctx.Set.Logger](const Context& ctx, ktl::dyn::TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return ParseELFText(*s, logger);
        });
      });
}

}  // namespace kes::transformprocessor::logparsingfuncs
