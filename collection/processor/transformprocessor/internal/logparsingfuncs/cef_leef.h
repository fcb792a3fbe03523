// ParseCEF and ParseLEEF, converters of the log context: one text in the Common Event Format or
// the Log Event Extended Format (1.0 and 2.0) into a new map of its header fields and its
// key-value pairs. Both read the text in one pass, without regular expressions.
#pragma once

#include <string_view>

#include "collection/pkg/ktl/functions.h"
#include "core/base/result.h"

namespace kes::transformprocessor::logparsingfuncs {

ktl::dyn::FactoryPtr NewParseCEFFactory();
ktl::dyn::FactoryPtr NewParseLEEFFactory();

// The converters' bodies: the result map of one message as a new value the caller owns, or an
// error and nothing.
Result<ktl::dyn::Value> ParseCEFText(std::string_view text);
Result<ktl::dyn::Value> ParseLEEFText(std::string_view text);

}  // namespace kes::transformprocessor::logparsingfuncs
