// The resource attributes of the Heroku detector, all on by default, and their builder.
// heroku.dyno.id is accepted as a setting; no detection writes it.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

namespace kes::resourcedetectionprocessor::internal::heroku::metadata {

#define KES_HEROKU_ATTRIBUTES(X)                                                 \
  X(CloudProvider, "cloud.provider", true, Str)                                 \
  X(HerokuAppID, "heroku.app.id", true, Str)                                    \
  X(HerokuDynoID, "heroku.dyno.id", true, Str)                                  \
  X(HerokuReleaseCommit, "heroku.release.commit", true, Str)                    \
  X(HerokuReleaseCreationTimestamp, "heroku.release.creation_timestamp", true, Str) \
  X(ServiceInstanceID, "service.instance.id", true, Str)                        \
  X(ServiceName, "service.name", true, Str)                                     \
  X(ServiceVersion, "service.version", true, Str)
KES_RESOURCE_ATTRIBUTES(KES_HEROKU_ATTRIBUTES)
#undef KES_HEROKU_ATTRIBUTES

}  // namespace kes::resourcedetectionprocessor::internal::heroku::metadata
