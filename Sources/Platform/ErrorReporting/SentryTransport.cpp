/*
 * Sends envelopes through a libcurl that is loaded at run time and called only through the
 * function pointers in CurlLibrary. The constructor configures one easy handle with everything
 * that stays the same between requests, and post adds the body, performs the transfer and returns
 * the status with the two header values that onHeader collected. The callbacks receive the Handle
 * as context, which also gives onProgress the abort flag. If the library or the easy handle is
 * unavailable, the object still exists but post returns nullopt.
 */
#include "Platform/ErrorReporting/SentryTransport.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "Platform/ErrorReporting/SentryEnvelope.hpp"

namespace platform {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
    // the casts.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Strips blanks around a header value and the line ending that libcurl leaves on it: " 120\r\n"
// becomes "120".
std::string_view trimLine(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// libcurl is opened on first use rather than linked: with it and the TLS stack it pulls in the
// process would map several megabytes more, although most runs report nothing.
struct CurlLibrary {
  struct Constants {
    static constexpr const char* soname = "libcurl.so.4";
  };

  // decltype only reads the declared types from the curl header, so these members create no
  // link-time reference to libcurl.
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;

  // The library, opened and set up once; null when it cannot be had.
  static const CurlLibrary* shared() {
    // The static is initialised once even with concurrent callers. A failure is remembered too:
    // after a null result, later calls don't try again.
    static const CurlLibrary* library = open();
    return library;
  }

 private:
  template <typename Function>
  static bool resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
  }

  static const CurlLibrary* open() {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a transfer, and
    // RTLD_LOCAL keeps libcurl's symbols from serving other modules' look-ups.
    void* handle = ::dlopen(Constants::soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto* library = new CurlLibrary();  // kept for the life of the process, like the library itself
    const bool complete = resolve(handle, "curl_global_init", library->globalInit) &&
                          resolve(handle, "curl_easy_init", library->easyInit) &&
                          resolve(handle, "curl_easy_setopt", library->easySetopt) &&
                          resolve(handle, "curl_easy_perform", library->easyPerform) &&
                          resolve(handle, "curl_easy_getinfo", library->easyGetinfo) &&
                          resolve(handle, "curl_easy_cleanup", library->easyCleanup) &&
                          resolve(handle, "curl_slist_append", library->slistAppend) &&
                          resolve(handle, "curl_slist_free_all", library->slistFreeAll);
    // The global set-up runs only when every function was found, and before any caller can get the
    // pointer to create an easy handle.
    if (!complete || library->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      delete library;
      ::dlclose(handle);
      return nullptr;
    }
    return library;
  }
};

}  // namespace

// The state behind one transport. libcurl holds this object's address for its callbacks, so it
// sits on the heap and must not move while curl is in use.
struct SentryTransport::Handle {
  const CurlLibrary* library = CurlLibrary::shared();
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string endpoint;
  const std::atomic<bool>* abort = nullptr;
  Response response;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Handle*>(context);
    // libcurl doesn't null-terminate header data, so the length has to come from size * count.
    const std::string_view line(data, size * count);
    // A new status line (after "100 Continue" or a redirect) starts a new set of headers.
    if (startsWithIgnoringCase(line, "HTTP/")) {
      self.response.retryAfter.clear();
      self.response.rateLimits.clear();
    } else if (startsWithIgnoringCase(line, "retry-after:")) {
      // 12 is the length of "retry-after:" and 21 below that of "x-sentry-rate-limits:"; both must
      // change along with their prefixes. If a header is repeated, the last value stays.
      self.response.retryAfter = std::string(trimLine(line.substr(12)));
    } else if (startsWithIgnoringCase(line, "x-sentry-rate-limits:")) {
      self.response.rateLimits = std::string(trimLine(line.substr(21)));
    }
    // Any other return value would make libcurl fail the transfer.
    return size * count;
  }

  // Discards the response body; without a write callback libcurl would print it to standard
  // output.
  static std::size_t onBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

  static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& self = *static_cast<const Handle*>(context);
    // A non-zero result makes libcurl abort the transfer, which post reports as nullopt.
    return self.abort->load(std::memory_order_relaxed) ? 1 : 0;
  }
};

