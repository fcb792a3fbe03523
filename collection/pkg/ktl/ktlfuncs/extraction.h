// Pattern extraction and classification: ExtractPatterns (named groups of a regular expression),
// ExtractGrokPatterns (grok expressions, grok.h), URL (the parts of a URL under semantic-convention
// keys) and UserAgent (client and operating system, user_agent.h).
//
// Literal patterns are compiled when the statement is parsed; patterns given by expressions go
// through a bounded compile cache of the call site. UserAgent keeps a bounded cache of recent
// results per call site (kUserAgentCacheSize texts of at most kUserAgentCacheMaxText bytes).
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

inline constexpr size_t kUserAgentCacheSize = 1024;
inline constexpr size_t kUserAgentCacheMaxText = 4096;

dyn::FactoryPtr NewExtractPatternsFactory();
dyn::FactoryPtr NewExtractGrokPatternsFactory();
dyn::FactoryPtr NewURLFactory();
dyn::FactoryPtr NewUserAgentFactory();

// ExtractPatterns, ExtractGrokPatterns, URL, UserAgent.
std::vector<dyn::FactoryPtr> ExtractionConverters();

}  // namespace kes::ktl::ktlfuncs
