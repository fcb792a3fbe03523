/*
 * Turns raw text into lists of fields and attribute maps for CSV rows, delimited items, key-value
 * pairs and URIs. CSV text runs through libcsv, whose callbacks fill a CSVState that ReadCSVRow
 * then folds into a single row, and MapCSVHeaders can pair that row with its headers. SplitString
 * output has the shape ParseKeyValuePairs takes. ParseURI sets the query aside for ParseQuery and
 * gives the rest to Boost.URL. The functions keep no state between calls, and most report failure
 * through Result, while ParseKeyValuePairs returns its good pairs and its errors side by side.
 */
#include "collection/internal/coreinternal/parseutils/parser.h"

#include <csv.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base/text.h"

namespace kes::parseutils {
namespace {

// Shared by the two libcsv callbacks through their void pointer: OnField appends to current, and
// OnRecord moves the finished list into records.
struct CSVState {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> current;
};

void OnField(void* s, size_t len, void* data) {
  auto* st = static_cast<CSVState*>(data);
  // A null pointer is swapped for an empty literal, since a string must not be built from null.
  st->current.emplace_back(s != nullptr ? static_cast<const char*>(s) : "", len);
}

void OnRecord(int, void* data) {
  auto* st = static_cast<CSVState*>(data);
  st->records.push_back(std::move(st->current));
  // A moved-from vector has an unspecified content, so it is emptied before the next record's
  // fields arrive.
  st->current.clear();
}

// Tells libcsv that no byte counts as space. By default it trims blanks around unquoted fields,
// and " a , b " would lose its outer spaces.
int NoSpace(unsigned char) { return 0; }

// "parse error on line L, column C: <what>" for a fault at byte pos of row.
Error CSVFault(std::string_view row, size_t pos, char delimiter) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos && i < row.size(); ++i) {
    if (row[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The field holding the fault is quoted when it starts with a quote.
  size_t field_start = pos;
  while (field_start > 0 && row[field_start - 1] != delimiter && row[field_start - 1] != '\n') --field_start;
  // pos may equal the row's size when the fault shows up only at the end, hence the bounds test
  // before the read.
  const bool quoted = field_start < row.size() && row[field_start] == '"';
  return Errorf("parse error on line {}, column {}: {}", line, pos - line_start + 1,
                quoted ? "extraneous or missing \" in quoted-field" : "bare \" in non-quoted-field");
}

// Query unescaping: "+" is a space, %XX a byte.
bool QueryUnescape(std::string_view s, std::string* out, Error* err) {
  // Starts from an empty result. After a failure out holds only the part decoded so far, so the
  // caller must drop it.
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      *out += ' ';
    } else if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      // Both digits must exist. In "a%4" the sign is at index 1 and 1 + 2 reaches the size 3, so
      // the remainder "%4" is reported.
      if (i + 2 >= s.size()) {
        *err = NewError("invalid URL escape " + text::Quote(s.substr(i)));
        return false;
      }
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        *err = NewError("invalid URL escape " + text::Quote(s.substr(i, 3)));
        return false;
      }
      *out += static_cast<char>(hi * 16 + lo);
      // Steps over the two digits, and the loop's own increment passes the last of them. "%41"
      // gives 4 * 16 + 1 = 65, the letter A.
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

// Items separated by "&", each key "=" value; the first failure is returned, the good items kept.
Error ParseQuery(std::string_view q, pcommon::RawMap* out) {
  Error first;
  // Without a further "&" the item is all of q, and q then becomes empty, which ends the loop.
  while (!q.empty()) {
    std::string_view item = q.substr(0, q.find('&'));
    q = item.size() < q.size() ? q.substr(item.size() + 1) : std::string_view();
    // Tested on the raw item, so an escaped "%3B" passes while "a=1;b=2" is dropped whole.
    if (item.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (item.empty()) continue;
    // Only the first "=" separates. An item without one, such as "flag", becomes a key with an
    // empty value.
    const size_t eq = item.find('=');
    std::string key, value;
    Error err;
    if (!QueryUnescape(item.substr(0, eq), &key, &err) ||
        !QueryUnescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), &value, &err)) {
      if (!first) first = err;
      continue;
    }
    // try_emplace leaves an existing list alone, so "a=1&a=2" yields a: ["1", "2"]. The std::get
    // below needs the values already in out to be slices.
    auto [it, added] = out->try_emplace(key, pcommon::RawSlice{});
    std::get<pcommon::RawSlice>(it->second).emplace_back(std::move(value));
  }
  return first;
}

// Returns a view into s, so the text behind s must outlive the result. Blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<std::vector<std::string>> ReadCSVRow(std::string_view row, char delimiter, bool lazy_quotes) {
  csv_parser p;
  // The strict flags turn quoting faults into errors, CSV_STRICT during csv_parse and
  // CSV_STRICT_FINI for a quote still open in csv_fini. With 0, libcsv accepts both.
  if (csv_init(&p, lazy_quotes ? 0 : (CSV_STRICT | CSV_STRICT_FINI)) != 0) return NewError("read csv line: out of memory");
  csv_set_delim(&p, static_cast<unsigned char>(delimiter));
  csv_set_space_func(&p, NoSpace);
  CSVState st;
  Error fault;
  const size_t n = csv_parse(&p, row.data(), row.size(), OnField, OnRecord, &st);
  // csv_parse returns the number of bytes consumed, so a short count is the position of the fault.
  // After a full count, csv_fini must still run: it delivers the last record when no line break
  // ends the row.
  if (n != row.size()) {
    fault = CSVFault(row, n, delimiter);
  } else if (csv_fini(&p, OnField, OnRecord, &st) != 0) {
    fault = CSVFault(row, row.size(), delimiter);
    // At the end of the row an open quote is the fault.
    fault = NewError(fault.Message().substr(0, fault.Message().rfind(": ")) + ": extraneous or missing \" in quoted-field");
  }
  // Reached on success and failure alike, so a return placed between csv_init and here would leak
  // the parser's buffer.
  csv_free(&p);
  // A fault loses the rest of the row: the whole row fails rather than coming out cut short.
  if (fault) return Wrap(fault, "read csv line");
  // libcsv drops blank lines, so an empty row and one of line feeds alone both end here.
  if (st.records.empty()) return NewError("no csv lines found");
  std::vector<std::string> out = std::move(st.records[0]);
  for (size_t r = 1; r < st.records.size(); ++r) {
    auto& rec = st.records[r];
    if (rec.empty()) continue;
    // Makes sure out has a last field before out.back() is used below.
    if (out.empty()) {
      out = std::move(rec);
      continue;
    }
    // The break fell inside a field, so the record's first field continues the last one. "aa,b",
    // "b,cc,d" and "d,ee" on three lines give aa, "b\nb", cc, "d\nd", ee.
    out.back() += '\n';
    out.back() += rec[0];
    for (size_t i = 1; i < rec.size(); ++i) out.push_back(std::move(rec[i]));
  }
  return out;
}

