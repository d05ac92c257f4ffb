/*
 * Hands reports from capturing threads to a single sender thread. The capture methods build a raw
 * SentryReport and enqueue it under mutex_; run takes reports one at a time, encodes and posts
 * them with the lock released, and feeds each response to the rate limiter. wake_ signals new work
 * or shutdown, while idle_ tells flush that the queue is empty and nothing is in flight.
 */
#include "Platform/ErrorReporting/SentrySDK.hpp"

#include <optional>
#include <typeinfo>

#include "Platform/ErrorReporting/SentryDSN.hpp"
#include "Platform/ErrorReporting/SentryEnvelope.hpp"
#include "Platform/ErrorReporting/SentryRateLimiter.hpp"
#include "Platform/ErrorReporting/SentryTransport.hpp"

namespace platform {
namespace {

// The cut counts bytes, so it can split a multi-byte character at the end; the encoder accepts
// such text.
std::string truncatedText(std::string_view text) {
  return std::string(text.substr(0, SentrySDK::Constants::maximumTextLength));
}

}  // namespace

SentrySDK& SentrySDK::shared() {
  // Allocated and never deleted, so no destructor joins the sender at process exit and late
  // captures still find a live object.
  static SentrySDK* const instance = new SentrySDK();
  return *instance;
}

SentrySDK::SentrySDK() : SentrySDK(Options{}) {}

SentrySDK::SentrySDK(Options options) : options_(options) {}

SentrySDK::~SentrySDK() {
  {
    // Setting the flag under the mutex keeps the sender from missing the wake-up between testing
    // its wait condition and going to sleep.
    const std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void SentrySDK::start(std::string_view dsn) {
  const std::lock_guard lock(mutex_);
  if (isEnabled() || stopping_.load()) return;
  const auto parsed = SentryDSN::parse(dsn);
  if (!parsed || !SentryTransport::initializeLibrary()) return;
  // The closure owns a copy of the parsed DSN, because run keeps a reference to it long after
  // start has returned.
  sender_ = std::thread([this, parsed = *parsed] { run(parsed); });
  // Set last, so a failed start leaves reporting disabled and can be tried again.
  enabled_.store(true, std::memory_order_release);
}

void SentrySDK::capture(const std::exception& error) {
  if (!isEnabled()) return;
  SentryReport report;
  report.kind = SentryReport::Kind::error;
  report.timestamp = std::chrono::system_clock::now();
  if (const auto* systemError = dynamic_cast<const std::system_error*>(&error)) {
    report.code = systemError->code();
  } else {
    // typeid yields the dynamic type here, and type_info objects live as long as the program, so
    // the pointer outlasts the exception.
    report.exceptionType = &typeid(error);
  }
  report.text = truncatedText(error.what());
  enqueue(std::move(report));
}

void SentrySDK::capture(const std::error_code& error) {
  if (!isEnabled()) return;
  SentryReport report;
  report.kind = SentryReport::Kind::error;
  report.timestamp = std::chrono::system_clock::now();
  report.code = error;  // its text is looked up on the sender thread
  enqueue(std::move(report));
}

void SentrySDK::captureMessage(std::string_view message) {
  if (!isEnabled()) return;
  SentryReport report;
  report.kind = SentryReport::Kind::message;
  report.timestamp = std::chrono::system_clock::now();
  report.text = truncatedText(message);
  enqueue(std::move(report));
}

bool SentrySDK::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // An empty queue alone isn't enough: the last report may already be popped but still on its way.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void SentrySDK::enqueue(SentryReport&& report) {
  {
    const std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.queueCapacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(report));
  }
  wake_.notify_one();
}

void SentrySDK::run(const SentryDSN& dsn) {
  SentryEnvelope envelope;
  SentryRateLimiter rateLimiter;
  SentryTransport transport(
      dsn.envelopeEndpoint(),
      dsn.authHeader(SentryEnvelope::Constants::sdkName, SentryEnvelope::Constants::sdkVersion),
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.requestTimeout), stopping_);

  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
    if (stopping_.load()) break;
    const SentryReport report = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so flush can't see an empty queue while this report is
    // unsent.
    busy_ = true;
    lock.unlock();

    // Nothing may leave the sender thread; a report that cannot be encoded or sent is dropped.
    try {
      const auto now = SentryRateLimiter::Clock::now();
      // A report taken during a pause is dropped, not put back, so the queue keeps draining.
      if (!rateLimiter.isLimited(now)) {
        const auto body = SentryEnvelope::encode(envelope.makeEvent(report), std::chrono::system_clock::now());
        if (const auto response = transport.post(body)) {
          rateLimiter.update(response->status, response->retryAfter, response->rateLimits,
                             SentryRateLimiter::Clock::now());
        }
      }
    } catch (...) {
    }

    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  queue_.clear();
  busy_ = false;
  idle_.notify_all();
}

}  // namespace platform
