/*
 * Turns one CEF or LEEF log message into a map value holding its header fields and, under a nested
 * map, its key-value pairs. Both parsers look for their marker ("CEF:" or "LEEF:"), drop whatever
 * stands before it, split the header at pipes, then read the rest into an OrderedStrings that is
 * moved into the result last. Until that move, the header fields and most pairs are views into the
 * caller's text, so that text must stay alive and unchanged during the call. CEF has backslash
 * escapes and finds its pairs by looking for keys; LEEF has no escapes and cuts its pairs at a
 * delimiter character.
 */
#include "collection/processor/transformprocessor/internal/logparsingfuncs/cef_leef.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "collection/internal/common/regex/regex.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "collection/processor/transformprocessor/internal/logparsingfuncs/result_map.h"
#include "core/base/text.h"
#include "core/pdata/internal/ids.h"
#include "core/pdata/pcommon/map.h"

namespace kes::transformprocessor::logparsingfuncs {
namespace {

using ktl::dyn::Value;

// ---------------------------------------------------------------------------------------------
// CEF

constexpr size_t kCEFHeaderFields = 7;

// Entry i names header field i + 1, because field 0 holds "CEF:" and the version. The order must
// stay that of the header.
constexpr std::array<std::string_view, 6> kCEFHeaderKeys = {
    "cef.device_vendor", "cef.device_product", "cef.device_version", "cef.device_event_class_id",
    "cef.name",          "cef.severity"};

// Splits at pipes not escaped by a backslash; after the seventh field the rest, untouched, is the
// eighth.
Result<std::vector<std::string_view>> SplitCEFHeader(std::string_view s) {
  std::vector<std::string_view> fields;
  fields.reserve(kCEFHeaderFields + 1);
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both characters of an escape are stepped over together, so an escaped backslash cannot
    // escape the pipe after it: in a\\|b the two backslashes form a pair and the pipe splits,
    // while in a\\\|b the second pair is an escaped pipe and the field goes on.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '|' || s[i + 1] == '\\')) {
      ++i;
      continue;
    }
    if (s[i] != '|') continue;
    fields.push_back(s.substr(start, i - start));
    start = i + 1;
    // The seventh pipe ends the severity. What follows is the extension, where a pipe is plain
    // text, so the scan must stop here.
    if (fields.size() == kCEFHeaderFields) {
      fields.push_back(s.substr(start));
      return fields;
    }
  }
  // Without a seventh pipe the tail is the last field. Six pipes give exactly seven fields and no
  // extension; "CEF:0|a|b" gives three and is refused.
  fields.push_back(s.substr(start));
  if (fields.size() < kCEFHeaderFields) {
    return Errorf(
        "invalid CEF header: expected at least {} pipe-delimited fields (CEF:Version, Device Vendor, Device Product, "
        "Device Version, Device Event Class ID, Name, Severity), got {}",
        kCEFHeaderFields, fields.size());
  }
  return fields;
}

// Header fields: "\|" and "\\" give their second character; any other backslash stays. A text
// without a backslash is returned as it is; otherwise the result is written into buf.
std::string_view UnescapeCEFHeader(std::string_view s, std::string& buf) {
  if (s.find('\\') == std::string_view::npos) return s;
  buf.clear();
  buf.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Skipping the backslash lets the push below add the escaped character. A lone backslash at
    // the end fails the bounds check and is kept.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '|' || s[i + 1] == '\\')) ++i;
    buf.push_back(s[i]);
  }
  return buf;
}

// Extension values: "\=" "\\" "\n" "\r"; any other backslash stays. Like UnescapeCEFHeader, only a
// text with a backslash is written into buf.
std::string_view UnescapeCEFValue(std::string_view s, std::string& buf) {
  if (s.find('\\') == std::string_view::npos) return s;
  buf.clear();
  buf.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      buf.push_back(s[i]);
      continue;
    }
    switch (s[i + 1]) {
      case '=': buf.push_back('='); ++i; break;
      case '\\': buf.push_back('\\'); ++i; break;
      case 'n': buf.push_back('\n'); ++i; break;
      case 'r': buf.push_back('\r'); ++i; break;
      // Just the backslash is written and i is not moved past the next character, which the next
      // round copies. So \t stays two characters.
      default: buf.push_back('\\'); break;
    }
  }
  return buf;
}

// The position of the "=" after a key (ASCII letters, digits and underscores) starting at i, or
// nothing. A key starts at the beginning of the text or right after a space.
std::optional<size_t> KeyAt(std::string_view s, size_t i) {
  // Only a space counts as a separator, so in "a=x", a tab, "b=y" the second key is not seen and
  // the value of a runs to the end.
  if (i > 0 && s[i - 1] != ' ') return std::nullopt;
  size_t j = i;
  while (j < s.size() && regex::IsWordByte(s[j])) ++j;
  // Refuses an empty key ("=x"), a word that runs to the end of the text, and a word ended by
  // anything but "=", such as "b-c=y" or "b =y".
  if (j == i || j == s.size() || s[j] != '=') return std::nullopt;
  return j;
}