bool SentryTransport::initializeLibrary() { return CurlLibrary::shared() != nullptr; }

SentryTransport::SentryTransport(std::string endpoint, std::string authHeader,
                                 std::chrono::milliseconds timeout, const std::atomic<bool>& abort)
    : handle_(std::make_unique<Handle>()) {
  handle_->endpoint = std::move(endpoint);
  // Only the address is kept, so the flag must outlive the transport.
  handle_->abort = &abort;
  const CurlLibrary* curlLibrary = handle_->library;
  if (curlLibrary == nullptr) return;
  handle_->curl = curlLibrary->easyInit();
  const std::string auth = "X-Sentry-Auth: " + authHeader;
  const std::string type = "Content-Type: " + std::string(SentryEnvelope::Constants::contentType);
  // slistAppend copies the text, so the local strings may go out of scope; the list itself is not
  // copied by the easy handle and has to stay alive with it.
  handle_->headers = curlLibrary->slistAppend(handle_->headers, auth.c_str());
  handle_->headers = curlLibrary->slistAppend(handle_->headers, type.c_str());
  // No "Expect: 100-continue" round trip that would hold every larger report back.
  handle_->headers = curlLibrary->slistAppend(handle_->headers, "Expect:");
  if (handle_->curl == nullptr) return;

  CURL* curl = handle_->curl;
  const long timeoutMs = static_cast<long>(timeout.count());
  // easySetopt is variadic and converts nothing, so each value must have exactly the type its
  // option expects, such as 0L rather than 0.
  curlLibrary->easySetopt(curl, CURLOPT_URL, handle_->endpoint.c_str());
  curlLibrary->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect isn't followed; its own status comes back as the response.
  curlLibrary->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curlLibrary->easySetopt(curl, CURLOPT_HTTPHEADER, handle_->headers);
  const std::string userAgent = std::string(SentryEnvelope::Constants::sdkName) + "/" +
                                std::string(SentryEnvelope::Constants::sdkVersion);
  curlLibrary->easySetopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  // Threads and signals don't mix: no SIGALRM for name look-ups.
  curlLibrary->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  curlLibrary->easySetopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curlLibrary->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curlLibrary->easySetopt(curl, CURLOPT_HEADERFUNCTION, &Handle::onHeader);
  curlLibrary->easySetopt(curl, CURLOPT_HEADERDATA, handle_.get());
  curlLibrary->easySetopt(curl, CURLOPT_WRITEFUNCTION, &Handle::onBody);
  // libcurl calls the progress callback only while NOPROGRESS is off, so without this line the
  // abort flag would go unnoticed during a transfer.
  curlLibrary->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  curlLibrary->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, &Handle::onProgress);
  curlLibrary->easySetopt(curl, CURLOPT_XFERINFODATA, handle_.get());
}

SentryTransport::~SentryTransport() {
  const CurlLibrary* curlLibrary = handle_->library;
  if (curlLibrary == nullptr) return;
  // The easy handle goes first because it still refers to the header list.
  if (handle_->curl != nullptr) curlLibrary->easyCleanup(handle_->curl);
  curlLibrary->slistFreeAll(handle_->headers);
}

std::optional<SentryTransport::Response> SentryTransport::post(std::string_view envelope) {
  CURL* curl = handle_->curl;
  if (curl == nullptr || handle_->abort->load(std::memory_order_relaxed)) return std::nullopt;
  const CurlLibrary& curlLibrary = *handle_->library;
  // Cleared so that header values from the previous request can't be taken for this one's.
  handle_->response = {};
  // The explicit size is needed because a string_view has no terminator for libcurl to find.
  curlLibrary.easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  // libcurl keeps just this pointer, so the envelope must stay valid until easyPerform returns.
  curlLibrary.easySetopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  // This catches transfer failures only. An HTTP error such as 429 still counts as CURLE_OK and
  // reaches the caller with its status and headers.
  if (curlLibrary.easyPerform(curl) != CURLE_OK) return std::nullopt;
  curlLibrary.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &handle_->response.status);
  return handle_->response;
}

}  // namespace platform
