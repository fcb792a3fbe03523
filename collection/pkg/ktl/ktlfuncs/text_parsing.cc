#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "collection/internal/coreinternal/parseutils/parser.h"
#include "core/base/text.h"
#include "core/pdata/internal/record_runs.h"
#include "core/pdata/internal/records.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pcommon/value.h"

namespace kes::ktl::ktlfuncs {
namespace {


// ---------------------------------------------------------------------------------------------
// JSON

namespace dom = simdjson::dom;
namespace pi = pdata::internal;

// The reader refuses documents nested deeper than this (DEPTH_ERROR); the walk refuses a container
// one level too deep that the reader still lets through.
constexpr size_t kJSONMaxDepth = pcommon::kMaxValueNestingDepth + 1;
// Documents up to this size are read with the thread's own parser, which keeps its buffers.
constexpr size_t kReusedJSONCapacity = 64 * 1024;
// Integers within +-2^53 are exact as doubles; beyond that an integer literal that fits stays one.
constexpr int64_t kExactDoubleInt = int64_t{1} << 53;

struct JSONReader {
  dom::parser parser;
  std::string padded;  // the text followed by simdjson's padding
};

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
bool IsIntegerLiteral(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool FitsSixtyFourBits(std::string_view t) {
  if (t[0] == '-') {
    int64_t v;
    return std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc::result_out_of_range;
  }
  uint64_t v;
  return std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc::result_out_of_range;
}

// The JSON reader refuses integer literals beyond 64 bits and reads "-0" as the integer 0. The text
// with ".0" after each such literal outside strings reads both as the doubles they stand for;
// nothing when there is none.
std::optional<std::string> WithIntegerLiteralsAsDoubles(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      const size_t n = (c == '\\' && i + 1 < text.size()) ? 2 : 1;
      if (c == '"') in_string = false;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && IsNumberChar(text[end])) ++end;
      const std::string_view token = text.substr(i, end - i);
      out.append(token);
      if (IsIntegerLiteral(token) && (token == "-0" || !FitsSixtyFourBits(token))) {
        out.append(".0");
        changed = true;
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Whether the text may hold the number "-0" (also inside a string: a false alarm only costs a
// second read).
bool MayHoldMinusZero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    if (at + 2 == text.size() || !IsNumberChar(text[at + 2]) || text[at + 2] == '-' || text[at + 2] == '+') {
      return true;
    }
  }
  return false;
}

std::string_view JSONTypeName(dom::element e) {
  switch (e.type()) {
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "bool";
    case dom::element_type::NULL_VALUE: return "<nil>";
    case dom::element_type::INT64: {
      const int64_t v = int64_t(e);
      return (v > kExactDoubleInt || v < -kExactDoubleInt) ? "int64" : "float64";
    }
    default: return "float64";
  }
}

// Gives a new, empty value record its case: built over the empty variant, whose end has no
// effect, instead of through emplace, which would first release the previous case. Only for
// constructions that cannot throw, so that the record always holds a whole variant.
template <size_t N, typename... A>
auto& Start(pi::AnyValue& empty, A&&... args) {
  using Case = std::variant_alternative_t<N, decltype(pi::AnyValue::Value)>;
  static_assert(std::is_nothrow_constructible_v<Case, A...>);
  return *std::get_if<N>(std::construct_at(&empty.Value, std::in_place_index<N>, std::forward<A>(args)...));
}

// Fills data-model records from a parsed document, writing each value's record in place (the
// result is new, so no writability checks or releases of earlier content are needed). A read of
// the integer 0 in a text that may hold "-0" stops the walk (kMinusZero): the caller reads the
// text again with "-0" as a double.
class JSONConverter {
 public:
  enum Status { kOk, kMinusZero, kTooDeep };
  // check_minus_zero: the text in which to look for "-0" when an integer 0 is read; empty for none.
  explicit JSONConverter(std::string_view check_minus_zero) : text_(check_minus_zero) {}

  // level: the nesting level of a map or list made from e. dst is a new, empty record.
  Status Fill(dom::element e, pi::AnyValue& dst, int level) {
    switch (e.type()) {
      case dom::element_type::OBJECT:
        return FillMap(dom::object(e), Start<pi::AnyValue::kValueKvlistValue>(dst, pi::NewKeyValueList())->Values,
                       level);
      case dom::element_type::ARRAY:
        return FillSlice(dom::array(e), Start<pi::AnyValue::kValueArrayValue>(dst, pi::NewArrayValue())->Values,
                         level);
      case dom::element_type::STRING: {
        const std::string_view v = e.get_string().value_unsafe();
        Start<pi::AnyValue::kValueStringValue>(dst).append(v.data(), v.size());
        return kOk;
      }
      case dom::element_type::BOOL: Start<pi::AnyValue::kValueBoolValue>(dst, bool(e)); return kOk;
      case dom::element_type::NULL_VALUE: return kOk;
      case dom::element_type::UINT64:
        Start<pi::AnyValue::kValueDoubleValue>(dst, static_cast<double>(uint64_t(e)));
        return kOk;
      case dom::element_type::DOUBLE: Start<pi::AnyValue::kValueDoubleValue>(dst, double(e)); return kOk;
      case dom::element_type::INT64: {
        const int64_t v = int64_t(e);
        if (v == 0 && MinusZeroPossible()) return kMinusZero;
        if (v > kExactDoubleInt || v < -kExactDoubleInt) {
          Start<pi::AnyValue::kValueIntValue>(dst, v);
        } else {
          Start<pi::AnyValue::kValueDoubleValue>(dst, static_cast<double>(v));
        }
        return kOk;
      }
    }
    return kOk;
  }

  // Of equal keys the last one's value is kept, in the last one's place. The entries are filled
  // in one walk and the repeated ones dropped afterwards; when the walk stops in an object with
  // repeated keys, it is walked again without the dropped values (which may hold what stopped it).
  Status FillMap(dom::object o, std::vector<pi::KeyValue>& dst, int level) {
    if (level > pcommon::kMaxValueNestingDepth) return kTooDeep;
    dst.reserve(o.size());
    for (auto [key, value] : o) {
      pi::KeyValue& kv = dst.emplace_back();
      kv.Key.append(key.data(), key.size());
      if (Status st = Fill(value, kv.Value, level + 1); st != kOk) {
        dst.clear();
        return HasDuplicateKeys(o) ? FillMapLastOfEqualKeys(o, dst, level) : st;
      }
    }
    if (dst.size() >= 2) DropEarlierOfEqualKeys(dst);
    return kOk;
  }

  Status FillSlice(dom::array a, std::vector<pi::AnyValue>& dst, int level) {
    if (level > pcommon::kMaxValueNestingDepth) return kTooDeep;
    dst.reserve(a.size());
    for (dom::element e : a) {
      if (Status st = Fill(e, dst.emplace_back(), level + 1); st != kOk) return st;
    }
    return kOk;
  }

 private:
  Status FillMapLastOfEqualKeys(dom::object o, std::vector<pi::KeyValue>& dst, int level) {
    std::unordered_map<std::string_view, size_t> last;
    size_t i = 0;
    for (auto [key, value] : o) last[key] = i++;
    dst.reserve(last.size());
    i = 0;
    for (auto [key, value] : o) {
      if (last[key] != i++) continue;
      pi::KeyValue& kv = dst.emplace_back();
      kv.Key.append(key.data(), key.size());
      if (Status st = Fill(value, kv.Value, level + 1); st != kOk) return st;
    }
    return kOk;
  }

  static bool HasDuplicateKeys(dom::object o) {
    std::unordered_set<std::string_view> seen;
    for (auto [key, value] : o) {
      if (!seen.insert(key).second) return true;
    }
    return false;
  }

  // Removes every entry whose key a later entry repeats, keeping the order of the rest.
  static void DropEarlierOfEqualKeys(std::vector<pi::KeyValue>& kvs) {
    const size_t n = kvs.size();
    auto repeated_later = [&](size_t i) {
      const std::string& k = kvs[i].Key;
      for (size_t j = i + 1; j < n; ++j) {
        // Most keys differ in length or in their first or last byte.
        const std::string& o = kvs[j].Key;
        if (o.size() == k.size() && (k.empty() || (o[0] == k[0] && o.back() == k.back() && o == k))) return true;
      }
      return false;
    };
    size_t first = 0;
    if (n <= kSmallObject) {
      while (first < n && !repeated_later(first)) ++first;
      if (first == n) return;
    } else {
      std::unordered_set<std::string_view> seen;
      seen.reserve(n);
      bool any = false;
      for (const auto& kv : kvs) {
        if (!seen.insert(kv.Key).second) {
          any = true;
          break;
        }
      }
      if (!any) return;
    }
    // Rare: a key repeats. Mark first (moving entries changes where their keys live).
    std::vector<bool> drop(n);
    for (size_t i = first; i < n; ++i) drop[i] = repeated_later(i);
    size_t k = first;
    for (size_t i = first; i < n; ++i) {
      if (drop[i]) continue;
      if (k != i) kvs[k] = std::move(kvs[i]);
      ++k;
    }
    kvs.erase(kvs.begin() + static_cast<std::ptrdiff_t>(k), kvs.end());
  }

  bool MinusZeroPossible() {
    if (!minus_zero_checked_) {
      minus_zero_possible_ = MayHoldMinusZero(text_);
      minus_zero_checked_ = true;
    }
    return minus_zero_possible_;
  }

  // Objects up to this size are checked for repeated keys without a hash set.
  static constexpr size_t kSmallObject = 16;

  std::string_view text_;
  bool minus_zero_checked_ = false;
  bool minus_zero_possible_ = false;
};

// What a pass over the text finds: the number of '{' and of '[' (at least the number of maps and
// lists it holds; those inside strings count too), and whether "-0" occurs anywhere.
struct TextScan {
  size_t braces = 0;
  size_t brackets = 0;
  bool minus_zero = false;
};
TextScan ScanText(std::string_view text) {
  TextScan scan;
  if (text.empty()) return scan;
  const char* p = text.data();
  const size_t last = text.size() - 1;
  size_t minus_zeros = 0;
  // Byte-wide counts per run of 255 bytes, which the compiler vectorises; every byte but the last
  // is looked at with the one after it.
  for (size_t at = 0; at < last;) {
    const size_t end = std::min(last, at + 255);
    uint8_t b = 0, k = 0, z = 0;
    for (; at < end; ++at) {
      b += static_cast<uint8_t>(p[at] == '{');
      k += static_cast<uint8_t>(p[at] == '[');
      z += static_cast<uint8_t>((p[at] == '-') & (p[at + 1] == '0'));
    }
    scan.braces += b;
    scan.brackets += k;
    minus_zeros += z;
  }
  scan.braces += p[last] == '{';
  scan.brackets += p[last] == '[';
  scan.minus_zero = minus_zeros > 0;
  return scan;
}

Error JSONError(simdjson::error_code code) {
  if (code == simdjson::DEPTH_ERROR) return ValueNestingTooDeep();
  return NewError(simdjson::error_message(code));
}

simdjson::error_code ReadJSON(JSONReader& r, std::string_view text, dom::element* out) {
  if (r.parser.capacity() < text.size() || r.parser.max_depth() != kJSONMaxDepth) {
    if (auto code = r.parser.allocate(std::max<size_t>(text.size(), 1), kJSONMaxDepth)) return code;
  }
  r.padded.assign(text);
  r.padded.resize(text.size() + simdjson::SIMDJSON_PADDING, '\0');
  return r.parser.parse(r.padded.data(), text.size(), false).get(*out);
}

Result<Value> ConvertJSON(JSONReader& r, std::string_view text, bool again) {
  dom::element root;
  if (const auto code = ReadJSON(r, text, &root)) {
    if (!again && code == simdjson::NUMBER_ERROR) {
      if (auto rewritten = WithIntegerLiteralsAsDoubles(text)) return ConvertJSON(r, *rewritten, true);
    }
    return JSONError(code);
  }
  if (root.type() != dom::element_type::OBJECT && root.type() != dom::element_type::ARRAY) {
    return Errorf("could not convert parsed value of type {} to JSON object", JSONTypeName(root));
  }
  const TextScan scan = ScanText(text);
  std::optional<std::string> rewritten;
  for (std::string_view check = again || !scan.minus_zero ? std::string_view() : text;;
       check = std::string_view()) {
    JSONConverter conv(check);
    JSONConverter::Status st;
    Value out;
    // The maps' and lists' records come from shared blocks rather than one allocation each (a
    // bracket inside a string costs at most an unused slot of a block of at most 16 KiB).
    pi::RecordRun<pi::KeyValueList> map_records;
    pi::RecordRun<pi::ArrayValue> list_records;
    map_records.Expect(scan.braces);
    list_records.Expect(scan.brackets);
    if (root.type() == dom::element_type::OBJECT) {
      auto m = pcommon::NewMap();
      st = conv.FillMap(dom::object(root), *m.orig(), 1);
      out = Value::OwnedPMap(std::move(m));
    } else {
      auto s = pcommon::NewSlice();
      st = conv.FillSlice(dom::array(root), *s.orig(), 1);
      out = Value::OwnedPSlice(std::move(s));
    }
    if (st == JSONConverter::kOk) return out;
    if (st == JSONConverter::kTooDeep) return ValueNestingTooDeep();
    // An integer 0 where the text holds "-0": read "-0" as a double, unless that "-0" was text.
    rewritten = WithIntegerLiteralsAsDoubles(text);
    if (rewritten) return ConvertJSON(r, *rewritten, true);
  }
}

// ---------------------------------------------------------------------------------------------
// Key-value pairs

constexpr std::string_view kDefaultDelimiter = "=";
constexpr std::string_view kDefaultPairDelimiter = " ";

struct KVDelimiters {
  std::string delimiter;
  std::string pair_delimiter;
};

Result<KVDelimiters> CheckKVDelimiters(const Arguments& a, size_t delimiter_index) {
  KVDelimiters d{a.GetOptional<std::string>(delimiter_index).GetOr(std::string(kDefaultDelimiter)),
                 a.GetOptional<std::string>(delimiter_index + 1).GetOr(std::string(kDefaultPairDelimiter))};
  if (d.delimiter.empty()) return NewError("delimiter cannot be set to an empty string");
  if (d.pair_delimiter.empty()) return NewError("pair delimiter cannot be set to an empty string");
  if (d.delimiter == d.pair_delimiter) {
    return Errorf("pair delimiter {} cannot be equal to delimiter {}", text::Quote(d.pair_delimiter),
                  text::Quote(d.delimiter));
  }
  return d;
}

// A double quote becomes \"; a text holding either delimiter is put in double quotes.
void AppendEscapedKV(std::string& out, std::string_view s, const KVDelimiters& d) {
  std::string escaped;
  escaped.reserve(s.size());
  for (char c : s) {
    if (c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  const bool quote =
      escaped.find(d.delimiter) != std::string::npos || escaped.find(d.pair_delimiter) != std::string::npos;
  if (quote) out.push_back('"');
  out += escaped;
  if (quote) out.push_back('"');
}

std::string ToKeyValueString(pcommon::Map m, const KVDelimiters& d, bool sort_output) {
  std::vector<std::pair<std::string_view, pcommon::Value>> entries;
  entries.reserve(static_cast<size_t>(m.Len()));
  for (auto [k, v] : m.All()) entries.emplace_back(k, v);
  if (sort_output) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += d.pair_delimiter;
    AppendEscapedKV(out, entries[i].first, d);
    out += d.delimiter;
    AppendEscapedKV(out, entries[i].second.AsString(), d);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// CSV

// One decoded UTF-8 character: its byte length (1 for an invalid byte) and whether it was valid.
struct Utf8Char {
  size_t size;
  bool valid;
};
Utf8Char DecodeUtf8(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t min;
  if (b < 0x80) return {1, true};
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return {1, false};
  }
  if (s.size() < n) return {1, false};
  uint32_t cp = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return {1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, false};
  return {n, true};
}
bool IsOneCharacter(std::string_view s) { return !s.empty() && DecodeUtf8(s).size == s.size(); }

std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// A byte that the row does not hold, to stand for a delimiter of several bytes while the byte-wise
// CSV reader reads it: a control character, else a byte that never occurs in UTF-8.
std::optional<char> StandInByte(std::string_view row) {
  bool present[256] = {};
  for (char c : row) present[static_cast<unsigned char>(c)] = true;
  for (int b = 1; b < 256; b = (b == 0x1F ? 0xF8 : b + 1)) {
    if (b == '\n' || b == '\r' || b == '"') continue;
    if (!present[b]) return static_cast<char>(b);
  }
  return std::nullopt;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

Result<CSVMode> ParseCSVMode(std::string_view mode) {
  if (mode == "strict") return CSVMode::kStrict;
  if (mode == "lazyQuotes") return CSVMode::kLazyQuotes;
  if (mode == "ignoreQuotes") return CSVMode::kIgnoreQuotes;
  return Errorf("unknown mode: {}", mode);
}

// ---------------------------------------------------------------------------------------------
// Integers

// Underscores only between digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The helper's error for the cleaned digits, re-issued for the text as written.
Error IntError(const Error& err, std::string_view written) {
  if (err.Message().ends_with("value out of range")) return text::internal::ParseIntRangeError(written);
  return text::internal::ParseIntSyntaxError(written);
}

}  // namespace

Error ValueNestingTooDeep() {
  return Errorf("parsed value nests maps and lists deeper than {} levels, the most the data model accepts",
                pcommon::kMaxValueNestingDepth);
}

Result<Value> ParseJSONText(std::string_view text) {
  if (text.size() <= kReusedJSONCapacity) {
    thread_local JSONReader reader;
    return ConvertJSON(reader, text, false);
  }
  // A large document gets buffers of its own, freed afterwards.
  JSONReader reader;
  return ConvertJSON(reader, text, false);
}

Result<Value> ParseKeyValueText(std::string_view target, std::string_view delimiter, std::string_view pair_delimiter) {
  if (target.empty()) return NewError("cannot parse from empty target");
  auto pairs = parseutils::SplitString(target, pair_delimiter);
  if (!pairs.ok()) {
    return WithCause("splitting source " + text::Quote(target) + " into pairs failed: " + pairs.error().Message(),
                     pairs.error());
  }
  auto kv = parseutils::ParseKeyValuePairs(*pairs, delimiter);
  if (kv.Err) return Wrap(kv.Err, "failed to split pairs into key-values");
  auto m = pcommon::NewMap();
  if (Error err = m.FromRaw(kv.Map)) return err;
  return Value::OwnedPMap(std::move(m));
}

Result<std::vector<std::string>> ReadCSVFields(std::string_view row, std::string_view delimiter, CSVMode mode) {
  if (mode == CSVMode::kIgnoreQuotes) return SplitAll(row, delimiter);
  const Utf8Char c = DecodeUtf8(delimiter);
  if (!c.valid || delimiter == "\"" || delimiter == "\r" || delimiter == "\n" ||
      delimiter == std::string_view("\0", 1) || delimiter == "\xEF\xBF\xBD") {
    return NewError("read csv line: invalid field or comment delimiter");
  }
  const bool lazy = mode == CSVMode::kLazyQuotes;
  if (delimiter.size() == 1) return parseutils::ReadCSVRow(row, delimiter[0], lazy);
  // The reader splits at one byte: a byte the row lacks stands for the delimiter while it reads.
  const std::optional<char> stand_in = StandInByte(row);
  if (!stand_in) return NewError("read csv line: the row holds every byte that could stand for the delimiter");
  std::string replaced(row);
  ReplaceAll(replaced, delimiter, std::string_view(&*stand_in, 1));
  auto fields = parseutils::ReadCSVRow(replaced, *stand_in, lazy);
  if (!fields.ok()) return fields;
  for (std::string& f : *fields) ReplaceAll(f, std::string_view(&*stand_in, 1), delimiter);
  return fields;
}

Result<int64_t> ParseIntText(std::string_view s, int64_t base) {
  if (base == 1 || base > 36) return Errorf("parsing {}: invalid base {}", text::Quote(s), base);
  if (base != 0) return text::ParseInt<int64_t>(s, static_cast<int>(base));
  std::string_view body = s;
  std::string clean;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    clean.push_back(body[0]);
    body.remove_prefix(1);
  }
  int b = 10;
  std::string_view digits = body;
  if (body.size() >= 3 && body[0] == '0' &&
      ((body[1] | 0x20) == 'x' || (body[1] | 0x20) == 'o' || (body[1] | 0x20) == 'b')) {
    const char p = static_cast<char>(body[1] | 0x20);
    b = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
    digits = body.substr(2);
  } else if (!body.empty() && body[0] == '0') {
    b = 8;
    digits = body.substr(1);
    if (digits.empty()) return 0;  // "0", "-0", "+0"
  }
  if (digits.find('_') != std::string_view::npos && !UnderscoresOK(body)) {
    return text::internal::ParseIntSyntaxError(s);
  }
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) return text::internal::ParseIntSyntaxError(s);
  for (char c : digits) {
    if (c != '_') clean.push_back(c);
  }
  auto v = text::ParseInt<int64_t>(clean, b);
  if (!v.ok()) return IntError(v.error(), s);
  return v;
}

dyn::FactoryPtr NewParseJSONFactory() {
  return NewTextFactory("ParseJSON", "ParseJSONFactory args must be of type *ParseJSONArguments[K]", &ParseJSONText);
}

dyn::FactoryPtr NewParseKeyValueFactory() {
  return NewStandardFactory(
      "ParseKeyValue",
      {RequiredParam("Target", ParamKind::kStringGetter), OptionalParam("Delimiter", ParamKind::kString),
       OptionalParam("PairDelimiter", ParamKind::kString)},
      "ParseKeyValueFactory args must be of type *ParseKeyValueArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<StringGetterPtr>(0);
        auto d = CheckKVDelimiters(a, 1);
        if (!d.ok()) return d.error();
        return ExprFunc([target, d = std::move(*d)](const Context& ctx, TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return ParseKeyValueText(*s, d.delimiter, d.pair_delimiter);
        });
      });
}

dyn::FactoryPtr NewParseCSVFactory() {
  return NewStandardFactory(
      "ParseCSV",
      {RequiredParam("Target", ParamKind::kStringGetter), RequiredParam("Header", ParamKind::kStringGetter),
       OptionalParam("Delimiter", ParamKind::kString), OptionalParam("HeaderDelimiter", ParamKind::kString),
       OptionalParam("Mode", ParamKind::kString)},
      "ParseCSVFactory args must be of type *ParseCSVArguments[K]", [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<StringGetterPtr>(0);
        auto header = a.Get<StringGetterPtr>(1);
        const auto delimiter_arg = a.GetOptional<std::string>(2);
        const auto header_delimiter_arg = a.GetOptional<std::string>(3);
        if (!delimiter_arg.IsEmpty() && !IsOneCharacter(delimiter_arg.Get())) {
          return NewError("invalid arguments: delimiter must be a single character");
        }
        if (!header_delimiter_arg.IsEmpty() && !IsOneCharacter(header_delimiter_arg.Get())) {
          return NewError("invalid arguments: header_delimiter must be a single character");
        }
        std::string delimiter = delimiter_arg.GetOr(",");
        std::string header_delimiter = header_delimiter_arg.GetOr(delimiter);
        auto mode = ParseCSVMode(a.GetOptional<std::string>(4).GetOr("strict"));
        if (!mode.ok()) return mode.error();
        return ExprFunc(
            [target, header, delimiter, header_delimiter, mode = *mode](const Context& ctx, TCtx t) -> Result<Value> {
              auto row = target->Get(ctx, t);
              if (!row.ok()) return Wrap(row.error(), "error getting value for target in ParseCSV");
              auto head = header->Get(ctx, t);
              if (!head.ok()) return Wrap(head.error(), "error getting value for header in ParseCSV");
              if (head->empty()) return NewError("headers must not be an empty string");
              const std::vector<std::string> names = SplitAll(*head, header_delimiter);
              auto fields = ReadCSVFields(*row, delimiter, mode);
              if (!fields.ok()) return fields.error();
              auto raw = parseutils::MapCSVHeaders(names, *fields);
              if (!raw.ok()) return Wrap(raw.error(), "map csv headers");
              auto m = pcommon::NewMap();
              if (Error err = m.FromRaw(*raw)) return err;
              return Value::OwnedPMap(std::move(m));
            });
      });
}

dyn::FactoryPtr NewParseIntFactory() {
  return NewStandardFactory(
      "ParseInt", {RequiredParam("Target", ParamKind::kStringGetter), RequiredParam("Base", ParamKind::kIntGetter)},
      "ParseIntFactory args must be of type *ParseIntArguments[K]", [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<StringGetterPtr>(0);
        auto base = a.Get<dyn::TypedGetterPtr<int64_t>>(1);
        return ExprFunc([target, base](const Context& ctx, TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          if (s->empty()) return NewError("invalid target value for ParseInt function, target cannot be empty");
          auto b = base->Get(ctx, t);
          if (!b.ok()) return b.error();
          if (*b < 0) return Errorf("invalid base value: {} for ParseInt function, base cannot be negative", *b);
          auto v = ParseIntText(*s, *b);
          if (!v.ok()) return v.error();
          return Value::Int(*v);
        });
      });
}

dyn::FactoryPtr NewToKeyValueStringFactory() {
  return NewStandardFactory(
      "ToKeyValueString",
      {RequiredParam("Target", ParamKind::kPMapGetter), OptionalParam("Delimiter", ParamKind::kString),
       OptionalParam("PairDelimiter", ParamKind::kString), OptionalParam("SortOutput", ParamKind::kBool)},
      "ToKeyValueStringFactory args must be of type *ToKeyValueStringArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<dyn::TypedGetterPtr<dyn::PMapRef>>(0);
        auto d = CheckKVDelimiters(a, 1);
        if (!d.ok()) return d.error();
        const bool sort_output = a.GetOptional<bool>(3).GetOr(false);
        return ExprFunc([target, d = std::move(*d), sort_output](const Context& ctx, TCtx t) -> Result<Value> {
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          return Value::Str(ToKeyValueString(m->Map(), d, sort_output));
        });
      });
}

std::vector<dyn::FactoryPtr> TextParsingConverters() {
  return {NewParseJSONFactory(), NewParseKeyValueFactory(), NewParseCSVFactory(), NewParseIntFactory(),
          NewToKeyValueStringFactory()};
}

}  // namespace kes::ktl::ktlfuncs
