// The file store of the Jaeger remote-sampling extension: the strategies document read at
// creation from a file or an HTTP(S) URL, optionally read again at a fixed interval, and answered
// from memory.
//
// Threads: at most one reload thread, started by NewFileSource when a document was found and the
// interval is above 0, joined by Close. Answers read the current strategies, which each load
// replaces whole; requests never wait for a load.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "collection/extension/jaegerremotesampling/internal/source/filesource/strategies.h"
#include "collection/extension/jaegerremotesampling/internal/source/source.h"
#include "collection/internal/snapshot/snapshot.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/log/logger.h"

namespace kes::jaegerremotesampling::filesource {

struct Options {
  // A file path, or a URL with a scheme and a host (downloaded).
  std::string StrategiesFile;
  // Above 0: the document is read again at this interval.
  std::chrono::nanoseconds ReloadInterval{0};
  // Whether services inherit the default's per-operation strategies in every case (see
  // BuildStrategies); fixed by the first load for every reload.
  bool IncludeDefaultOpStrategies = false;
};

// One read of the document: its text, or unavailable (the URL answered 503).
struct LoadedDocument {
  std::string text;
  bool unavailable = false;
};

class FileSource final : public source::Source {
 public:
  ~FileSource() override;

  // The service's answer, or the default answer (with a debug entry "sampling strategy not found,
  // using default"); never an error.
  Result<source::StrategyPtr> GetSamplingStrategy(const Context& ctx, std::string_view service_name) const override;
  // Stops the reload thread and waits for it; always succeeds.
  Error Close() override;

 private:
  friend Result<std::unique_ptr<FileSource>> NewFileSource(const Options& options, log::Logger logger,
                                                           std::shared_ptr<const Clock> clock);
  FileSource(const Options& options, log::Logger logger, std::shared_ptr<const Clock> clock);

  void AutoUpdateStrategies(std::stop_token stop);
  void ReloadSamplingStrategy(std::string& last_text);

  const Options options_;
  const log::Logger logger_;
  const std::shared_ptr<const Clock> clock_;
  std::function<Result<LoadedDocument>()> loader_;
  // Cancelled by Close, so that a download in flight ends at once.
  Context ctx_;
  CancelFunc cancel_;
  snapshot::Snapshot<StoredStrategies> strategies_;
  std::jthread reload_;
};

// Builds the store and loads the document (a missing StrategiesFile keeps the defaults: info "No
// sampling strategies source provided, using defaults"). Fails with "failed to read strategies
// file <path>: <cause>", "failed to download sampling strategies: <cause>", "receiving <status
// line> while downloading strategies file: <body>" or "failed to unmarshal strategies: <cause>".
// A "null" document or a 503 answer keeps the defaults for the store's whole life (info "No
// sampling strategies found or URL is unavailable, using defaults"; no reload thread). Documents
// are read up to 16 MiB.
//
// Reloads: a failed read ("failed to re-load sampling strategies") or decode ("failed to update
// sampling strategies") is logged and the strategies stay; so does a 503 answer; an unchanged
// text changes nothing; a new one is built in the first load's merging form and published (info
// "Updated sampling strategies:" followed by the text).
Result<std::unique_ptr<FileSource>> NewFileSource(const Options& options, log::Logger logger,
                                                  std::shared_ptr<const Clock> clock = SystemClock());

}  // namespace kes::jaegerremotesampling::filesource
