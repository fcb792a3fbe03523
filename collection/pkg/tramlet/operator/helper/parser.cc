/*
 * Builds parser operators from their configuration and supplies the steps that follow a parser's
 * own decoding. ParseWith stores the parsed value and then calls ParseSubFields, which lifts the
 * body and runs the configured sub-parsers; an error from there goes back to the on_error
 * handling. The trace and scope-name parsers are implemented here, along with a helper that turns
 * the named groups of a regular expression into a map.
 */
#include "collection/pkg/tramlet/operator/helper/parser.h"

#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "core/base/text.h"

namespace kes::tramlet::helper {

// Callers of ParseWith compare with this one shared error to tell a failure that is already dealt
// with from a real one. They then return without writing the entry a second time.
const Error& ErrHandledQuietly() {
  static const Error e = NewError("entry handled by parser in quiet mode");
  return e;
}

ParserConfig NewParserConfig(std::string id, std::string type) {
  ParserConfig c;
  // Assigning through the base reference replaces only the transformer part, so the parser's own
  // defaults, such as parse_from and parse_to, stay.
  static_cast<TransformerConfig&>(c) = NewTransformerConfig(std::move(id), std::move(type));
  return c;
}

Result<ParserOperator> ParserConfig::Build(const component::TelemetrySettings& set) const {
  auto t = TransformerConfig::Build(set);
  if (!t.ok()) return t.error();
  // The body lift runs after the parsed value is stored, so it would overwrite a result that had
  // just been put in the body.
  if (BodyField && ParseTo.String() == "body") {
    return NewError("`parse_to: body` not allowed when `body` is configured");
  }
  ParserOperator p;
  static_cast<TransformerOperator&>(p) = std::move(t).value();
  p.ParseFrom = ParseFrom;
  p.ParseTo = ParseTo.field;
  p.BodyField = BodyField;
  if (TimeParser) {
    helper::TimeParser tp = *TimeParser;
    if (Error err = tp.Validate()) return err;
    p.timeParser = std::move(tp);
  }
  if (Severity) {
    auto sp = Severity->Build();
    if (!sp.ok()) return sp.error();
    p.severityParser = std::move(sp).value();
  }
  if (TraceParser) {
    // Validate changes its object, so it works on a copy and the configuration stays as given.
    // Without the defaults, Parse would find no source and store empty bytes.
    helper::TraceParser tr = *TraceParser;
    tr.Validate().IgnoreError();  // fills in defaults, never fails
    p.traceParser = std::move(tr);
  }
  if (ScopeNameParser) p.scopeNameParser = *ScopeNameParser;
  return p;
}

Error ParserOperator::MissingParseFrom() const {
  return tramleterrors::NewError("Entry is missing the expected parse_from field.",
                                 "Ensure that all incoming entries contain the parse_from field.",
                                 {"parse_from", ParseFrom.String()});
}

// The body is replaced first, so a sub-parser that reads from the body sees the new one. If the
// body field is absent, the old body stays and no error is raised.
Error ParserOperator::ParseSubFields(entry::Entry* e) const {
  if (BodyField) {
    entry::Value body;
    if (BodyField->Get(*e, &body)) e->Body = std::move(body);
  }
  // Every configured sub-parser runs even when an earlier one failed, so one bad timestamp does
  // not cost the entry its severity. Only the first error, in the order below, is returned.
  Error time_err, sev_err, trace_err, scope_err;
  if (timeParser) time_err = timeParser->Parse(e);
  if (severityParser) sev_err = severityParser->Parse(e);
  if (traceParser) trace_err = traceParser->Parse(e);
  if (scopeNameParser) scope_err = scopeNameParser->Parse(e);
  if (time_err) return Wrap(time_err, "time parser");
  if (sev_err) return Wrap(sev_err, "severity parser");
  if (trace_err) return Wrap(trace_err, "trace parser");
  if (scope_err) return Wrap(scope_err, "scope_name parser");
  return Error();
}

TraceParser NewTraceParser() {
  TraceParser p;
  p.Validate().IgnoreError();
  return p;
}

// Fills only what is unset: a source given without parse_from also gets its default, while a
// configured field is kept.
Error TraceParser::Validate() {
  auto fill = [](std::optional<TraceSource>& s, std::string_view key) {
    if (!s) s.emplace();
    if (!s->ParseFrom) s->ParseFrom = entry::NewBodyField({std::string(key)});
  };
  fill(TraceID, "trace_id");
  fill(SpanID, "span_id");
  fill(TraceFlags, "trace_flags");
  return Error();
}

namespace {

// Returns 0 to 15, or -1 for any other character, so the caller can test for a negative value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hexadecimal text, or the decoder's complaint.
Error DecodeHex(std::string_view text, std::string* out) {
  // "4bf9" becomes the two bytes 0x4b and 0xf9. The length check comes first because the loop
  // reads characters in pairs, and on failure the output is left empty.
  out->clear();
  if (text.size() % 2 != 0) return NewError("encoding/hex: odd length hex string");
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? text[i] : text[i + 1];
      out->clear();
      return Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                    text::Quote(std::string_view(&bad, 1)));
    }
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return Error();
}

}  // namespace

