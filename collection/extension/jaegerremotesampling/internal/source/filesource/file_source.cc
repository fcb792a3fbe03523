/*
 * Serves sampling strategies from one document, read from a local file or fetched from a URL.
 * NewFileSource chooses the loader, loads and decodes once, and, when the reload interval is
 * positive, starts a thread that repeats this. Lookups take the current set from strategies_,
 * while the reload thread builds a whole new set and stores it in one step. Errors in the first
 * load fail the creation; later ones are logged and the current set stays. Close cancels the
 * context that downloads run under and joins the thread.
 */
#include "collection/extension/jaegerremotesampling/internal/source/filesource/file_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/config/confighttp/client.h"
#include "core/config/confighttp/header.h"

namespace kes::jaegerremotesampling::filesource {

namespace {

constexpr std::chrono::seconds kDownloadTimeout{1};
// Stands in for the body of a 503 answer, so that the first load takes the same path as a document
// without a value and falls back to the defaults.
constexpr std::string_view kNullDocument = "null";
constexpr std::string_view kDeprecatedFormWarning =
    "Default operations level strategies will not be included for Ratelimiting service strategies.This behavior will "
    "be changed in future releases. Cf. https://github.com/kescol/kescol/issues/jaegerremotesampling-default-ops";

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A URL with a scheme and a host ("http://host/path"); anything else is a file path.
bool IsURL(std::string_view s) {
  // "/etc/s.json" has no colon and is a path; "C:/s.json" has a scheme but no "//" after it, so it
  // is a path too.
  const size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return false;
  }
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty();
}

// The whole file at the cleaned path, up to kMaxDocumentBytes.
Result<LoadedDocument> ReadStrategiesFile(const std::string& path, const log::Logger& logger) {
  logger.Info("Loading sampling strategies", log::String("filename", path));
  // The cleaning is purely textual: "conf/../s.json" becomes "s.json" without a look at the disk
  // or at symbolic links.
  const std::string clean = std::filesystem::path(path).lexically_normal().string();
  auto fail = [&path](const std::string& cause) { return NewError("failed to read strategies file " + path + ": " + cause); };
  const int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + clean + ": " + std::strerror(errno));
  LoadedDocument doc;
  char buf[64 << 10];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail("read " + clean + ": " + std::strerror(e));
    }
    if (n == 0) break;
    // Checked before the append, so the text never grows past the limit; a file of exactly
    // kMaxDocumentBytes is still accepted.
    if (doc.text.size() + static_cast<size_t>(n) > kMaxDocumentBytes) {
      ::close(fd);
      return fail("file larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
    }
    doc.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return doc;
}

// One GET of the URL within kDownloadTimeout; a 503 answer is "unavailable".
Result<LoadedDocument> DownloadSamplingStrategies(const Context& ctx, const confighttp::Client& client,
                                                  const std::string& url, const log::Logger& logger) {
  logger.Info("Downloading sampling strategies", log::String("url", url));
  // The context is the source's own, so Close can end a download under way; the timeout is set on
  // the client.
  auto res = client.Do(confighttp::ClientRequest{ctx, "GET", url, {}, ""});
  if (!res.ok()) return WithCause("failed to download sampling strategies: " + res.error().Message(), res.error());
  // Not an error: the first load then uses the defaults, and a reload keeps what it has.
  if (res->status_code == 503) return LoadedDocument{std::string(kNullDocument), true};
  // Only 200 counts as success; other answers, even a 204, become an error that carries the body.
  if (res->status_code != 200) {
    return NewError("receiving " + std::to_string(res->status_code) + " " +
                    std::string(confighttp::StatusText(res->status_code)) +
                    " while downloading strategies file: " + res->body);
  }
  return LoadedDocument{std::move(res->body), false};
}

}  // namespace

