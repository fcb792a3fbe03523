// Everything a configuration type needs: the tree, decoding, encoding, validation and the
// type-erased component configuration.
#pragma once

#include "core/confmap/conf.h"
#include "core/confmap/config_interface.h"
#include "core/confmap/decode.h"
#include "core/confmap/encode.h"
#include "core/confmap/traits.h"
#include "core/confmap/validate.h"
#include "core/confmap/value.h"
#include "core/confmap/yaml.h"
