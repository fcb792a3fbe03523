// The resolver: turns an ordered list of configuration source URIs into one configuration tree.
// Each source is retrieved through the provider of its scheme, the trees are merged in order
// (later sources win), references ${scheme:value} / ${NAME} in values are expanded, "$$" becomes
// "$", and the registered converters run on the result.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/confmap/conf.h"
#include "core/confmap/provider.h"

namespace kes::confmap {

struct ResolverSettings {
  std::vector<std::string> URIs;
  std::vector<ProviderFactory> ProviderFactories;
  std::string DefaultScheme;
  confmap::ProviderSettings ProviderSettings;
  std::vector<ConverterFactory> ConverterFactories;
  confmap::ConverterSettings ConverterSettings;
};

// A channel of change notifications with room for one pending element.
class ChangeChannel {
 public:
  // Waits while an element is pending; does nothing once closed.
  void Send(Error err);
  // Waits for an element; false once the channel is closed and empty.
  bool Receive(Error* out);
  // As Receive, giving up at the deadline (false).
  bool ReceiveUntil(Error* out, std::chrono::steady_clock::time_point deadline);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> pending_;
  bool closed_ = false;
};

// The largest text, in bytes, that reference expansion may make of one configuration value.
inline constexpr size_t kMaxExpandedValueBytes = 1 << 20;

class Resolver {
 public:
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Retrieves, merges and expands every source. May be called again (reload); each call starts
  // from the sources again and first closes what the previous call retrieved.
  Result<Conf> Resolve(const Context& ctx);
  // The change notifications of the providers; closed by Shutdown.
  ChangeChannel& Watch() { return watcher_; }
  // The merged, not yet expanded tree of the last Resolve that got past merging.
  std::optional<Conf> UnexpandedConf() const;
  // Closes what was retrieved, shuts every provider down and closes the watch channel.
  Error Shutdown(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Resolver>> NewResolver(const ResolverSettings& settings);
  struct Location {
    std::string scheme;
    std::string opaque;
    std::string AsString() const { return scheme + ":" + opaque; }
  };
  struct Expansion;

  Resolver() = default;
  static Result<Location> NewLocation(std::string_view uri);
  Result<Retrieved> RetrieveValue(const Context& ctx, const Location& loc);
  Error CloseIfNeeded(const Context& ctx);
  void OnChange(const ChangeEvent& e) { watcher_.Send(e.err); }

  // Reference expansion (one run at a time; see resolver.cc).
  Result<Value> ExpandValueRecursively(const Context& ctx, const Value& v);
  Error ExpandValue(const Context& ctx, const Value& v, Value* out, bool* changed);
  Error FindAndExpandURI(const Context& ctx, const std::string& s, Value* out, bool* changed);
  std::optional<std::pair<size_t, size_t>> FindURI(std::string_view s) const;
  Result<Retrieved> ExpandURI(const Context& ctx, std::string_view ref);

  std::vector<Location> uris_;
  std::map<std::string, std::unique_ptr<Provider>, std::less<>> providers_;
  std::string default_scheme_;
  std::vector<std::unique_ptr<Converter>> converters_;
  std::vector<CloseFunc> closers_;
  ChangeChannel watcher_;
  std::optional<Value> unexpanded_;
};

Result<std::unique_ptr<Resolver>> NewResolver(const ResolverSettings& settings);

// Un-escapes "$$" to "$" in every text of v (scanning from the left without overlap).
Value EscapeDollarSigns(const Value& v);

}  // namespace kes::confmap
