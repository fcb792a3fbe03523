// Test support of the detectors.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"
#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/pdata/pcommon/map.h"

namespace kes::resourcedetectionprocessor::internal::detectortest {

// The resource's attributes by key, each value in its text form.
inline std::map<std::string, std::string> Attrs(pcommon::Resource r) {
  std::map<std::string, std::string> out;
  for (auto [k, v] : r.Attributes().All()) out[std::string(k)] = v.AsString();
  return out;
}

// Metadata detector Det asking the service at url (a fake's).
template <class Det>
std::shared_ptr<Detector> At(const std::string& url, const typename Det::Config& cfg, bool fail) {
  auto det = NewMetadataDetectorAt<Det>(url, std::chrono::seconds(5), log::Logger(), cfg, fail);
  EXPECT_TRUE(det.ok()) << det.error().Message();
  return det.ok() ? std::shared_ptr<Detector>(*det) : nullptr;
}

// One detection under a 300 ms deadline, which it must not outlast by much.
inline Result<Detected> DetectUnderDeadline(Detector& det) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Result<Detected> got = det.Detect(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  cancel();
  return got;
}

}  // namespace kes::resourcedetectionprocessor::internal::detectortest
