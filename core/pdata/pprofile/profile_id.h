// ProfileID: the 16-byte identifier of a profile, held by value; all zero means "no identifier".
//   IsEmpty()  true when every byte is zero;
//   String()   the empty text for an empty identifier, otherwise 32 lower-case hex digits.
// Build one from bytes with aggregate initialisation: ProfileID{{0x01, 0x02, ...}}.
#pragma once

#include "core/pdata/internal/ids.h"

namespace kes::pprofile {

using ProfileID = pdata::internal::ProfileID;

}  // namespace kes::pprofile
