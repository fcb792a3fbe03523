/*
 * Reads single text entries of the metadata service, one GET per entry. GetEntry returns text and
 * error side by side instead of a Result, and the other two functions build on it, looking at the
 * error before they use the text.
 */
#include "collection/internal/metadataproviders/hetzner/metadata.h"

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"
#include "core/base/text.h"

namespace kes::metadataproviders::hetzner {

namespace {

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Entry GetEntry(const confighttp::Client& client, const Context& ctx, std::string_view base, std::string_view entry) {
  auto res = metadatahttp::Do(client, ctx, {.url = std::string(base) + "/" + std::string(entry)});
  if (!res.ok()) return Entry{"", res.error()};
  // The body is stored before the status is checked, so a 404 with the body "gone\n" gives the
  // text "gone" together with an error.
  Entry out{Trim(res->body), Error()};
  if (res->status_code < 200 || res->status_code > 299) {
    out.err = Errorf("metadata entry {}: unexpected status {}", entry, res->status);
  }
  return out;
}

bool IsHetznerCloudServer(const confighttp::Client& client, const Context& ctx, std::string_view base) {
  Entry e = GetEntry(client, ctx, base, "hostname");
  // Text alone proves nothing, since a refused answer may carry a body as well; both conditions
  // are needed.
  return !e.err && !e.text.empty();
}

Result<int64_t> InstanceID(const confighttp::Client& client, const Context& ctx, std::string_view base) {
  Entry e = GetEntry(client, ctx, base, "instance-id");
  if (e.err) return e.err;
  auto id = text::ParseInt<int64_t>(e.text, 10);
  if (!id.ok()) return Wrap(id.error(), "instance-id");
  return *id;
}

}  // namespace kes::metadataproviders::hetzner
