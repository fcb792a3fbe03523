// The error of a path that no context understands.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace kes::ctxerror {

// "segment \"<segment>\" from path \"<path>\" is not a valid path nor a valid KTL keyword for the
// <context> context - review <reference> to see all valid paths".
Error New(std::string_view segment, std::string_view full_path, std::string_view context_name,
          std::string_view path_reference);

}  // namespace kes::ctxerror
