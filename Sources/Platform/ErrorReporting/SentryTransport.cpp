#include "Platform/ErrorReporting/SentryTransport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "Platform/ErrorReporting/SentryEnvelope.hpp"

namespace platform {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string_view trimLine(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

struct SentryTransport::Handle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string endpoint;
  const std::atomic<bool>* abort = nullptr;
  Response response;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Handle*>(context);
    const std::string_view line(data, size * count);
    // A new status line (after "100 Continue" or a redirect) starts a new set of headers.
    if (startsWithIgnoringCase(line, "HTTP/")) {
      self.response.retryAfter.clear();
      self.response.rateLimits.clear();
    } else if (startsWithIgnoringCase(line, "retry-after:")) {
      self.response.retryAfter = std::string(trimLine(line.substr(12)));
    } else if (startsWithIgnoringCase(line, "x-sentry-rate-limits:")) {
      self.response.rateLimits = std::string(trimLine(line.substr(21)));
    }
    return size * count;
  }

  static std::size_t onBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

  static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& self = *static_cast<const Handle*>(context);
    return self.abort->load(std::memory_order_relaxed) ? 1 : 0;
  }
};

void SentryTransport::initializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SentryTransport::SentryTransport(std::string endpoint, std::string authHeader,
                                 std::chrono::milliseconds timeout, const std::atomic<bool>& abort)
    : handle_(std::make_unique<Handle>()) {
  initializeLibrary();
  handle_->endpoint = std::move(endpoint);
  handle_->abort = &abort;
  handle_->curl = curl_easy_init();
  const std::string auth = "X-Sentry-Auth: " + authHeader;
  const std::string type = "Content-Type: " + std::string(SentryEnvelope::Constants::contentType);
  handle_->headers = curl_slist_append(handle_->headers, auth.c_str());
  handle_->headers = curl_slist_append(handle_->headers, type.c_str());
  // No "Expect: 100-continue" round trip that would hold every larger report back.
  handle_->headers = curl_slist_append(handle_->headers, "Expect:");
  if (handle_->curl == nullptr) return;

  CURL* curl = handle_->curl;
  const long timeoutMs = static_cast<long>(timeout.count());
  curl_easy_setopt(curl, CURLOPT_URL, handle_->endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->headers);
  const std::string userAgent = std::string(SentryEnvelope::Constants::sdkName) + "/" +
                                std::string(SentryEnvelope::Constants::sdkVersion);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  // Threads and signals don't mix: no SIGALRM for name look-ups.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Handle::onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, handle_.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Handle::onBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Handle::onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, handle_.get());
}

SentryTransport::~SentryTransport() {
  if (handle_->curl != nullptr) curl_easy_cleanup(handle_->curl);
  curl_slist_free_all(handle_->headers);
}

std::optional<SentryTransport::Response> SentryTransport::post(std::string_view envelope) {
  CURL* curl = handle_->curl;
  if (curl == nullptr || handle_->abort->load(std::memory_order_relaxed)) return std::nullopt;
  handle_->response = {};
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  if (curl_easy_perform(curl) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &handle_->response.status);
  return handle_->response;
}

}  // namespace platform
