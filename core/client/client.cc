/*
 * Keeps a client's Info in a Context under a key private to this file and hands out copies of it.
 */
#include "core/client/client.h"

namespace kes::client {
namespace {

const ContextKey<Info> kCtxKey;

}  // namespace

Context NewContext(const Context& ctx, Info info) { return ctx.WithValue(kCtxKey, std::move(info)); }

Info FromContext(const Context& ctx) {
  if (const Info* info = ctx.Value(kCtxKey)) return *info;
  return Info();
}

}  // namespace kes::client
