// The persistent-queue record of one request: the signal's data with the context it arrived in
// (current span, client metadata, client address), format version 1.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::xpdata::request {

// "invalid request payload format": the bytes are not such a record (the queue then reads them
// as a plain export request). Compare with errors::Is.
const Error& ErrInvalidPayloadFormat();

// The data of a record with the context restored from it.
template <typename T>
struct WithContext {
  Context ctx;
  T data;
};

// Writes the record; only reads the data, which may be read-only and shared.
std::string MarshalTraces(const Context& ctx, const ptrace::Traces& td);
std::string MarshalLogs(const Context& ctx, const plog::Logs& ld);
std::string MarshalMetrics(const Context& ctx, const pmetric::Metrics& md);
std::string MarshalProfiles(const Context& ctx, const pprofile::Profiles& pd);

// Reads a record. Scope groups of the deprecated field 1000 are moved into place, as on every
// path that feeds a pipeline.
Result<WithContext<ptrace::Traces>> UnmarshalTraces(std::string_view buf);
Result<WithContext<plog::Logs>> UnmarshalLogs(std::string_view buf);
Result<WithContext<pmetric::Metrics>> UnmarshalMetrics(std::string_view buf);
Result<WithContext<pprofile::Profiles>> UnmarshalProfiles(std::string_view buf);

namespace internal {
// The context record of a caller's context, and the context values of a record.
std::unique_ptr<pdata::internal::RequestContext> EncodeContext(const Context& ctx);
Context DecodeContext(const pdata::internal::RequestContext* rc);
// Checks the version prefix of a record.
Error CheckFormat(std::string_view buf);
}  // namespace internal

}  // namespace kes::xpdata::request
