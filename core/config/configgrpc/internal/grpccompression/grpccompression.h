// Message compression of the gRPC transport. The gRPC library compresses messages with "gzip"
// (and "deflate") only and takes no codecs of ours, so the compression types that HTTP offers
// beyond those cannot be used on gRPC: "snappy" and "zstd" on a gRPC client are refused when the
// configuration is validated, naming the transport. (The other HTTP-only types fail when the
// client is built, with "unsupported compression type \"<type>\"".)
#pragma once

#include "core/base/error.h"
#include "core/config/configcompression/compression.h"

namespace kes::configgrpc::grpccompression {

// The validation step of a gRPC client's compression: "snappy" and "zstd" fail with
// "compression type \"<type>\" is not supported by the gRPC transport: use \"gzip\" or no compression";
// every other type passes.
Error ValidateCompression(const configcompression::Type& type);

}  // namespace kes::configgrpc::grpccompression
