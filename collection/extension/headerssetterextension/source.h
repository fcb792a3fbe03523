// Where a header's value comes from: a fixed text, a watched file, the client metadata of the
// request, or an attribute of the authentication data a server authenticator attached to it.
#pragma once

#include <memory>
#include <string>

#include "collection/extension/internal/credentialsfile/credentialsfile.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace kes::headerssetterextension::source {

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::string> Get(const kes::Context& ctx) const = 0;
};

std::unique_ptr<Source> NewStaticSource(std::string value);
// The file's current trimmed content (empty before its owner started).
std::unique_ptr<Source> NewFileSource(std::shared_ptr<credentialsfile::ValueResolver> resolver);
// The one value stored under key in the request's client metadata; none gives default_value;
// several fail with "%d source keys found in the context, can't determine which one to use".
std::unique_ptr<Source> NewContextSource(std::string key, std::string default_value);
// The attribute key of the request's authentication data: a text as it is, other values as
// compact JSON; absent (or no authentication data) gives default_value.
std::unique_ptr<Source> NewAttributeSource(std::string key, std::string default_value);

}  // namespace kes::headerssetterextension::source
