// ParseCLF and ParseELF, converters of the log context for web-server access logs: one line of the
// Common Log Format (or its combined variant with referer and user agent) into a map of its fields,
// and a whole Extended Log Format document into its directives and one map per data line.
#pragma once

#include <string_view>

#include "collection/pkg/ktl/functions.h"
#include "core/base/result.h"
#include "core/log/logger.h"

namespace kes::transformprocessor::logparsingfuncs {

ktl::dyn::FactoryPtr NewParseCLFFactory();
ktl::dyn::FactoryPtr NewParseELFFactory();

// The line formats ParseCLF reads.
enum class CLFFormat { kCommon, kCombined };

// The converters' bodies: the result map as a new value the caller owns, or an error and nothing.
// ParseELFText warns through logger about data lines whose value count differs from the fields'.
Result<ktl::dyn::Value> ParseCLFText(std::string_view text, CLFFormat format);
Result<ktl::dyn::Value> ParseELFText(std::string_view text, const log::Logger& logger);

}  // namespace kes::transformprocessor::logparsingfuncs
