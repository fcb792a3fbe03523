// The contracts every operator of the log pipeline implements (Operator) and every operator's
// configuration implements (Builder).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collection/pkg/tramlet/entry/entry.h"
#include "collection/pkg/tramlet/operator/persister.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/confmap/conf.h"
#include "core/confmap/decode.h"
#include "core/confmap/encode.h"
#include "core/log/logger.h"

namespace kes::tramlet::operators {

// An operator reads, changes or writes out entries. Entries are handed over by pointer: the callee
// owns them from the call on (and gives them back to the pool, or on to its outputs).
class Operator {
 public:
  virtual ~Operator() = default;
  virtual bool CanOutput() const = 0;
  virtual bool CanProcess() const = 0;
  virtual std::vector<std::string> GetOutputIDs() const = 0;
  virtual std::string ID() const = 0;
  virtual const log::Logger& Logger() const = 0;
  // The resolved outputs; owned by the pipeline that owns this operator.
  virtual std::vector<Operator*> Outputs() const = 0;
  virtual Error Process(const Context& ctx, entry::Entry* e) = 0;
  virtual Error ProcessBatch(const Context& ctx, std::vector<entry::Entry*> entries) = 0;
  virtual void SetOutputIDs(std::vector<std::string> ids) = 0;
  // Resolves the output ids against the operators of the pipeline.
  virtual Error SetOutputs(const std::vector<std::shared_ptr<Operator>>& operators) = 0;
  virtual Error Start(std::shared_ptr<Persister> persister) = 0;
  virtual Error Stop() = 0;
  virtual std::string Type() const = 0;
};

// An operator's configuration.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual Result<std::shared_ptr<Operator>> Build(const component::TelemetrySettings& set) const = 0;
  // The configured id, or the type when none is configured.
  virtual std::string ID() const = 0;
  virtual void SetID(std::string id) = 0;
  virtual std::string Type() const = 0;
  // Decodes a configuration tree over this builder's values; keys it does not declare are ignored.
  virtual Error DecodeConf(confmap::Conf& conf) = 0;
  // Writes this builder's keys into a configuration tree (print-config).
  virtual Error EncodeConf(confmap::Conf& conf) const = 0;
  // A copy that shares nothing with this one.
  virtual std::shared_ptr<Builder> Clone() const = 0;
};

// The decoding of a builder whose keys its Visit method lists (Derived::Visit).
template <class Derived, class Base = Builder>
class VisitedBuilder : public Base {
 public:
  using Base::Base;
  Error DecodeConf(confmap::Conf& conf) override {
    return conf.Unmarshal(static_cast<Derived&>(*this), confmap::WithIgnoreUnused());
  }
  Error EncodeConf(confmap::Conf& conf) const override { return conf.Marshal(static_cast<const Derived&>(*this)); }
  std::shared_ptr<Builder> Clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
};

}  // namespace kes::tramlet::operators
