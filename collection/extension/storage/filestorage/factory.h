// The factory of the file storage extension (type "file_storage", beta).
#pragma once

#include <memory>

#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::filestorage {

std::shared_ptr<extension::Factory> NewFactory();

component::ConfigPtr CreateDefaultConfig();

}  // namespace kes::filestorage
