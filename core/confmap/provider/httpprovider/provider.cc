#include "core/confmap/provider/httpprovider/provider.h"

#include "core/confmap/provider/internal/configurablehttpprovider/provider.h"

namespace kes::httpprovider {

confmap::ProviderFactory NewFactory() {
  return confmap::NewProviderFactory([](const confmap::ProviderSettings& s) {
    return configurablehttpprovider::New(configurablehttpprovider::SchemeType::kHTTP, s);
  });
}

}  // namespace kes::httpprovider
