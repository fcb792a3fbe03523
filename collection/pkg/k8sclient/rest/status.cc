/*
 * Builds a StatusError from an HTTP code, a response body and a Retry-After text, and answers
 * questions about such errors. NewStatusError prefers what a Status body says and falls back to
 * the code and the raw body. The predicates look the StatusError up through errors::As, so they
 * return false for errors that hold none.
 */
#include "collection/pkg/k8sclient/rest/status.h"

#include <nlohmann/json.hpp>

#include "core/base/text.h"

namespace kes::k8sclient {

namespace {

std::string DefaultReason(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

}  // namespace

Error NewStatusError(int code, std::string_view body, std::string_view retry_after) {
  std::optional<std::chrono::seconds> delay;
  // A header that is not a non-negative integer, such as an HTTP date, leaves delay unset, so the
  // body's retryAfterSeconds may fill it.
  if (auto s = text::ParseInt<int64_t>(retry_after, 10); s.ok() && *s >= 0) delay = std::chrono::seconds(*s);
  std::string reason, message;
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object() && j.value("kind", "") == "Status") {
      // value() throws when a field has another type than string. The handler below swallows that
      // and keeps whatever was read before it.
      reason = j.value("reason", "");
      message = j.value("message", "");
      if (j.contains("code") && j["code"].is_number_integer()) code = j["code"].get<int>();
      if (!delay && j.contains("details") && j["details"].is_object()) {
        if (auto it = j["details"].find("retryAfterSeconds"); it != j["details"].end() && it->is_number_integer()) {
          delay = std::chrono::seconds(it->get<int64_t>());
        }
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  // Runs after the body was read, so the default follows the body's code when it replaced the
  // caller's.
  if (reason.empty()) reason = DefaultReason(code);
  if (message.empty()) {
    std::string_view b = body.substr(0, 256);
    message = fmt::format("the server responded with the status code {}{}{}", code, b.empty() ? "" : ": ",
                          text::Quote(b));
  }
  return MakeError<StatusError>(code, std::move(reason), std::move(message), delay);
}

// 500 stands only when the object carries no integer code of its own.
Error StatusErrorFromObject(std::string_view status_json) { return NewStatusError(500, status_json, ""); }

int StatusCode(const Error& err) {
  const StatusError* s = errors::As<StatusError>(err);
  return s == nullptr ? 0 : s->code();
}
bool IsNotFound(const Error& err) { return StatusCode(err) == 404; }
bool IsConflict(const Error& err) { return StatusCode(err) == 409; }
bool IsGone(const Error& err) {
  const StatusError* s = errors::As<StatusError>(err);
  // The reason is checked too, so an expired token is recognised even under another code.
  return s != nullptr && (s->code() == 410 || s->reason() == "Expired" || s->reason() == "Gone");
}
bool IsTooManyRequests(const Error& err) { return StatusCode(err) == 429; }
std::optional<std::chrono::seconds> RetryAfter(const Error& err) {
  const StatusError* s = errors::As<StatusError>(err);
  if (s == nullptr) return std::nullopt;
  return s->retry_after();
}

}  // namespace kes::k8sclient
