// The transform context in debug log entries, with telemetry items that a statement removed
// written as "<deleted>" instead of being read.
#pragma once

#include <memory>

#include "core/log/field.h"

namespace kes::ktl {

// What a data-model view answers when it is written into a debug entry: whether the stored item
// it refers to is gone. Views that the contexts hand to the logger implement it beside
// log::ObjectMarshaler or log::ArrayMarshaler.
class PDataView {
 public:
  virtual ~PDataView() = default;
  virtual bool IsGone() const = 0;
};

// Writes tctx under "TransformContext" at the top level of an entry (use with log::Inline); every
// nested object or list that is a gone view, at any depth, is written as "<deleted>". A null tctx
// counts as gone.
std::shared_ptr<const log::ObjectMarshaler> NewTransformContextMarshaller(
    std::shared_ptr<const log::ObjectMarshaler> tctx);

}  // namespace kes::ktl
