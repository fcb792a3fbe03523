// The transform processor's parser collections: one per signal, each the generic KTL parser
// collection set up with the signal's contexts. Every collection registers "resource" and "scope"
// first (over ResourceFunctions() and ScopeFunctions()), logs rewritten paths, and then applies
// the caller's options in order: the parser options register the signal's own contexts with the
// tables given, the error-mode option sets the mode of groups that name none.
//
// ParseContextStatements turns one group into its record (statements.h): with a context the
// statements are parsed there and paths that name no context get its name in front; without one
// the context is inferred from the statements and the conditions. The group's conditions are
// parsed with the context's condition table (the standard converters, plus IsRootSpan for spans
// and HasAttrOnDatapoint/HasAttrKeyOnDatapoint for metrics); they take context prefixes only
// when the group names no context. A group without conditions gets the always-true matcher.
//
// Collections are built and used on one thread; the records they return are immutable and shared.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktlexemplar/ktlexemplar.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "collection/pkg/ktl/contexts/ktlscope/ktlscope.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/parsercollection/parser_collection.h"
#include "collection/processor/transformprocessor/internal/common/consumers.h"
#include "collection/processor/transformprocessor/internal/common/context_statements.h"
#include "core/component/telemetry.h"

namespace kes::transformprocessor::common {

// A function table of one transform context: KTL function name -> factory.
template <class K>
using FunctionTable = std::map<std::string, ktl::Factory<K>>;

// The standard tables (editors and converters) of the resource and scope contexts; a new table
// per call.
FunctionTable<ktlresource::TransformContext> ResourceFunctions();
FunctionTable<ktlscope::TransformContext> ScopeFunctions();

using TracesConsumerPtr = std::shared_ptr<const TracesConsumer>;
using MetricsConsumerPtr = std::shared_ptr<const MetricsConsumer>;
using LogsConsumerPtr = std::shared_ptr<const LogsConsumer>;
using ProfilesConsumerPtr = std::shared_ptr<const ProfilesConsumer>;

using TraceParserCollection = ktl::ParserCollection<TracesConsumerPtr>;
using MetricParserCollection = ktl::ParserCollection<MetricsConsumerPtr>;
using LogParserCollection = ktl::ParserCollection<LogsConsumerPtr>;
using ProfileParserCollection = ktl::ParserCollection<ProfilesConsumerPtr>;

using TraceParserCollectionOption = ktl::ParserCollectionOption<TracesConsumerPtr>;
using MetricParserCollectionOption = ktl::ParserCollectionOption<MetricsConsumerPtr>;
using LogParserCollectionOption = ktl::ParserCollectionOption<LogsConsumerPtr>;
using ProfileParserCollectionOption = ktl::ParserCollectionOption<ProfilesConsumerPtr>;

// The first failing option (or parser) ends the building with its error, unchanged.
Result<TraceParserCollection> NewTraceParserCollection(const component::TelemetrySettings& settings,
                                                       const std::vector<TraceParserCollectionOption>& options);
Result<MetricParserCollection> NewMetricParserCollection(const component::TelemetrySettings& settings,
                                                         const std::vector<MetricParserCollectionOption>& options);
Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                   const std::vector<LogParserCollectionOption>& options);
Result<ProfileParserCollection> NewProfileParserCollection(const component::TelemetrySettings& settings,
                                                           const std::vector<ProfileParserCollectionOption>& options);

TraceParserCollectionOption WithSpanParser(FunctionTable<ktlspan::TransformContext> functions);
TraceParserCollectionOption WithSpanEventParser(FunctionTable<ktlspanevent::TransformContext> functions);
TraceParserCollectionOption WithTraceErrorMode(ktl::ErrorMode mode);
MetricParserCollectionOption WithMetricParser(FunctionTable<ktlmetric::TransformContext> functions);
MetricParserCollectionOption WithDataPointParser(FunctionTable<ktldatapoint::TransformContext> functions);
MetricParserCollectionOption WithExemplarParser(FunctionTable<ktlexemplar::TransformContext> functions);
MetricParserCollectionOption WithMetricErrorMode(ktl::ErrorMode mode);
LogParserCollectionOption WithLogParser(FunctionTable<ktllog::TransformContext> functions);
LogParserCollectionOption WithLogErrorMode(ktl::ErrorMode mode);
ProfileParserCollectionOption WithProfileParser(FunctionTable<ktlprofile::TransformContext> functions);
ProfileParserCollectionOption WithProfileErrorMode(ktl::ErrorMode mode);

// One group into its record. The collection is not changed.
Result<TracesConsumerPtr> ParseContextStatements(const TraceParserCollection& pc, const ContextStatements& group);
Result<MetricsConsumerPtr> ParseContextStatements(const MetricParserCollection& pc, const ContextStatements& group);
Result<LogsConsumerPtr> ParseContextStatements(const LogParserCollection& pc, const ContextStatements& group);
Result<ProfilesConsumerPtr> ParseContextStatements(const ProfileParserCollection& pc, const ContextStatements& group);

}  // namespace kes::transformprocessor::common
