/*
 * Makes the consumer errors and searches error chains for them. It also maps the retain and
 * release calls of Retryable to the reference functions of the data model, with one overload per
 * signal so that the template picks the right one by data type.
 */
#include "core/consumer/consumererror/consumererror.h"

#include "core/pdata/xpdata/pref/pref.h"

namespace kes::consumererror {

Error NewPermanent(const Error& cause) { return MakeError<PermanentError>(cause); }
// As returns null when the chain has no such error, which makes the answer false.
bool IsPermanent(const Error& err) { return errors::As<PermanentError>(err) != nullptr; }
Error NewDownstream(const Error& cause) { return MakeError<DownstreamError>(cause); }
bool IsDownstream(const Error& err) { return errors::As<DownstreamError>(err) != nullptr; }

// Must stay paired with ReleaseData: Retryable calls one in its constructor and the other in its
// destructor.
void RetainData(const ptrace::Traces& td) { xpdata::pref::RefTraces(td); }
void ReleaseData(const ptrace::Traces& td) { xpdata::pref::UnrefTraces(td); }
void RetainData(const plog::Logs& ld) { xpdata::pref::RefLogs(ld); }
void ReleaseData(const plog::Logs& ld) { xpdata::pref::UnrefLogs(ld); }
void RetainData(const pmetric::Metrics& md) { xpdata::pref::RefMetrics(md); }
void ReleaseData(const pmetric::Metrics& md) { xpdata::pref::UnrefMetrics(md); }
void RetainData(const pprofile::Profiles& pd) { xpdata::pref::RefProfiles(pd); }
void ReleaseData(const pprofile::Profiles& pd) { xpdata::pref::UnrefProfiles(pd); }

// Moving data does not raise its count; Retryable's constructor does that.
Error NewTraces(const Error& cause, ptrace::Traces data) { return MakeError<Traces>(cause, std::move(data)); }
Error NewMetrics(const Error& cause, pmetric::Metrics data) { return MakeError<Metrics>(cause, std::move(data)); }
Error NewLogs(const Error& cause, plog::Logs data) { return MakeError<Logs>(cause, std::move(data)); }

}  // namespace kes::consumererror

namespace kes::xconsumererror {

Error NewProfiles(const Error& cause, pprofile::Profiles data) { return MakeError<Profiles>(cause, std::move(data)); }

}  // namespace kes::xconsumererror
