// The provider and converter contracts of the resolver, and Retrieved, the value a provider
// returns for one URI.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/confmap/conf.h"
#include "core/confmap/value.h"
#include "core/log/logger.h"

namespace kes::confmap {

// What providers and converters are made with: the logger (a no-op logger by default).
struct ProviderSettings {
  log::Logger Logger;
};
struct ConverterSettings {
  log::Logger Logger;
};

// What a provider reports when a source changes: an empty err means "changed".
struct ChangeEvent {
  Error err;
};
using WatcherFunc = std::function<void(const ChangeEvent&)>;

// Runs when the resolver no longer needs a retrieved value.
using CloseFunc = std::function<Error(const Context&)>;

struct RetrievedSettings {
  Error error_hint;
  CloseFunc close_func;
  std::string string_representation;
  bool is_set_string = false;
};

struct RetrievedOption {
  std::function<void(RetrievedSettings&)> fn;
  void apply(RetrievedSettings& s) const { fn(s); }
};
RetrievedOption WithRetrievedClose(CloseFunc f);
RetrievedOption WithStringRepresentation(std::string s);
RetrievedOption WithErrorHint(Error e);

// The result of one retrieval.
class Retrieved {
 public:
  // The value as a tree: null gives an empty tree, a map its tree, anything else an error.
  Result<Conf> AsConf() const;
  // The value as it was retrieved.
  const Value& AsRaw() const { return raw_; }
  // The value's text form: the string representation when one was given, the value when it is
  // text, an error otherwise.
  Result<std::string> AsString() const;
  // Runs the close function, if any.
  Error Close(const Context& ctx) const;
  const CloseFunc& close_func() const { return s_.close_func; }

 private:
  friend Result<Retrieved> NewRetrieved(Value raw, std::span<const RetrievedOption> opts);
  Value raw_;
  RetrievedSettings s_;
};

// Builds a Retrieved from a value; only null, text, booleans, integers, floating-point numbers,
// lists and maps are accepted at the top.
Result<Retrieved> NewRetrieved(Value raw, std::span<const RetrievedOption> opts = {});
// Builds a Retrieved from YAML bytes (one document): text that is not valid YAML is kept as text
// with an error hint; a document that is a single text scalar keeps the raw bytes (quotes and
// comments included); every value's string representation is the raw bytes.
Result<Retrieved> NewRetrievedFromYAML(std::string_view bytes, std::span<const RetrievedOption> opts = {});

class Provider {
 public:
  virtual ~Provider() = default;
  // Retrieves the value behind uri ("scheme:opaque value").
  virtual Result<Retrieved> Retrieve(const Context& ctx, std::string_view uri, const WatcherFunc& watcher) = 0;
  virtual std::string Scheme() const = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

class Converter {
 public:
  virtual ~Converter() = default;
  virtual Error Convert(const Context& ctx, Conf& conf) = 0;
};

// Makes providers (or converters) from their settings.
template <class Module, class Settings>
class ModuleFactory {
 public:
  using CreateFunc = std::function<std::unique_ptr<Module>(const Settings&)>;
  explicit ModuleFactory(CreateFunc create) : create_(std::move(create)) {}
  std::unique_ptr<Module> Create(const Settings& settings) const { return create_(settings); }

 private:
  CreateFunc create_;
};
using ProviderFactory = ModuleFactory<Provider, ProviderSettings>;
using ConverterFactory = ModuleFactory<Converter, ConverterSettings>;

inline ProviderFactory NewProviderFactory(ProviderFactory::CreateFunc f) { return ProviderFactory(std::move(f)); }
inline ConverterFactory NewConverterFactory(ConverterFactory::CreateFunc f) { return ConverterFactory(std::move(f)); }

// The error every provider returns for a URI of another scheme:
// "\"<uri>\" uri is not supported by \"<scheme>\" provider".
Error UnsupportedURIError(std::string_view uri, std::string_view scheme);

}  // namespace kes::confmap
