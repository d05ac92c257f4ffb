#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ErrorReporting/ErrorReporting.hpp"
#include "Platform/Foundation/ErrorEnum.hpp"

namespace {

enum class SDKProbeError { idle, broken };

}  // namespace

template <>
struct platform::ErrorEnumTraits<SDKProbeError> {
  static constexpr std::string_view name = "SDKProbeError";
  static constexpr std::array<std::string_view, 2> texts{"Probe is idle", "Probe is broken"};
};

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::SentrySDK;

constexpr auto waitLimit = 10s;

// A tiny blocking HTTP/1.1 server on 127.0.0.1: one connection at a time (the client has one
// sender thread), every request recorded, each answered with the next scripted reply.
class TestHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::vector<std::string> headers;
    bool hang = false;  // never answer; keep the connection open
  };

  TestHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      ::close(listener_);
      throw std::system_error(errno, std::generic_category(), "bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string dsn(const std::string& path = "/42") const {
    return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + path;
  }

  // Replies for the next requests, in order; afterwards every request gets a plain 200.
  void script(std::vector<Reply> replies) {
    const std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }

  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = waitLimit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits until fd is readable or the server stops; false when stopping.
  bool waitReadable(int fd) const {
    pollfd entry{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (waitReadable(listener_)) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      handle(connection);
      ::close(connection);
    }
  }

  // Reads requests from one connection until the peer closes it or the server stops.
  void handle(int connection) {
    std::string buffer;
    while (true) {
      auto headerEnd = buffer.find("\r\n\r\n");
      while (headerEnd == std::string::npos) {
        if (!receive(connection, buffer)) return;
        headerEnd = buffer.find("\r\n\r\n");
      }
      Request request = parseHead(buffer.substr(0, headerEnd));
      buffer.erase(0, headerEnd + 4);
      const auto lengthHeader = request.headers.find("content-length");
      const std::size_t length =
          lengthHeader == request.headers.end() ? 0 : std::stoul(lengthHeader->second);
      while (buffer.size() < length) {
        if (!receive(connection, buffer)) return;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      Reply reply;
      {
        const std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
      }
      arrived_.notify_all();
      if (reply.hang) {
        while (receive(connection, buffer)) buffer.clear();
        return;
      }
      std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Length: 2\r\n";
      for (const auto& header : reply.headers) response += header + "\r\n";
      response += "\r\n{}";
      if (::send(connection, response.data(), response.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  bool receive(int connection, std::string& buffer) const {
    if (!waitReadable(connection)) return false;
    std::array<char, 4096> chunk{};
    const auto received = ::recv(connection, chunk.data(), chunk.size(), 0);
    if (received <= 0) return false;
    buffer.append(chunk.data(), static_cast<std::size_t>(received));
    return true;
  }

  static Request parseHead(const std::string& head) {
    Request request;
    std::size_t lineEnd = head.find("\r\n");
    const auto requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineEnd != std::string::npos) {
      const auto start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const auto line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto valueStart = line.find_first_not_of(' ', colon + 1);
      request.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
    }
    return request;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Reply> replies_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// The event payload of an envelope body (its third line).
json payloadOf(const TestHttpServer::Request& request) {
  const auto first = request.body.find('\n');
  const auto second = request.body.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) throw std::runtime_error("not an envelope");
  const auto header = json::parse(request.body.substr(0, first));
  const auto item = json::parse(request.body.substr(first + 1, second - first - 1));
  auto payload = json::parse(request.body.substr(second + 1, item.at("length").get<std::size_t>()));
  if (header.at("event_id") != payload.at("event_id")) throw std::runtime_error("event ids differ");
  return payload;
}

class ErrorReportingSentrySDK : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy from the environment must not intercept requests to the local listener.
    ::setenv("NO_PROXY", "127.0.0.1", 1);
  }

  TestHttpServer server_;
};

TEST_F(ErrorReportingSentrySDK, postsOneEnvelopePerReportToTheProjectEndpoint) {
  struct Case {
    const char* path;
    const char* target;
  };
  for (const Case c : {Case{"/42", "/api/42/envelope/"}, Case{"/sentry/relay/7", "/sentry/relay/api/7/envelope/"}}) {
    SCOPED_TRACE(c.path);
    const auto before = server_.requests().size();
    SentrySDK sdk;
    sdk.start(server_.dsn(c.path));
    ASSERT_TRUE(sdk.isEnabled());
    sdk.captureMessage("No sample buffer format description. Aborted PCM buffer creation.");
    ASSERT_TRUE(sdk.flush(waitLimit));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.headers.at("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
              "sentry_client=tovra-mac-utility/1.1.4");
    EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");
    const auto payload = payloadOf(request);
    EXPECT_EQ(payload.at("message").at("formatted"),
              "No sample buffer format description. Aborted PCM buffer creation.");
    EXPECT_EQ(payload.at("level"), "error");
  }
}

TEST_F(ErrorReportingSentrySDK, errorsAreReportedWithTypeTextAndCode) {
  SentrySDK sdk;
  sdk.start(server_.dsn());
  try {
    platform::throwError(SDKProbeError::broken);
  } catch (const std::exception& error) {
    sdk.capture(error);
  }
  sdk.capture(platform::makeErrorCode(SDKProbeError::idle));
  sdk.capture(std::runtime_error("Operation could not be completed"));
  ASSERT_TRUE(sdk.flush(waitLimit));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3U);
  struct Expected {
    const char* type;
    const char* value;
    const char* code;  // nullptr: no code
  };
  const Expected expected[] = {{"SDKProbeError", "Probe is broken", "1"},
                               {"SDKProbeError", "Probe is idle", "0"},
                               {"std::runtime_error", "Operation could not be completed", nullptr}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto payload = payloadOf(requests[i]);
    const auto& value = payload.at("exception").at("values").at(0);
    EXPECT_EQ(value.at("type"), expected[i].type);
    EXPECT_EQ(value.at("value"), expected[i].value);
    if (expected[i].code) {
      EXPECT_EQ(payload.at("tags").at("code"), expected[i].code);
    } else {
      EXPECT_FALSE(payload.contains("tags"));
    }
  }
}

TEST_F(ErrorReportingSentrySDK, reportsBeforeStartAreDiscarded) {
  SentrySDK sdk;
  sdk.captureMessage("before start");
  sdk.capture(platform::makeErrorCode(SDKProbeError::broken));
  sdk.capture(std::runtime_error("before start"));
  EXPECT_FALSE(sdk.isEnabled());

  sdk.start(server_.dsn());
  sdk.captureMessage("after start");
  ASSERT_TRUE(sdk.flush(waitLimit));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(payloadOf(requests[0]).at("message").at("formatted"), "after start");
  EXPECT_EQ(sdk.droppedCount(), 0U);
}

TEST_F(ErrorReportingSentrySDK, emptyOrBadDSNKeepsReportingOff) {
  const std::string port = std::to_string(server_.port());
  const std::string cases[] = {
      "",
      "not a dsn",
      "ftp://key@127.0.0.1:" + port + "/42",
      "http://key@127.0.0.1:" + port + "/42\r\nX-Evil: 1",
      "http://127.0.0.1:" + port + "/42",
  };
  for (const auto& dsn : cases) {
    SCOPED_TRACE(dsn);
    SentrySDK sdk;
    sdk.start(dsn);
    EXPECT_FALSE(sdk.isEnabled());
    sdk.captureMessage("should go nowhere");
    EXPECT_TRUE(sdk.flush(1s));
  }
  EXPECT_FALSE(server_.waitForRequests(1, 200ms));
}

TEST_F(ErrorReportingSentrySDK, aSecondStartKeepsTheFirstDestination) {
  TestHttpServer other;
  SentrySDK sdk;
  sdk.start(server_.dsn());
  sdk.start(other.dsn());
  sdk.captureMessage("one");
  ASSERT_TRUE(sdk.flush(waitLimit));
  EXPECT_EQ(server_.requests().size(), 1U);
  EXPECT_TRUE(other.requests().empty());
}

// The first reply sets a limit; the second report is sent only when the limit does not cover errors.
TEST_F(ErrorReportingSentrySDK, rateLimitsOfTheServiceAreHonoured) {
  struct Case {
    const char* name;
    TestHttpServer::Reply reply;
    bool secondSent;
  };
  const Case cases[] = {
      {"429 with Retry-After", {429, {"Retry-After: 60"}, false}, false},
      {"429 without headers", {429, {}, false}, false},
      {"error limit on success", {200, {"X-Sentry-Rate-Limits: 60:error:organization"}, false}, false},
      {"limit on all categories", {200, {"X-Sentry-Rate-Limits: 60::organization"}, false}, false},
      {"limit on another category", {200, {"X-Sentry-Rate-Limits: 60:transaction:organization"}, false}, true},
      {"server error is not a limit", {500, {"Retry-After: 60"}, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.script({c.reply});
    SentrySDK sdk;
    sdk.start(server.dsn());
    sdk.captureMessage("first");
    ASSERT_TRUE(sdk.flush(waitLimit));
    sdk.captureMessage("second");
    sdk.capture(platform::makeErrorCode(SDKProbeError::broken));
    ASSERT_TRUE(sdk.flush(waitLimit));
    EXPECT_EQ(server.requests().size(), c.secondSent ? 3U : 1U);
  }
}

TEST_F(ErrorReportingSentrySDK, unreachableServiceDropsReportsWithoutRetrying) {
  // A port that nobody listens on: bound once, then released.
  int port = 0;
  {
    TestHttpServer closed;
    port = closed.port();
  }
  SentrySDK sdk;
  sdk.start("http://key@127.0.0.1:" + std::to_string(port) + "/42");
  ASSERT_TRUE(sdk.isEnabled());
  for (int i = 0; i < 5; ++i) sdk.captureMessage("lost");
  EXPECT_TRUE(sdk.flush(waitLimit));
  EXPECT_EQ(sdk.droppedCount(), 0U);
}

TEST_F(ErrorReportingSentrySDK, callersNeverWaitOnAHangingRequest) {
  server_.script({{200, {}, true}});
  const SentrySDK::Options options;
  auto sdk = std::make_unique<SentrySDK>(options);
  sdk->start(server_.dsn());
  sdk->captureMessage("hangs");
  ASSERT_TRUE(server_.waitForRequests(1));

  // The sender is stuck in the request: the queue fills and the rest is dropped at once.
  constexpr std::size_t more = 199;
  for (std::size_t i = 0; i < more; ++i) sdk->captureMessage("while hanging");
  EXPECT_EQ(sdk->droppedCount(), more - options.queueCapacity);
  EXPECT_FALSE(sdk->flush(50ms));

  // Destruction ends the request in flight instead of waiting out its time-out.
  sdk.reset();
  EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(ErrorReportingSentrySDK, aTimedOutRequestIsDroppedAndSendingGoesOn) {
  server_.script({{200, {}, true}});
  SentrySDK sdk(SentrySDK::Options{8, std::chrono::seconds(1)});
  sdk.start(server_.dsn());
  sdk.captureMessage("times out");
  ASSERT_TRUE(server_.waitForRequests(1));
  sdk.captureMessage("after the time-out");
  ASSERT_TRUE(sdk.flush(waitLimit));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(payloadOf(requests[1]).at("message").at("formatted"), "after the time-out");
}

TEST_F(ErrorReportingSentrySDK, capturingFromManyThreadsLosesOnlyWhatOverflows) {
  SentrySDK sdk(SentrySDK::Options{1000, std::chrono::seconds(10)});
  sdk.start(server_.dsn());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sdk, t] {
      for (int i = 0; i < 25; ++i) sdk.captureMessage("thread " + std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(sdk.flush(waitLimit));
  EXPECT_EQ(sdk.droppedCount(), 0U);
  EXPECT_EQ(server_.requests().size(), 100U);
}

TEST(ErrorReportingSharedClient, isOneInstanceThatStartsDisabled) {
  auto& shared = SentrySDK::shared();
  EXPECT_EQ(&shared, &SentrySDK::shared());
  EXPECT_FALSE(shared.isEnabled());
}

}  // namespace
