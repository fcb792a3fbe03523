// The network address of the client that sent the data being processed.
#pragma once

#include <string>

#include "core/client/client.h"

namespace kes::clientutil {

// The client's IP as text (no port; IPv6 compressed) for IP, TCP and UDP addresses. For another
// kind the text form up to its last ":" when that is an IP address (given again in its canonical
// form), otherwise the whole text form. No address gives the empty text.
std::string Address(const client::Info& info);

}  // namespace kes::clientutil