// Removes spaces only; tabs stay. Spaces at the front of a value are kept by the caller.
std::string_view TrimTrailingSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Stores the value under the key, unescaped and without trailing spaces.
void PutCEFValue(std::string_view key, std::string_view raw, OrderedStrings& out) {
  std::string buf;
  const std::string_view v = UnescapeCEFValue(TrimTrailingSpaces(raw), buf);
  // An empty buf means nothing was unescaped and v still points into the message. Otherwise v
  // points into the local buf, which ends with this call, so the text is handed to out to keep. A
  // text with a backslash always unescapes to at least one character, so the test cannot mix up
  // the two cases.
  out.Put(key, buf.empty() ? v : out.Own(std::move(buf)));
}

// The key-value pairs of the extension, in message order.
void ParseCEFExtensions(std::string_view s, OrderedStrings& out) {
  // The key whose value is still open. A value may contain spaces, so its end is known only when
  // the next key or the end of the text is reached.
  std::optional<std::string_view> key;
  size_t value_start = 0;
  for (size_t i = 0; i < s.size();) {
    auto eq = KeyAt(s, i);
    if (!eq) {
      ++i;
      continue;
    }
    // In "msg=a b=c" the key b is found at 6 while the value of msg began at 4, so the raw value
    // is "a " and is trimmed to "a". Text before the first key belongs to no key and is dropped.
    if (key) PutCEFValue(*key, s.substr(value_start, i - value_start), out);
    key = s.substr(i, *eq - i);
    value_start = *eq + 1;
    i = value_start;
  }
  if (key) PutCEFValue(*key, s.substr(value_start), out);
}

// ---------------------------------------------------------------------------------------------
// LEEF

// Splits at the first n-1 pipes: at most n parts, the last holding the remainder.
std::vector<std::string_view> SplitPipes(std::string_view s, size_t n) {
  std::vector<std::string_view> parts;
  parts.reserve(n);
  // One part is left for the remainder pushed after the loop: "V|P|1|E|a=x|y" with n = 5 gives
  // four cuts and the last part "a=x|y".
  while (parts.size() + 1 < n) {
    const size_t p = s.find('|');
    if (p == std::string_view::npos) break;
    parts.push_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
  parts.push_back(s);
  return parts;
}

// The views point into the message being parsed. The defaults, a tab and no attributes, stand when
// the header ends early.
struct LEEFHeader {
  std::string_view vendor, product, version, event_id;
  char delimiter = '\t';
  std::string_view attributes;
};

// The delimiter byte of a LEEF 2.0 header: an empty field gives a tab, "^" gives itself and "0x5E"
// also gives "^".
Result<char> ParseDelimiter(std::string_view field) {
  if (field.empty()) return '\t';
  if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    const std::string_view hex = field.substr(2);
    if (hex.empty()) return NewError("empty hex value");
    std::vector<uint8_t> bytes(hex.size() / 2 + 1);
    if (std::string reason = pdata::internal::DecodeHex(hex, bytes.data(), bytes.size()); !reason.empty()) {
      const Error cause = NewError(reason);
      return WithCause("invalid hex delimiter " + text::Quote(field) + ": " + reason, cause);
    }
    // Checked after decoding, so bad digits or an odd length are reported as such first. "0x5E5E"
    // decodes well but to two bytes and is refused here.
    if (hex.size() != 2) return Errorf("hex delimiter must decode to a single byte, got {} bytes", hex.size() / 2);
    return static_cast<char>(bytes[0]);
  }
  if (field.size() == 1) return field[0];
  return Errorf("delimiter must be a single character or 0x-prefixed hex value, got {}", text::Quote(field));
}

Result<LEEFHeader> ParseLEEF1Header(std::string_view rest) {
  auto parts = SplitPipes(rest, 5);
  if (parts.size() < 4) {
    return Errorf("invalid LEEF 1.0 header: expected at least 4 fields (vendor, product, version, eventID), got {}",
                  parts.size());
  }
  LEEFHeader h{parts[0], parts[1], parts[2], parts[3]};
  if (parts.size() == 5) h.attributes = parts[4];
  return h;
}