Error TraceParser::Parse(entry::Entry* e) const {
  std::vector<std::string> failed;
  // The target is assigned in every case: a missing field or a failed decode leaves it set to an
  // empty string, replacing any earlier value.
  auto read = [&](const std::optional<TraceSource>& src, std::string_view key, std::optional<std::string>& dst) {
    std::string bytes;
    entry::Value v;
    if (src && src->ParseFrom && src->ParseFrom->Get(*e, &v)) {
      if (Error err = DecodeHex(entry::FormatValue(v), &bytes)) {
        failed.emplace_back(key);
        failed.push_back(err.Message());
      }
    }
    dst = std::move(bytes);
  };
  read(TraceID, "trace_id", e->TraceID);
  read(SpanID, "span_id", e->SpanID);
  read(TraceFlags, "trace_flags", e->TraceFlags);
  // All three fields are tried before this point, so a single error carries a key and message for
  // each one that failed.
  if (!failed.empty()) return tramleterrors::NewError("Error decoding traces for logs", "", std::move(failed));
  return Error();
}

// The scope name is written only after both checks pass, so a failure leaves the entry as it was.
Error ScopeNameParser::Parse(entry::Entry* e) const {
  entry::Value v;
  if (!ParseFrom.Get(*e, &v)) {
    return tramleterrors::NewError("log entry does not have the expected parse_from field",
                                   "ensure that all entries forwarded to this parser contain the parse_from field",
                                   {"parse_from", ParseFrom.String()});
  }
  if (!v.IsString()) {
    return tramleterrors::NewError("parse_from field does not contain a string",
                                   "ensure that all entries forwarded to this parser contain a string in the "
                                   "parse_from field",
                                   {"parse_from", ParseFrom.String()});
  }
  e->ScopeName = v.AsString();
  return Error();
}

Result<entry::Map> MatchValues(std::string_view text, const RE2& expression) {
  const int n = expression.NumberOfCapturingGroups();
  // Slot 0 holds the whole match, hence one more slot than there are groups.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  if (!expression.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) {
    return NewError("regex pattern does not match");
  }
  entry::Map out;
  const auto& names = expression.CapturingGroupNames();
  // Unnamed groups are left out: (?P<a>\d+)-(\w+) on "x 12-ab" gives only a = "12".
  for (const auto& [index, name] : names) {
    const re2::StringPiece& g = groups[static_cast<size_t>(index)];
    // A group that took no part in the match has null data. It still gets its key, with an empty
    // string: (?P<a>x)|(?P<b>y) on "y" gives a = "" and b = "y".
    out.insert_or_assign(name, entry::Value::String(g.data() == nullptr ? std::string() : std::string(g)));
  }
  return out;
}

}  // namespace kes::tramlet::helper
