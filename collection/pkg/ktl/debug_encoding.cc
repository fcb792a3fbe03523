/*
 * Renders a transform context into a log entry, printing "<deleted>" where a view's data is gone
 * instead of reading it. TransformContextMarshaller puts a TransformContextEncoder between the
 * context and the real encoder. That encoder passes scalars through, replaces gone objects and
 * arrays, and wraps the others so that their children meet the same check at the next level. A
 * rendering error becomes a field of the entry, not a failure of the logging call.
 */
#include "collection/pkg/ktl/debug_encoding.h"

namespace kes::ktl {

namespace {

constexpr std::string_view kDeleted = "<deleted>";

bool IsInvalidPData(const void* marshaler, const PDataView* view) {
  if (marshaler == nullptr) return true;
  // A null view means the marshaler is not a PDataView at all; it cannot be gone, so it is written
  // normally.
  return view != nullptr && view->IsGone();
}

class DeletedObject final : public log::ObjectMarshaler {
 public:
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    // An object needs a key, so a gone one renders as {"<deleted>": "<deleted>"}; a gone array
    // becomes a list with that one string.
    enc.AddString(kDeleted, kDeleted);
    return Error();
  }
};
class DeletedArray final : public log::ArrayMarshaler {
 public:
  Error MarshalLogArray(log::ArrayEncoder& enc) const override {
    enc.AppendString(kDeleted);
    return Error();
  }
};

// Forwards to the innermost encoders, writing gone views as "<deleted>" at every depth.
class TransformContextEncoder final : public log::ObjectEncoder, public log::ArrayEncoder {
 public:
  // The Add methods use `obj` and the Append methods use `arr`, without a null check. At the top
  // `arr` is null, which holds as long as Append is called only from inside an array, where
  // ArrayWrapper supplies it.
  TransformContextEncoder(log::ObjectEncoder* obj, log::ArrayEncoder* arr) : obj_(obj), arr_(arr) {}

  void AddBool(std::string_view k, bool v) override { obj_->AddBool(k, v); }
  void AddInt64(std::string_view k, int64_t v) override { obj_->AddInt64(k, v); }
  void AddUint64(std::string_view k, uint64_t v) override { obj_->AddUint64(k, v); }
  void AddFloat64(std::string_view k, double v) override { obj_->AddFloat64(k, v); }
  void AddString(std::string_view k, std::string_view v) override { obj_->AddString(k, v); }
  void AddByteString(std::string_view k, std::string_view v) override { obj_->AddByteString(k, v); }
  void AddDuration(std::string_view k, std::chrono::nanoseconds v) override { obj_->AddDuration(k, v); }
  void AddValue(std::string_view k, const log::Value& v) override {
    // A null value is written as the marker too, so it looks the same as a gone view in the
    // output.
    if (v.IsNull()) {
      obj_->AddString(k, kDeleted);
      return;
    }
    obj_->AddValue(k, v);
  }
  Error AddArray(std::string_view k, const log::ArrayMarshaler& v) override {
    // The cast finds out at run time whether the marshaler is also a pdata view. The check has to
    // come before the marshaler runs, since running it would read the data.
    if (IsInvalidPData(&v, dynamic_cast<const PDataView*>(&v))) return obj_->AddArray(k, DeletedArray());
    // The wrapper is a temporary holding a reference to `v`, so the encoder must marshal it before
    // this call returns.
    return obj_->AddArray(k, ArrayWrapper(v, obj_));
  }
  Error AddObject(std::string_view k, const log::ObjectMarshaler& v) override {
    if (IsInvalidPData(&v, dynamic_cast<const PDataView*>(&v))) return obj_->AddObject(k, DeletedObject());
    return obj_->AddObject(k, ObjectWrapper(v, arr_));
  }

  void AppendBool(bool v) override { arr_->AppendBool(v); }
  void AppendInt64(int64_t v) override { arr_->AppendInt64(v); }
  void AppendUint64(uint64_t v) override { arr_->AppendUint64(v); }
  void AppendFloat64(double v) override { arr_->AppendFloat64(v); }
  void AppendString(std::string_view v) override { arr_->AppendString(v); }
  void AppendByteString(std::string_view v) override { arr_->AppendByteString(v); }
  void AppendValue(const log::Value& v) override {
    if (v.IsNull()) {
      arr_->AppendString(kDeleted);
      return;
    }
    arr_->AppendValue(v);
  }
  Error AppendObject(const log::ObjectMarshaler& v) override {
    if (IsInvalidPData(&v, dynamic_cast<const PDataView*>(&v))) return arr_->AppendObject(DeletedObject());
    return arr_->AppendObject(ObjectWrapper(v, arr_));
  }
  Error AppendArray(const log::ArrayMarshaler& v) override {
    if (IsInvalidPData(&v, dynamic_cast<const PDataView*>(&v))) return arr_->AppendArray(DeletedArray());
    return arr_->AppendArray(ArrayWrapper(v, obj_));
  }

 private:
  class ObjectWrapper final : public log::ObjectMarshaler {
   public:
    ObjectWrapper(const log::ObjectMarshaler& inner, log::ArrayEncoder* arr) : inner_(inner), arr_(arr) {}
    Error MarshalLogObject(log::ObjectEncoder& enc) const override {
      // Each nesting level gets its own encoder. For a span with events: AddObject wraps the span,
      // its AddArray wraps the list, and AppendObject wraps each event, so a gone event is caught
      // two levels down.
      TransformContextEncoder w(&enc, arr_);
      return inner_.MarshalLogObject(w);
    }

   private:
    const log::ObjectMarshaler& inner_;
    log::ArrayEncoder* arr_;
  };
  class ArrayWrapper final : public log::ArrayMarshaler {
   public:
    ArrayWrapper(const log::ArrayMarshaler& inner, log::ObjectEncoder* obj) : inner_(inner), obj_(obj) {}
    Error MarshalLogArray(log::ArrayEncoder& enc) const override {
      // Here the array encoder is the new one and the enclosing object encoder is carried along,
      // the mirror image of ObjectWrapper.
      TransformContextEncoder w(obj_, &enc);
      return inner_.MarshalLogArray(w);
    }

   private:
    const log::ArrayMarshaler& inner_;
    log::ObjectEncoder* obj_;
  };

  log::ObjectEncoder* obj_;
  log::ArrayEncoder* arr_;
};

class TransformContextMarshaller final : public log::ObjectMarshaler {
 public:
  explicit TransformContextMarshaller(std::shared_ptr<const log::ObjectMarshaler> tctx) : tctx_(std::move(tctx)) {}
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    TransformContextEncoder w(&enc, nullptr);
    // A null context goes straight to `enc` as the deleted object, because there is nothing to
    // wrap.
    Error err = tctx_ ? w.AddObject("TransformContext", *tctx_) : enc.AddObject("TransformContext", DeletedObject());
    // What was written before the error stays in the entry, and the message is added beside it;
    // the caller gets success either way.
    if (err) enc.AddString("TransformContextError", err.Message());
    return Error();
  }

 private:
  std::shared_ptr<const log::ObjectMarshaler> tctx_;
};

}  // namespace

std::shared_ptr<const log::ObjectMarshaler> NewTransformContextMarshaller(
    std::shared_ptr<const log::ObjectMarshaler> tctx) {
  // The marshaller shares ownership of the context, so the object stays alive until the entry is
  // written, though the telemetry it views may not.
  return std::make_shared<const TransformContextMarshaller>(std::move(tctx));
}

}  // namespace kes::ktl
