#include "core/confmap/provider/httpsprovider/provider.h"

#include "core/confmap/provider/internal/configurablehttpprovider/provider.h"

namespace kes::httpsprovider {

confmap::ProviderFactory NewFactory() {
  return confmap::NewProviderFactory([](const confmap::ProviderSettings& s) {
    return configurablehttpprovider::New(configurablehttpprovider::SchemeType::kHTTPS, s);
  });
}

}  // namespace kes::httpsprovider
