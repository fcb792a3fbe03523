/*
 * Builds the stream key piece by piece into the caller's string; points with equal keys share one
 * baseline in the tracker.
 */
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/identity.h"

#include <charconv>

#include "collection/pkg/pdatautil/hash.h"

namespace kes::cumulativetodeltaprocessor::tracking {

namespace {

constexpr char kSep = 0x1E;

void AppendHash(std::string& out, pcommon::Map m) {
  const pdatautil::Hash h = pdatautil::MapHash(m);
  out.push_back(kSep);
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
}

}  // namespace

void MetricIdentity::Write(std::string& out) const {
  out.push_back(static_cast<char>('A' + Type));
  out.push_back(kSep);
  out.push_back(static_cast<char>('A' + ValueType));
  if (Resource.Attributes().Len() > 0) AppendHash(out, Resource.Attributes());
  out.push_back(kSep);
  out.append(Scope.Name());
  out.push_back(kSep);
  out.append(Scope.Version());
  out.push_back(kSep);
  out.push_back(Monotonic ? 'Y' : 'N');
  out.push_back(kSep);
  out.append(Name);
  out.push_back(kSep);
  out.append(Unit);
  if (Attributes.Len() > 0) AppendHash(out, Attributes);
  out.push_back(kSep);
  // An int64 in base 36 takes at most 13 digits and a sign, so 16 characters suffice and ec needs
  // no check. A start time above the int64 range turns negative but stays distinct.
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(StartTime), 36);
  out.append(buf, end);
}

}  // namespace kes::cumulativetodeltaprocessor::tracking
