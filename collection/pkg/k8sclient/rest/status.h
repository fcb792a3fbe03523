// API errors: a response whose status is not 2xx becomes a StatusError carrying the code, the
// reason and the message of the server's Status object (or of the status line when the body is no
// Status), and the Retry-After delay of 429 and 5xx answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kes::k8sclient {

class StatusError final : public ErrorNode {
 public:
  StatusError(int code, std::string reason, std::string message, std::optional<std::chrono::seconds> retry_after)
      : code_(code), reason_(std::move(reason)), message_(std::move(message)), retry_after_(retry_after) {}
  std::string Message() const override { return message_; }
  int code() const { return code_; }
  // "NotFound", "Conflict", "Expired", "Gone", "TooManyRequests", ... (may be empty).
  const std::string& reason() const { return reason_; }
  const std::optional<std::chrono::seconds>& retry_after() const { return retry_after_; }

 private:
  int code_;
  std::string reason_;
  std::string message_;
  std::optional<std::chrono::seconds> retry_after_;
};

// The error of a non-2xx response. retry_after: the Retry-After header's text (seconds), may be empty.
Error NewStatusError(int code, std::string_view body, std::string_view retry_after);
// The error of a watch event of type ERROR (its object is a Status).
Error StatusErrorFromObject(std::string_view status_json);

// The HTTP code of a StatusError in err's chain, 0 when there is none.
int StatusCode(const Error& err);
bool IsNotFound(const Error& err);
bool IsConflict(const Error& err);
// 410 Gone (a watch or list from a resourceVersion older than the server keeps, or an expired
// continue token): the caller relists.
bool IsGone(const Error& err);
bool IsTooManyRequests(const Error& err);
// The server's Retry-After delay, when it gave one.
std::optional<std::chrono::seconds> RetryAfter(const Error& err);

}  // namespace kes::k8sclient