// A repeated header keeps its last field: a, b, a with 1, 2, 3 gives a = 3 and b = 2. The sizes
// must match exactly, as the loop indexes both lists together.
Result<pcommon::RawMap> MapCSVHeaders(const std::vector<std::string>& headers, const std::vector<std::string>& fields) {
  if (headers.size() != fields.size()) {
    return Errorf("wrong number of fields: expected {}, found {}", headers.size(), fields.size());
  }
  pcommon::RawMap m;
  for (size_t i = 0; i < headers.size(); ++i) m[headers[i]] = pcommon::RawValue(fields[i]);
  return m;
}

Result<std::vector<std::string>> SplitString(std::string_view input, std::string_view delimiter) {
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  bool escaped = false;
  // There is no increment here because the step varies: a delimiter advances by its full length,
  // other input by one byte.
  for (size_t i = 0; i < input.size();) {
    // Tested before the escape flag, so a backslash does not stop a split. An open quote does:
    // ab"c,d"e stays one item, abc,de.
    if (quote == 0 && !delimiter.empty() && input.substr(i, delimiter.size()) == delimiter) {
      // Leading, trailing and doubled delimiters add nothing, and neither does a quoted empty
      // value.
      if (!current.empty()) {
        out.push_back(std::move(current));
        current.clear();
      }
      i += delimiter.size();
      continue;
    }
    const char c = input[i++];
    // The byte after a backslash is taken as text, so a quote there neither opens nor closes
    // anything.
    if (escaped) {
      current += c;
      escaped = false;
      continue;
    }
    // Inside one kind of quote the other kind is plain text: 'it"s' gives it"s.
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else {
      current += c;
      escaped = c == '\\';
    }
  }
  // An open quote fails the whole call, and the items already split off are discarded.
  if (quote != 0) return NewError("never reached the end of a quoted value");
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

KeyValuePairs ParseKeyValuePairs(const std::vector<std::string>& pairs, std::string_view delimiter) {
  KeyValuePairs r;
  std::vector<Error> errs;
  for (const std::string& item : pairs) {
    // An empty delimiter would match at position 0, so it is treated as not found and the item
    // becomes an error.
    const size_t at = delimiter.empty() ? std::string::npos : item.find(delimiter);
    if (at == std::string::npos) {
      errs.push_back(Errorf("cannot split {} into 2 items, got 1 item(s)", text::Quote(item)));
      continue;
    }
    const std::string_view key = TrimSpace(std::string_view(item).substr(0, at));
    // Everything after the first delimiter is the value, so "k2=a=b" maps k2 to "a=b".
    const std::string_view value = TrimSpace(std::string_view(item).substr(at + delimiter.size()));
    r.Map[std::string(key)] = pcommon::RawValue(value);
  }
  r.Err = Join(errs, "; ");
  return r;
}

Result<pcommon::RawMap> ParseURI(std::string_view value, bool semconv) {
  pcommon::RawMap out;
  if (!value.empty() && value[0] == '?') {
    pcommon::RawMap query;
    // Here one bad item fails the call, unlike the legacy branch at the end, which drops bad items
    // and goes on.
    if (Error err = ParseQuery(value.substr(1), &query)) return err;
    if (!query.empty()) out["query"] = pcommon::RawValue(std::move(query));
    return out;
  }
  // The query is taken as written (its items are read on their own below); the rest must be a
  // well-formed URI reference (semantic conventions) or request URI (legacy, no fragment).
  std::string_view rest = value;
  std::string_view fragment_part;
  bool has_fragment = false;
  if (semconv) {
    // The fragment is cut off before the search for "?", so in "/p#a?b" the question mark belongs
    // to the fragment. fragment_part keeps its "#" so that it can be put back as it was.
    if (const size_t h = rest.find('#'); h != std::string_view::npos) {
      fragment_part = rest.substr(h);
      has_fragment = true;
      rest = rest.substr(0, h);
    }
  }
  std::string_view raw_query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string without_query = std::string(rest) + std::string(has_fragment ? fragment_part : std::string_view());
  if (!semconv) {
    // A request URI has no fragment: a "#" is part of the path, written out escaped.
    for (size_t at = without_query.find('#'); at != std::string::npos; at = without_query.find('#', at + 3)) {
      // The search resumes three characters further on, just past the inserted "%23". "/a#b"
      // becomes "/a%23b".
      without_query.replace(at, 1, "%23");
    }
  }
  // Legacy input starting with "/" is read as a path, and other input must be an absolute URI with
  // a scheme, so "relative/path" fails. Semantic conventions accept relative references as well.
  auto parsed = semconv ? boost::urls::parse_uri_reference(without_query)
                        : (without_query.substr(0, 1) == "/" ? boost::urls::parse_origin_form(without_query)
                                                             : boost::urls::parse_absolute_uri(without_query));
  if (!parsed) return NewError(parsed.error().message());
  // The view points into without_query, which must stay alive and unchanged from here on.
  const boost::urls::url_view u = *parsed;
  if (semconv) {
    out["url.original"] = pcommon::RawValue(std::string(value));
    // Domain, scheme and path are set even when empty, so "/a.b/c" has url.domain "". The
    // attributes further down appear only when present.
    out["url.domain"] = pcommon::RawValue(u.host_address());
    out["url.scheme"] = pcommon::RawValue(std::string(u.scheme()));
    const std::string path = u.path();
    out["url.path"] = pcommon::RawValue(path);
    if (!u.port().empty()) {
      // The URI grammar allows a port of any number of digits, so one too large for int64 passes
      // the parse and fails here.
      Result<int64_t> port = text::ParseInt<int64_t>(std::string(u.port()), 10);
      if (!port.ok()) return port.error();
      out["url.port"] = pcommon::RawValue(port.value());
    }
    if (const std::string frag = u.fragment(); !frag.empty()) out["url.fragment"] = pcommon::RawValue(frag);
    if (u.has_userinfo()) {
      // The user info stays percent-encoded, while user name and password are stored decoded.
      out["url.user_info"] = pcommon::RawValue(std::string(u.encoded_userinfo()));
      if (const std::string user = u.user(); !user.empty()) out["url.username"] = pcommon::RawValue(user);
      // Tests presence, not content: "u:@" yields an empty url.password, whereas "u@" yields none.
      if (u.has_password()) out["url.password"] = pcommon::RawValue(u.password());
    }
    if (!raw_query.empty()) out["url.query"] = pcommon::RawValue(std::string(raw_query));
    // The extension belongs to the last path segment: "/a.b/c" has none.
    const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
    // A dot at the very end gives no extension. "file.tar.gz" gives "gz", and "/.profile" gives
    // "profile".
    if (const size_t dot = last.rfind('.'); dot != std::string_view::npos && dot + 1 < last.size()) {
      out["url.extension"] = pcommon::RawValue(std::string(last.substr(dot + 1)));
    }
    return out;
  }
  // The legacy form leaves out empty parts, and it keeps the port as text and the path
  // percent-encoded, as in "/a%20b".
  if (!u.scheme().empty()) out["scheme"] = pcommon::RawValue(std::string(u.scheme()));
  if (const std::string user = u.user(); !user.empty()) out["user"] = pcommon::RawValue(user);
  if (const std::string host = u.host_address(); !host.empty()) out["host"] = pcommon::RawValue(host);
  if (!u.port().empty()) out["port"] = pcommon::RawValue(std::string(u.port()));
  if (!u.encoded_path().empty()) out["path"] = pcommon::RawValue(std::string(u.encoded_path()));
  pcommon::RawMap query;
  ParseQuery(raw_query, &query).IgnoreError();  // items that do not parse are left out
  if (!query.empty()) out["query"] = pcommon::RawValue(std::move(query));
  return out;
}

}  // namespace kes::parseutils
