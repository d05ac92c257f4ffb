#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Posts envelopes to one endpoint over HTTP(S) with libcurl, reusing its connection.
// Only the sender thread uses an instance. A transfer ends by itself within the request time-out,
// and sooner once the abort flag it was given becomes true.
class SentryTransport {
 public:
  struct Response {
    long status = 0;
    std::string retryAfter;  // header values, empty when absent
    std::string rateLimits;
  };

  SentryTransport(std::string endpoint, std::string authHeader, std::chrono::milliseconds timeout,
                  const std::atomic<bool>& abort);
  ~SentryTransport();
  SentryTransport(const SentryTransport&) = delete;
  SentryTransport& operator=(const SentryTransport&) = delete;

  // nullopt when no response arrived (connection failure, time-out, abort).
  std::optional<Response> post(std::string_view envelope);

  // Opens libcurl and runs its process-wide set-up, once; false when the library cannot be had,
  // and then no transport can send.
  static bool initializeLibrary();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace platform
