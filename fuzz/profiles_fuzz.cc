// Decodes arbitrary bytes as a profiles export request, merges it into a copy of itself and
// encodes the result: indices from outside are never trusted, so nothing here may crash.
#include <cstdlib>
#include <string>

#include "core/pdata/pprofile/profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::pprofile;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ProtoMarshaler pm;
  auto pd = ProtoUnmarshaler().UnmarshalProfiles(in);
  if (!pd.ok()) {
    (void)JSONUnmarshaler().UnmarshalProfiles(in);
    return 0;
  }
  auto bytes = pm.MarshalProfiles(*pd);
  if (bytes.ok() && static_cast<int64_t>(bytes->size()) != pm.ProfilesSize(*pd)) std::abort();
  Profiles dest = NewProfiles();
  pd->CopyTo(dest);
  (void)pd->MergeTo(dest);
  (void)pm.MarshalProfiles(dest);
  (void)JSONMarshaler().MarshalProfiles(dest);
  return 0;
}