// The defaults are in place from the start, so lookups have an answer even if no document is ever
// loaded. The context is made here because the download loader copies it later.
FileSource::FileSource(const Options& options, log::Logger logger, std::shared_ptr<const Clock> clock)
    : options_(options),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      strategies_(DefaultStrategies()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

FileSource::~FileSource() { Close().IgnoreError(); }

Result<source::StrategyPtr> FileSource::GetSamplingStrategy(const Context&, std::string_view service_name) const {
  // Loaded once, so the lookup and the fallback see the same set even if a reload stores a new one
  // meanwhile.
  const auto current = strategies_.Load();
  if (auto it = current->service_strategies.find(std::string(service_name)); it != current->service_strategies.end()) {
    return it->second;
  }
  logger_.Debug("sampling strategy not found, using default", log::String("service", std::string(service_name)));
  return current->default_strategy;
}

Error FileSource::Close() {
  // Cancelled before the join, which would otherwise have to wait for a running download to finish
  // or time out.
  cancel_();
  // There is no thread without a source or a positive interval, nor after an earlier Close.
  if (reload_.joinable()) {
    reload_.request_stop();
    reload_.join();
  }
  return Error();
}

void FileSource::AutoUpdateStrategies(std::stop_token stop) {
  // The first tick always rebuilds: the remembered text starts as "null".
  std::string last_text(kNullDocument);
  auto ticker = clock_->NewTicker(options_.ReloadInterval);
  while (ticker->Wait(stop)) ReloadSamplingStrategy(last_text);
}

// Runs on the reload thread alone, which owns last_text, so that string needs no lock. Each early
// return leaves last_text unchanged, so the next tick tries again.
void FileSource::ReloadSamplingStrategy(std::string& last_text) {
  auto loaded = loader_();
  if (!loaded.ok()) {
    logger_.Error("failed to re-load sampling strategies", log::Err(loaded.error()));
    return;
  }
  // A document that is unavailable for a while leaves the strategies as they are.
  if (loaded->unavailable) {
    logger_.Info("Sampling strategies are unavailable, keeping the current ones");
    return;
  }
  // The raw text is compared, so an unchanged document costs no decoding, while a change of white
  // space alone causes a rebuild.
  if (loaded->text == last_text) return;
  auto doc = DecodeStrategies(loaded->text);
  if (!doc.ok()) {
    logger_.Error("failed to update sampling strategies",
                  log::Err(WithCause("failed to unmarshal sampling strategies: " + doc.error().Message(), doc.error())));
    return;
  }
  // A document without a value, such as "null" after a real one, is built as empty Strategies
  // rather than skipped.
  strategies_.Store(BuildStrategies(doc->value_or(Strategies{}), options_.IncludeDefaultOpStrategies, logger_));
  logger_.Info("Updated sampling strategies:" + loaded->text);
  // Moved last, since the log line above still reads the text, and only after the new set is
  // stored.
  last_text = std::move(loaded->text);
}

Result<std::unique_ptr<FileSource>> NewFileSource(const Options& options, log::Logger logger,
                                                  std::shared_ptr<const Clock> clock) {
  std::unique_ptr<FileSource> fs(new FileSource(options, std::move(logger), std::move(clock)));
  // The loaders capture this copy of the logger and not the source itself.
  const log::Logger store_logger = fs->logger_;
  // Without a source there is no loader and no thread, so the defaults stay.
  if (options.StrategiesFile.empty()) {
    store_logger.Info("No sampling strategies source provided, using defaults");
    return fs;
  }
  if (IsURL(options.StrategiesFile)) {
    confighttp::ClientConfig http = confighttp::NewDefaultClientConfig();
    http.Timeout = kDownloadTimeout;
    auto client = http.ToClient(Context::Background(), nullptr, {},
                                {confighttp::WithMaxResponseBodySize(static_cast<int64_t>(kMaxDocumentBytes))});
    if (!client.ok()) return WithCause("cannot construct HTTP request: " + client.error().Message(), client.error());
    // The lambda owns what it needs by value; its copy of the context is still cancelled through
    // the source's cancel_.
    fs->loader_ = [c = std::shared_ptr<const confighttp::Client>(*client), ctx = fs->ctx_,
                   url = options.StrategiesFile, store_logger] {
      return DownloadSamplingStrategies(ctx, *c, url, store_logger);
    };
  } else {
    fs->loader_ = [path = options.StrategiesFile, store_logger] { return ReadStrategiesFile(path, store_logger); };
  }
  auto loaded = fs->loader_();
  // Unlike in a reload, a failure here goes to the caller and no source is created.
  if (!loaded.ok()) return loaded.error();
  auto doc = DecodeStrategies(loaded->text);
  if (!doc.ok()) return WithCause("failed to unmarshal strategies: " + doc.error().Message(), doc.error());
  // Returning here also skips the start of the reload thread, so this source keeps the defaults.
  if (!doc->has_value()) {
    store_logger.Info("No sampling strategies found or URL is unavailable, using defaults");
    return fs;
  }
  // Given once at creation; reloads do not repeat it.
  if (!options.IncludeDefaultOpStrategies) store_logger.Warn(kDeprecatedFormWarning);
  fs->strategies_.Store(BuildStrategies(**doc, options.IncludeDefaultOpStrategies, store_logger));
  if (options.ReloadInterval > std::chrono::nanoseconds::zero()) {
    // Started last, when the loader and the first set are in place. The raw pointer stays valid
    // because moving the unique_ptr does not move the source, and the destructor joins the thread.
    fs->reload_ = std::jthread([raw = fs.get()](std::stop_token stop) { raw->AutoUpdateStrategies(std::move(stop)); });
  }
  return fs;
}

}  // namespace kes::jaegerremotesampling::filesource
