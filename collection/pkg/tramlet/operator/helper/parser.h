// The frame every parser runs around its own decoding: read parse_from, parse, store at parse_to,
// lift the body, then the timestamp, severity, trace and scope-name sub-parsers.
#pragma once

#include <re2/re2.h>

#include <optional>

#include "collection/pkg/tramlet/entry/field.h"
#include "collection/pkg/tramlet/operator/helper/layers.h"
#include "collection/pkg/tramlet/operator/helper/severity.h"
#include "collection/pkg/tramlet/operator/helper/time_parser.h"

namespace kes::tramlet::helper {

// "entry handled by parser in quiet mode": a failure ParseWith already dealt with in a quiet mode.
const Error& ErrHandledQuietly();

struct TraceSource {
  std::optional<entry::Field> ParseFrom;
  template <class V>
  void Visit(V& v) {
    v("parse_from", ParseFrom);
  }
};
using TraceIDConfig = TraceSource;
using SpanIDConfig = TraceSource;
using TraceFlagsConfig = TraceSource;

class TraceParser {
 public:
  std::optional<TraceIDConfig> TraceID;
  std::optional<SpanIDConfig> SpanID;
  std::optional<TraceFlagsConfig> TraceFlags;

  template <class V>
  void Visit(V& v) {
    v("trace_id", TraceID);
    v("span_id", SpanID);
    v("trace_flags", TraceFlags);
  }
  // Fills in the default sources body.trace_id, body.span_id, body.trace_flags; never fails.
  Error Validate();
  // Decodes the three sources as hexadecimal ("Error decoding traces for logs" agent error).
  Error Parse(entry::Entry* e) const;
};
TraceParser NewTraceParser();

class ScopeNameParser {
 public:
  entry::Field ParseFrom;
  template <class V>
  void Visit(V& v) {
    v("parse_from", ParseFrom);
  }
  Error Parse(entry::Entry* e) const;
};

// A parse function: the value at parse_from to the value for parse_to.
using ParseFunc = std::function<Result<entry::Value>(entry::Value)>;

class ParserOperator : public TransformerOperator {
 public:
  // Runs the frame on one entry; success, ErrHandledQuietly() or an error.
  template <class Parse>
  Error ParseWith(const Context& ctx, entry::Entry* e, Parse&& parse, const WriteFunc& write) const {
    auto handle = [&](const Error& failure) {
      Error err = HandleEntryErrorWithWrite(ctx, e, failure, write);
      return err ? err : ErrHandledQuietly();
    };
    entry::Value value;
    if (!ParseFrom.Get(*e, &value)) return handle(MissingParseFrom());
    Result<entry::Value> parsed = parse(std::move(value));
    if (!parsed.ok()) return handle(parsed.error());
    if (Error err = ParseTo.Set(*e, std::move(parsed).value())) return handle(Wrap(err, "set parse_to"));
    if (Error err = ParseSubFields(e)) return handle(err);
    return Error();
  }

  template <class Parse, class Callback>
  Error ProcessWithCallback(const Context& ctx, entry::Entry* e, Parse&& parse, Callback&& callback) const {
    const WriteFunc write = [this](const Context& c, entry::Entry* en) { return Write(c, en); };
    auto skip = Skip(ctx, e);
    if (!skip.ok()) return HandleEntryErrorWithWrite(ctx, e, skip.error(), write);
    if (!skip.value()) {
      Error err = ParseWith(ctx, e, parse, write);
      if (err == ErrHandledQuietly()) return Error();
      if (err) return err;
      if (Error cerr = callback(e)) return HandleEntryErrorWithWrite(ctx, e, cerr, write);
    }
    return Write(ctx, e);
  }
  template <class Parse>
  Error ProcessWith(const Context& ctx, entry::Entry* e, Parse&& parse) const {
    return ProcessWithCallback(ctx, e, parse, [](entry::Entry*) { return Error(); });
  }

  template <class Parse, class Callback>
  Error ProcessBatchWithCallback(const Context& ctx, std::vector<entry::Entry*> entries, Parse&& parse,
                                 Callback&& callback) const {
    std::vector<entry::Entry*> batch;
    batch.reserve(entries.size());
    std::vector<Error> errs;
    const WriteFunc to_batch = [&batch](const Context&, entry::Entry* en) {
      batch.push_back(en);
      return Error();
    };
    for (entry::Entry* e : entries) {
      auto skip = Skip(ctx, e);
      if (!skip.ok()) {
        errs.push_back(HandleEntryErrorWithWrite(ctx, e, skip.error(), to_batch));
        continue;
      }
      if (skip.value()) {
        batch.push_back(e);
        continue;
      }
      Error err = ParseWith(ctx, e, parse, to_batch);
      if (err) {
        if (err != ErrHandledQuietly()) errs.push_back(std::move(err));
        continue;
      }
      if (Error cerr = callback(e)) {
        errs.push_back(HandleEntryErrorWithWrite(ctx, e, cerr, to_batch));
        continue;
      }
      batch.push_back(e);
    }
    errs.push_back(WriteBatch(ctx, std::move(batch)));
    return Join(errs, "\n");
  }
  template <class Parse>
  Error ProcessBatchWith(const Context& ctx, std::vector<entry::Entry*> entries, Parse&& parse) const {
    return ProcessBatchWithCallback(ctx, std::move(entries), parse, [](entry::Entry*) { return Error(); });
  }

  entry::Field ParseFrom;
  entry::Field ParseTo;
  std::optional<entry::Field> BodyField;
  std::optional<TimeParser> timeParser;
  std::optional<helper::SeverityParser> severityParser;
  std::optional<TraceParser> traceParser;
  std::optional<ScopeNameParser> scopeNameParser;

 private:
  Error MissingParseFrom() const;
  // Steps 4 and 5 of the frame: the body, then every sub-parser (the first failure reported).
  Error ParseSubFields(entry::Entry* e) const;
};

struct ParserConfig : TransformerConfig {
  entry::Field ParseFrom = entry::NewBodyField();
  entry::RootableField ParseTo{entry::NewAttributeField()};
  std::optional<entry::Field> BodyField;
  std::optional<helper::TimeParser> TimeParser;
  std::optional<SeverityConfig> Severity;
  std::optional<helper::TraceParser> TraceParser;
  std::optional<helper::ScopeNameParser> ScopeNameParser;

  template <class V>
  void Visit(V& v) {
    TransformerConfig::Visit(v);
    v("parse_from", ParseFrom);
    v("parse_to", ParseTo);
    v("body", BodyField);
    v("timestamp", TimeParser);
    v("severity", Severity);
    v("trace", TraceParser);
    v("scope_name", ScopeNameParser);
  }
  // "`parse_to: body` not allowed when `body` is configured", and the layers' and sub-parsers'
  // errors unchanged.
  Result<ParserOperator> Build(const component::TelemetrySettings& set) const;
};

ParserConfig NewParserConfig(std::string id, std::string type);

// The named groups of the first match ("regex pattern does not match").
Result<entry::Map> MatchValues(std::string_view text, const RE2& expression);

}  // namespace kes::tramlet::helper
