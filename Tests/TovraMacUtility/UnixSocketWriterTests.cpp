/*
 * Sends messages with a UnixSocketWriter to real sockets in a temporary directory and checks what
 * arrives, what is logged and whether descriptors stay open. The tests pin down two kinds of
 * failure: one before the connection is accepted as good throws a std::system_error, while one
 * during sending only logs a warning and returns. Most sends run on a second thread through
 * sendAsync(), with the listener served beside them, so that the test can put a bound on both.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Streaming/UnixSocketError.hpp"
#include "Streaming/UnixSocketWriter.hpp"
#include "Support/LogCapture.hpp"
#include "Support/OtherUser.hpp"
#include "Support/SocketListener.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using tovra::testing::LogCapture;
using tovra::testing::OtherUser;
using tovra::testing::SocketListener;

// Must stay well above the limits of 100 ms and 400 ms given to some writers, so that those run
// out first.
constexpr auto generousBound = 30s;

// The iterator holds a descriptor of its own on the folder while it counts. That adds the same one
// to every call, so two counts can still be compared.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class UnixSocketWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovra-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string pathFor(const std::string& name) const { return directory_ + "/" + name; }

  static std::string connectingLine(const std::string& path) { return "Connecting to socket \"" + path + "\""; }
  static std::string connectedLine(const std::string& path) {
    return "Successfully connected to socket \"" + path + "\"";
  }
  static constexpr const char* failedSendLine = "Failed to send data chunk. Skipping it...";

  // Sends on another thread so that a hang shows as a failed bound instead of a stuck test.
  static std::future<std::optional<std::error_code>> sendAsync(const UnixSocketWriter& writer, std::string message) {
    // The writer is held by reference and has to outlive the future, while the message is moved
    // into the task. An empty result means that sendMessage() returned normally; an exception
    // other than std::system_error comes out of get().
    return std::async(std::launch::async, [&writer, message = std::move(message)]() -> std::optional<std::error_code> {
      try {
        writer.sendMessage(message);
        return std::nullopt;
      } catch (const std::system_error& error) {
        return error.code();
      }
    });
  }

  std::string directory_;
};

TEST_F(UnixSocketWriterTest, UnreachablePathsFailToConnectAndLeaveNoDescriptor) {
  const auto regularFile = pathFor("file");
  std::FILE* file = std::fopen(regularFile.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const auto notListening = pathFor("bound");
  SocketListener boundOnly(notListening, -1);

  for (const auto& path : {pathFor("missing"), regularFile, notListening}) {
    LogCapture capture;
    // Taken before the writer exists, so a descriptor leaked by its constructor would be noticed
    // as well.
    const auto before = openDescriptorCount();
    UnixSocketWriter writer(path);
    try {
      writer.sendMessage("{}");
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::system_error& error) {
      EXPECT_EQ(platform::errorCase<UnixSocketError>(error.code()), UnixSocketError::failedToConnect) << path;
      EXPECT_STREQ(error.what(), "Failed to connect to socket");
    }
    EXPECT_EQ(openDescriptorCount(), before) << path;
    // The attempt is logged in each case, the success in none.
    EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::unixSocket, connectingLine(path)), 1U) << path;
    EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::unixSocket, connectedLine(path)), 0U) << path;
  }
}

// Whatever lies at a reply path must be a socket of our own user's listener, reached without a
// link: nothing of the message may reach anyone else.
TEST_F(UnixSocketWriterTest, LinksAndListenersOfAnotherUserGetNothing) {
  struct Planted {
    const char* description;
    bool needsOtherUser;
  };
  for (const Planted planted : {Planted{"link to a listening socket", false},
                                Planted{"listening socket of another user", true}}) {
    SCOPED_TRACE(planted.description);
    // Leaves out this one case where no second user can be had; GTEST_SKIP() would end the whole
    // test.
    if (planted.needsOtherUser && OtherUser::unavailableReason()) {
      std::cout << "[  SKIPPED ] " << planted.description << ": " << *OtherUser::unavailableReason() << "\n";
      continue;
    }
    const auto path = pathFor("reply");
    const auto target = pathFor("target");
    // Only one of the two listeners is set in each round, and the checks at the end choose by it.
    std::optional<SocketListener> ownListener;
    int foreignListener = -1;
    if (planted.needsOtherUser) {
      // The other user must be able to bind in the folder.
      ASSERT_EQ(::chmod(directory_.c_str(), 01777), 0);
      foreignListener = OtherUser::listenAt(path);
      ASSERT_GE(foreignListener, 0);
    } else {
      // The listener sits at the target and only a link at the reply path, so a connection can
      // reach it just by following the link.
      ownListener.emplace(target);
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    const int listening = planted.needsOtherUser ? foreignListener : -1;

    LogCapture capture;
    // The listeners are open by now and part of the count, so a difference afterwards comes from
    // the send.
    const auto before = openDescriptorCount();
    const UnixSocketWriter writer(path);
    auto sent = sendAsync(writer, "{\"secret\":true}");
    ASSERT_EQ(sent.wait_for(generousBound), std::future_status::ready);
    const auto error = sent.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(platform::errorCase<UnixSocketError>(*error), UnixSocketError::failedToConnect);
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::unixSocket, connectingLine(path)), 1U);
    EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::unixSocket, connectedLine(path)), 0U);

    if (ownListener) {
      EXPECT_FALSE(ownListener->hasPendingConnection()) << "the link was followed";
    } else {
      // The peer check needs the connection made; it must end without a byte of the message.
      pollfd entry{listening, POLLIN, 0};
      // The send has finished by now, so a connection it made is already waiting and no time is
      // needed. If there is none, nothing was sent and there is nothing to read.
      if (::poll(&entry, 1, 0) == 1) {
        const int connection = ::accept(listening, nullptr, nullptr);
        ASSERT_GE(connection, 0);
        char byte = 0;
        // Zero is the end of the stream: the writer closed without sending. A single byte of the
        // message would give 1.
        EXPECT_EQ(::read(connection, &byte, 1), 0);
        ::close(connection);
      }
      ::close(listening);
    }
    // Both cases use the same path, and a bind fails where a file already exists, so the listener
    // and the path are cleared away.
    ownListener.reset();
    ::unlink(path.c_str());
  }
}

TEST_F(UnixSocketWriterTest, PathsThatDoNotFitTheAddressAreRefusedNotShortened) {
  // The longest path that fits (107 bytes and its NUL) works; one byte more must not reach the
  // socket at its first 107 bytes, and neither may a path that hides a NUL.
  const auto prefix = pathFor("");
  // Keeps the subtraction below from wrapping, as the sizes are unsigned.
  ASSERT_LT(prefix.size(), 100U);
  // The folder name and its slash take 23 bytes, so 84 letters fill the path up to 107.
  const auto longest = prefix + std::string(107 - prefix.size(), 'a');
  ASSERT_EQ(longest.size(), 107U);
  SocketListener listener(longest);

  // The receiver runs on its own thread because sendMessage() is called directly on this one.
  auto received = std::async(std::launch::async, [&] { return listener.receiveMessage(generousBound); });
  UnixSocketWriter(longest).sendMessage("fits");
  EXPECT_EQ(received.get(), "fits");

  // The paths are 108, 109 and 307 bytes long and all begin with the listener's full path. Cut off
  // after 107 bytes, or at the hidden NUL, each of them would reach the listener.
  for (const auto& path : {longest + "b", longest + std::string(1, '\0') + "b", longest + std::string(200, 'c')}) {
    LogCapture capture;
    const auto before = openDescriptorCount();
    try {
      UnixSocketWriter(path).sendMessage("must not arrive");
      ADD_FAILURE() << "no error for a path of " << path.size() << " bytes";
    } catch (const std::system_error& error) {
      EXPECT_EQ(platform::errorCase<UnixSocketError>(error.code()), UnixSocketError::failedToConnect);
    }
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::unixSocket, connectedLine(path)), 0U);
    EXPECT_FALSE(listener.hasPendingConnection()) << "a path of " << path.size() << " bytes reached the listener";
  }
}

TEST_F(UnixSocketWriterTest, SendsEachMessageByteExactOverItsOwnConnection) {
  std::string large(1 << 20, '\0');
  // Since 7 is odd, the low byte takes all 256 values before it repeats, NUL included: 3, 10 and
  // so on to 255 at i = 36, then 6.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
  const std::vector<std::string> messages{
      "",
      R"({"deviceName":"Mikrofon – Größe 日本 🎧"})",
      large,
  };
  const auto path = pathFor("s");
  SocketListener listener(path);
  const UnixSocketWriter writer(path);
  for (const auto& message : messages) {
    // A new capture for each message makes the counts of 1 below mean one connection per message,
    // although one writer sends them all.
    LogCapture capture;
    auto received = std::async(std::launch::async, [&] { return listener.receiveMessage(generousBound); });
    auto sent = sendAsync(writer, message);
    ASSERT_EQ(sent.wait_for(generousBound), std::future_status::ready);
    EXPECT_EQ(sent.get(), std::nullopt);
    const auto got = received.get();
    ASSERT_TRUE(got.has_value());
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not a megabyte of
    // bytes.
    EXPECT_TRUE(*got == message) << "received " << got->size() << " of " << message.size() << " bytes";
    EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::unixSocket, connectingLine(path)), 1U);
    EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::unixSocket, connectedLine(path)), 1U);
    EXPECT_EQ(capture.countContaining(failedSendLine), 0U);
  }
}

TEST_F(UnixSocketWriterTest, AFailedMessageDoesNotAffectTheNext) {
  const auto path = pathFor("later");
  const UnixSocketWriter writer(path);
  // Nothing exists at the path yet. The same writer is used again once the listener is there, so a
  // failure it remembered would show in the next sends.
  EXPECT_THROW(writer.sendMessage("first"), std::system_error);

  SocketListener listener(path);
  // Takes the two messages in order of arrival, so a late copy of the first one would show up in
  // place of "second".
  auto received = std::async(std::launch::async, [&] {
    std::vector<std::optional<std::string>> messages;
    messages.push_back(listener.receiveMessage(generousBound));
    messages.push_back(listener.receiveMessage(generousBound));
    return messages;
  });
  writer.sendMessage("second");
  writer.sendMessage("third");
  const auto messages = received.get();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0], "second");
  EXPECT_EQ(messages[1], "third");
}

TEST_F(UnixSocketWriterTest, PeerThatClosesEarlyCostsOneWarningAndNoSignal) {
  // No streamer has run in this test: SIGPIPE is at its default, which would end the process.
  struct sigaction previous {};
  // The old handler is kept in previous and put back at the end, as it applies to the whole
  // process.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previous), 0);

  const auto path = pathFor("closer");
  SocketListener listener(path);
  auto closer = std::async(std::launch::async, [&] {
    const int connection = listener.accept(generousBound);
    // Closes without reading a byte, so the writer is left sending to a peer that is gone.
    if (connection >= 0) ::close(connection);
    return connection >= 0;
  });
  LogCapture capture;
  const UnixSocketWriter writer(path);
  // 8 MiB is far more than a socket buffer holds by default, so the send cannot finish before the
  // peer closes.
  auto sent = sendAsync(writer, std::string(8 << 20, 'x'));
  ASSERT_EQ(sent.wait_for(generousBound), std::future_status::ready);
  // The connection was made, so the lost chunk costs a warning and the caller sees no error.
  EXPECT_EQ(sent.get(), std::nullopt);
  EXPECT_TRUE(closer.get());
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::unixSocket, failedSendLine), 1U);
  EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::unixSocket, connectedLine(path)), 1U);

  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(UnixSocketWriterTest, PeerThatNeverReadsCannotHoldTheCallerPastTheDeadline) {
  const auto path = pathFor("stuck");
  SocketListener listener(path);
  // Accepts and then only holds the connection. With nobody reading, the buffer fills and the send
  // has to wait.
  auto holder = std::async(std::launch::async, [&] { return listener.accept(generousBound); });
  LogCapture capture;
  const UnixSocketWriter writer(path, 100ms, 400ms);
  auto sent = sendAsync(writer, std::string(16 << 20, 'x'));
  ASSERT_EQ(sent.wait_for(generousBound), std::future_status::ready);
  // Running out of time while sending counts as a failed send: a warning and no exception.
  EXPECT_EQ(sent.get(), std::nullopt);
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::unixSocket, failedSendLine), 1U);
  // The connection is closed only after the send has returned, so the warning cannot come from a
  // peer that left.
  const int connection = holder.get();
  EXPECT_GE(connection, 0);
  ::close(connection);
}

TEST_F(UnixSocketWriterTest, ListenerThatNeverAcceptsCannotHoldTheConnect) {
  const auto path = pathFor("full");
  SocketListener listener(path, 0);
  // Fill the backlog with connections nobody accepts, until one more would have to wait.
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The zeroed address supplies the NUL after the copied path, which is short enough to fit.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Stored before the check below, so the socket whose connect failed is closed at the end as
    // well.
    waiting.push_back(fd);
    // A non-blocking connect to a Unix socket with a full backlog fails with EAGAIN, which shows
    // that the writer's own connect would have to wait.
    if (result != 0 && errno == EAGAIN) break;
  }
  const UnixSocketWriter writer(path, 100ms, 400ms);
  auto sent = sendAsync(writer, "{}");
  ASSERT_EQ(sent.wait_for(generousBound), std::future_status::ready);
  const auto error = sent.get();
  ASSERT_TRUE(error.has_value());
  // Unlike a send that runs out of time, a connect that does is thrown to the caller.
  EXPECT_EQ(platform::errorCase<UnixSocketError>(*error), UnixSocketError::failedToConnect);
  for (const int fd : waiting) ::close(fd);
}

TEST_F(UnixSocketWriterTest, SocketThatCannotBeCreatedFailsBeforeConnecting) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker built alongside probes memory through a pipe of its own, which
  // cannot be made while every descriptor is used up.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  LogCapture capture;
  // Built while descriptors are still free, so only sendMessage() meets the shortage.
  UnixSocketWriter writer(pathFor("any"));
  // Use up every descriptor the process may have, so that socket() itself fails.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  // Only the soft limit is lowered, so it can be raised again without privileges. A limit of 64
  // also keeps the filling below short.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  // dup() takes the lowest free number and returns -1 once none is left below the limit.
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);

  // The result is only stored here and checked after the descriptors are free and the limit is
  // back, since a failed assertion would otherwise leave the process without any.
  std::optional<std::error_code> error;
  try {
    writer.sendMessage("{}");
  } catch (const std::system_error& e) {
    error = e.code();
  }
  for (const int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(platform::errorCase<UnixSocketError>(*error), UnixSocketError::failedToCreate);
  EXPECT_EQ(error->message(), "Failed to create socket");
  // The socket is created before the connecting line is logged, so a failure at that step leaves
  // no such line.
  EXPECT_EQ(capture.countContaining("Connecting to socket"), 0U);
}

}  // namespace
}  // namespace tovra
