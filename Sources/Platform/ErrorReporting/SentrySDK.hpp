#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "Platform/ErrorReporting/SentryReport.hpp"

namespace platform {

struct SentryDSN;

// The error-reporting client: sends errors and messages to a Sentry service.
//
// Nothing is kept before start(): reports made earlier are discarded, and so is everything when
// start() got an empty or malformed DSN. Once started, reports go into a bounded queue that one
// sender thread empties; a full queue drops the report and counts it. Capturing never waits for
// the network, so audio callbacks may capture. Failed sends are dropped, not retried, and the
// service's rate limits pause sending. The client logs nothing (the DSN is a secret).
class SentrySDK {
 public:
  struct Options {
    std::size_t queueCapacity = 64;
    std::chrono::seconds requestTimeout{10};
  };

  struct Constants {
    // Longer message and error texts are cut, so that a queued report stays small.
    static constexpr std::size_t maximumTextLength = 8192;
  };

  // The process's client, never destroyed.
  static SentrySDK& shared();

  SentrySDK();
  explicit SentrySDK(Options options);
  // Stops the sender thread, ending a request in flight early; queued reports are dropped.
  ~SentrySDK();
  SentrySDK(const SentrySDK&) = delete;
  SentrySDK& operator=(const SentrySDK&) = delete;

  // Enables reporting for a valid DSN. While reporting is enabled, further calls change nothing.
  void start(std::string_view dsn);

  // Any thread. A std::system_error is reported with its category name as type, its text as
  // value and its case value as code; any other exception with its type name and what().
  void capture(const std::exception& error);
  void capture(const std::error_code& error);
  void captureMessage(std::string_view message);

  // Reports dropped because the queue was full.
  std::uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }
  bool isEnabled() const { return enabled_.load(std::memory_order_acquire); }

  // Waits until every queued report has been sent or dropped; false on time-out.
  bool flush(std::chrono::milliseconds timeout);

 private:
  void enqueue(SentryReport&& report);
  void run(const SentryDSN& dsn);

  const Options options_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> dropped_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<SentryReport> queue_;
  bool busy_ = false;
  std::thread sender_;
};

}  // namespace platform
