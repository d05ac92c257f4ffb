#include <signal.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Support/SocketListener.hpp"
#include "Support/UtilityProcess.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using testing::SocketListener;
using testing::UtilityProcess;

// The helpers that the end-to-end tests lean on to keep one run from ending or confusing the next.
class EndToEndSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovra-support-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static UtilityProcess::Options shell(const std::string& script, std::vector<std::string> parameters = {}) {
    UtilityProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", script};
    options.arguments.insert(options.arguments.end(), parameters.begin(), parameters.end());
    return options;
  }

  // Connects to the path, sends the bytes and, unless told otherwise, closes; the descriptor when kept open.
  static int send(const std::string& path, const std::string& bytes, bool close = true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (!close) return fd;
    ::close(fd);
    return -1;
  }

  std::filesystem::path folder_;
};

// The utility's fixed paths and its ending of other instances must meet only what the tests made:
// the program runs as the first process of a process namespace of its own, on a /tmp of its own.
TEST(EndToEndIsolation, TheTestsRunInAPlaceOfTheirOwn) {
  EXPECT_EQ(::getpid(), 1) << "not in a process namespace of our own";
  struct statfs tmp {};
  ASSERT_EQ(::statfs("/tmp", &tmp), 0);
  EXPECT_EQ(tmp.f_type, TMPFS_MAGIC) << "/tmp is not the private one";
  // Only the processes of this namespace are visible: the ending of other instances sees no others.
  std::size_t processes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) ++processes;
  }
  EXPECT_LE(processes, 2U) << "processes of the outside are visible";
}

// The start-up line comes while a child is still at work; only its end makes the process childless.
TEST_F(EndToEndSupport, StartUpWaitsForTheLineAndThenForTheLastChild) {
  const auto marker = folder_ / "child-done";
  UtilityProcess process(shell(R"((sleep 0.3; touch "$0") & echo "Started the executable"; wait; exec cat)",
                               {marker.string()}));
  ASSERT_TRUE(process.waitForStartUp());
  EXPECT_TRUE(std::filesystem::exists(marker)) << "childless before the child had ended";
  EXPECT_TRUE(process.isRunning());
}

TEST_F(EndToEndSupport, StartUpFailsWithoutTheLine) {
  UtilityProcess process(shell("exec cat"));
  EXPECT_FALSE(process.waitForStartUp(200ms));
}

TEST_F(EndToEndSupport, ChildlessFailsWhileAChildStaysAndOnceTheProcessHasEnded) {
  UtilityProcess parent(shell("sleep 30 & echo $!; exec cat"));
  ASSERT_TRUE(parent.waitForOutput("\n"));
  const pid_t child = std::stoi(parent.standardOutput());
  EXPECT_FALSE(parent.waitUntilChildless(300ms));
  ::kill(child, SIGKILL);

  // Its children, if any, have another parent by now and can no longer be watched.
  UtilityProcess ended(shell("exit 0"));
  ASSERT_TRUE(ended.waitForExit().has_value());
  EXPECT_FALSE(ended.waitUntilChildless(100ms));
}

// A socket file left by an earlier run does not keep the listener from binding, and the listener
// takes its own file away again.
TEST_F(EndToEndSupport, ListenerReplacesAStaleFileAndRemovesItsOwn) {
  const auto path = (folder_ / "reply").string();
  std::ofstream(path) << "stale";
  {
    SocketListener listener(path);
    send(path, "first message");
    EXPECT_EQ(listener.receiveMessage(), "first message");
    send(path, "");
    EXPECT_EQ(listener.receiveMessage(), "") << "an empty message is still a message";
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST_F(EndToEndSupport, ListenerGivesUpOnSilenceAndOnAnUnfinishedMessage) {
  const auto path = (folder_ / "reply").string();
  SocketListener listener(path);
  EXPECT_EQ(listener.receiveMessage(100ms), std::nullopt) << "nobody connected";

  const int open = send(path, "never closed", false);
  EXPECT_EQ(listener.receiveMessage(200ms), std::nullopt);
  ::close(open);
}

}  // namespace
}  // namespace tovra
