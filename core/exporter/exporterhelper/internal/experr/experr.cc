/*
 * Builds the shutdown mark and finds it again by type, however deeply other errors wrap it.
 */
#include "core/exporter/exporterhelper/internal/experr/experr.h"

namespace kes::exporterhelper::experr {

Error NewShutdownErr(const Error& err) { return MakeError<ShutdownError>(err); }

bool IsShutdownErr(const Error& err) { return errors::As<ShutdownError>(err) != nullptr; }

}  // namespace kes::exporterhelper::experr