Result<LEEFHeader> ParseLEEF2Header(std::string_view rest) {
  auto parts = SplitPipes(rest, 6);
  if (parts.size() < 4) {
    return Errorf("invalid LEEF 2.0 header: expected at least 4 fields (vendor, product, version, eventID), got {}",
                  parts.size());
  }
  LEEFHeader h{parts[0], parts[1], parts[2], parts[3]};
  if (parts.size() == 4) return h;
  // The split may have cut these attributes at a further pipe, so the view is stretched from the
  // start of the fifth part to the end of rest. For "a=1|x" this keeps "1|x" as the value.
  if (parts[4].find('=') != std::string_view::npos) {
    // No delimiter field: the attributes start right after the event id.
    h.attributes = std::string_view(parts[4].data(), rest.data() + rest.size() - parts[4].data());
    return h;
  }
  auto d = ParseDelimiter(parts[4]);
  if (!d.ok()) return WithCause("invalid LEEF 2.0 delimiter: " + d.error().Message(), d.error());
  h.delimiter = *d;
  if (parts.size() == 6) h.attributes = parts[5];
  return h;
}

void ParseLEEFAttributes(std::string_view s, char delimiter, OrderedStrings& out) {
  while (!s.empty()) {
    const size_t d = s.find(delimiter);
    const std::string_view piece = s.substr(0, d);
    // With no delimiter left, d + 1 would wrap to 0 and the loop would never end, so that case
    // removes the whole remainder.
    s.remove_prefix(d == std::string_view::npos ? s.size() : d + 1);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The cut is at the first "=", so "b=x=y" gives b the value "x=y". Neither side is trimmed.
    out.Put(piece.substr(0, eq), piece.substr(eq + 1));
  }
}

}  // namespace

Result<Value> ParseCEFText(std::string_view text) {
  if (text.empty()) return NewError("cannot parse empty CEF message");
  const size_t at = text.find("CEF:");
  if (at == std::string_view::npos) return NewError("invalid CEF message: 'CEF:' not found");
  auto fields = SplitCEFHeader(text.substr(at));
  if (!fields.ok()) return fields.error();
  // The field starts at the marker just found, so the four characters of "CEF:" are always there
  // to skip. The version is stored without unescaping.
  const std::string_view version = (*fields)[0].substr(4);
  if (version.empty()) return NewError("invalid CEF message: missing version");

  OrderedStrings extensions;
  if (fields->size() > kCEFHeaderFields) ParseCEFExtensions((*fields)[kCEFHeaderFields], extensions);

  pcommon::OwnedMap m = pcommon::NewMap();
  m.EnsureCapacity(kCEFHeaderFields + 1);
  m.PutStr("cef.version", version);
  std::string buf;
  // One buf serves the six fields in turn; each value is stored before the next round overwrites
  // it.
  for (size_t i = 0; i < kCEFHeaderKeys.size(); ++i) m.PutStr(kCEFHeaderKeys[i], UnescapeCEFHeader((*fields)[i + 1], buf));
  // The nested map is made even when there are no pairs, so the key is present in each successful
  // result.
  extensions.MoveInto(m.PutEmptyMap("cef.extensions"));
  return Value::OwnedPMap(std::move(m));
}

Result<Value> ParseLEEFText(std::string_view text) {
  if (text.empty()) return NewError("cannot parse empty LEEF message");
  const size_t at = text.find("LEEF:");
  if (at == std::string_view::npos) return NewError("invalid LEEF message: 'LEEF:' not found");
  std::string_view message = text.substr(at);
  const size_t pipe = message.find('|');
  if (pipe == std::string_view::npos) return NewError("invalid LEEF message: missing pipe delimiter in header");
  const std::string_view version = message.substr(5, pipe - 5);
  const std::string_view rest = message.substr(pipe + 1);
  // The match is exact, so "2" and " 2.0" are refused. It must come before the choice below, which
  // treats anything but "1.0" as 2.0.
  if (version != "1.0" && version != "2.0") {
    return Errorf("unsupported LEEF version: {} (supported: 1.0, 2.0)", version);
  }
  auto header = version == "1.0" ? ParseLEEF1Header(rest) : ParseLEEF2Header(rest);
  if (!header.ok()) return header.error();

  OrderedStrings attributes;
  ParseLEEFAttributes(header->attributes, header->delimiter, attributes);

  pcommon::OwnedMap m = pcommon::NewMap();
  m.EnsureCapacity(6);
  m.PutStr("leef.version", version);
  m.PutStr("leef.vendor", header->vendor);
  m.PutStr("leef.product.name", header->product);
  m.PutStr("leef.product.version", header->version);
  m.PutStr("leef.event.id", header->event_id);
  attributes.MoveInto(m.PutEmptyMap("leef.attributes"));
  return Value::OwnedPMap(std::move(m));
}

ktl::dyn::FactoryPtr NewParseCEFFactory() {
  return ktl::ktlfuncs::NewTextFactory("ParseCEF", "ParseCEFFactory args must be of type *parseCEFArguments[K]",
                                       &ParseCEFText);
}

ktl::dyn::FactoryPtr NewParseLEEFFactory() {
  return ktl::ktlfuncs::NewTextFactory("ParseLEEF", "ParseLEEFFactory args must be of type *parseLEEFArguments[K]",
                                       &ParseLEEFText);
}

}  // namespace kes::transformprocessor::logparsingfuncs
