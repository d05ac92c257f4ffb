// The utility on a machine shared with other users: what others may plant at its fixed paths in
// /tmp, instances started at the same moment or from odd places, and a start with closed or unread
// standard descriptors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/FileSnapshot.hpp"
#include "Support/OtherUser.hpp"
#include "Support/SocketListener.hpp"
#include "Support/UtilityProcess.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using testing::FileSnapshot;
using testing::OtherUser;
using testing::SocketListener;
using testing::UtilityProcess;

constexpr auto waitBound = 10s;

const std::vector<std::string> fixedPaths{"/tmp/tovrasystemaudio", "/tmp/tovramicrophone", "/tmp/tovrastatus",
                                          "/tmp/tovradevices"};

std::size_t countOf(const std::string& text, std::string_view fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void expectExitedWithZero(UtilityProcess& utility) {
  const auto status = utility.waitForExit(waitBound);
  ASSERT_TRUE(status.has_value()) << "the utility did not end in time";
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0);
}

bool endedByTermination(UtilityProcess& utility) {
  const auto status = utility.waitForExit(waitBound);
  return status && status->signaled && status->signal == SIGTERM;
}

class SharedMachineEndToEnd : public ::testing::Test {
 protected:
  // The /tmp of these tests is their own: whatever an earlier test left at the fixed paths goes.
  static void clearFixedPaths() {
    for (const auto& path : fixedPaths) {
      std::filesystem::remove_all(path);
      std::filesystem::remove_all(path + "-target");
    }
  }

  void SetUp() override {
    clearFixedPaths();
    std::string pattern = (std::filesystem::temp_directory_path() / "tovra-shared-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logFolder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(logFolder_, ignored);
    clearFixedPaths();
  }

  UtilityProcess::Options options(std::string executable = TOVRA_UTILITY_PATH) const {
    UtilityProcess::Options result;
    result.arguments = {"--log-path", logFolder_.string()};
    result.environment = {{"SENTRY_DSN", ""}, {"TOVRA_AUDIO_BACKEND", "simulated"}};
    result.executable = std::move(executable);
    return result;
  }

  std::string log() const { return readText(logFolder_ / "mac_exe.log"); }

  // Waits until the log file holds the fragment `count` times.
  bool waitForLog(std::string_view fragment, std::size_t count, std::chrono::milliseconds timeout = waitBound) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countOf(log(), fragment) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::filesystem::path logFolder_;
};

struct PlantedKind {
  const char* description;
  // Plants the entry at path; may make a target beside it, at target.
  std::function<void(const std::string& path, const std::string& target)> plant;
  bool needsOtherUser = false;
  bool isListener = false;  // a listening socket of another user at the path
};

// Whatever lies at the fixed paths, the utility neither writes into it, nor changes it, nor follows
// a link from it, nor sends a reply to a listener of another user: both pipes are unavailable and
// both replies fail to connect.
TEST_F(SharedMachineEndToEnd, PlantedEntriesAtTheFixedPathsAreLeftAloneAndGetNothing) {
  std::vector<std::unique_ptr<SocketListener>> ownListeners;
  std::vector<int> foreignListeners;
  const std::vector<PlantedKind> kinds{
      {"link to a file",
       [](const std::string& path, const std::string& target) {
         std::ofstream(target) << "keep me\n";
         std::filesystem::create_symlink(target, path);
       }},
      {"link to a folder",
       [](const std::string& path, const std::string& target) {
         std::filesystem::create_directory(target);
         std::filesystem::create_symlink(target, path);
       }},
      {"link to a listening socket of our own",
       [&](const std::string& path, const std::string& target) {
         ownListeners.push_back(std::make_unique<SocketListener>(target));
         std::filesystem::create_symlink(target, path);
       }},
      {"regular file", [](const std::string& path, const std::string&) { std::ofstream(path) << "left here\n"; }},
      {"directory", [](const std::string& path, const std::string&) { std::filesystem::create_directory(path); }},
      {"FIFO of another user",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
         ASSERT_EQ(::chown(path.c_str(), OtherUser::id, OtherUser::group), 0);
       },
       true},
      {"listening socket of another user",
       [&](const std::string& path, const std::string&) {
         const int fd = OtherUser::listenAt(path);
         ASSERT_GE(fd, 0);
         foreignListeners.push_back(fd);
       },
       true, true},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.description);
    if (kind.needsOtherUser && OtherUser::unavailableReason()) {
      std::cout << "[  SKIPPED ] " << kind.description << ": " << *OtherUser::unavailableReason() << "\n";
      continue;
    }
    std::vector<std::pair<FileSnapshot, FileSnapshot>> before;
    for (const auto& path : fixedPaths) {
      kind.plant(path, path + "-target");
      before.emplace_back(FileSnapshot::of(path), FileSnapshot::of(path + "-target"));
    }

    {
      UtilityProcess utility(options());
      ASSERT_TRUE(utility.waitForStartUp(waitBound));
      ASSERT_TRUE(utility.writeLine("status"));
      ASSERT_TRUE(utility.writeLine("getDevices"));
      ASSERT_TRUE(utility.writeLine("exit"));
      expectExitedWithZero(utility);
      const auto output = utility.standardOutput();
      EXPECT_EQ(countOf(output, "[Error] > [NamedPipe] Failed to create named pipe\n"), 2U) << output;
      EXPECT_EQ(countOf(output, "[Error] > [UnixSocket] Unix socket error: Failed to connect to socket\n"), 2U)
          << output;
      EXPECT_EQ(countOf(output, "Successfully connected to socket"), 0U) << output;
    }

    for (std::size_t i = 0; i < fixedPaths.size(); ++i) {
      SCOPED_TRACE(fixedPaths[i]);
      EXPECT_EQ(FileSnapshot::of(fixedPaths[i]), before[i].first);
      EXPECT_EQ(FileSnapshot::of(fixedPaths[i] + "-target"), before[i].second);
    }
    for (const auto& listener : ownListeners) {
      EXPECT_FALSE(listener->hasPendingConnection()) << "a link was followed to " << listener->path();
    }
    for (const int fd : foreignListeners) {
      // The peer check needs a connection; it must end without a byte.
      pollfd entry{fd, POLLIN, 0};
      while (::poll(&entry, 1, 0) == 1) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        char byte = 0;
        EXPECT_EQ(::read(connection, &byte, 1), 0) << "another user's listener received the reply";
        ::close(connection);
      }
      ::close(fd);
    }
    ownListeners.clear();
    foreignListeners.clear();
    clearFixedPaths();
  }
}

// Instances started at the same moment often share a clock tick of start time; still exactly one of
// them lives on, and the others are ended like any older instance.
TEST_F(SharedMachineEndToEnd, InstancesStartedAtTheSameMomentLeaveExactlyOne) {
  constexpr int trials = 15;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    UtilityProcess first(options());
    UtilityProcess second(options());
    std::array<UtilityProcess*, 2> both{&first, &second};
    const auto deadline = std::chrono::steady_clock::now() + waitBound;
    const auto running = [&] {
      int count = 0;
      for (auto* utility : both) count += utility->isRunning() ? 1 : 0;
      return count;
    };
    while (running() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // A second survivor would have been ended by now; look once more a little later.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(running(), 1) << "instances left";
    auto& survivor = first.isRunning() ? first : second;
    auto& ended = first.isRunning() ? second : first;
    EXPECT_TRUE(endedByTermination(ended));
    ASSERT_TRUE(survivor.waitForStartUp(waitBound));
    ASSERT_TRUE(survivor.writeLine("exit"));
    expectExitedWithZero(survivor);
  }
}

// An instance is known by its executable as well as by its program name: one started from a folder
// whose path holds blanks, or through a renamed link, is ended too. A process that only has the name
// among its arguments is not.
TEST_F(SharedMachineEndToEnd, InstancesFromOtherPathsAreEndedAndNamesAmongArgumentsAreNot) {
  const std::filesystem::path folder = "/tmp/a folder/with blanks";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(TOVRA_UTILITY_PATH, folder / "tovra-mac-utility");
  std::filesystem::create_symlink(TOVRA_UTILITY_PATH, folder / "renamed-utility");
  struct Case {
    const char* description;
    UtilityProcess::Options options;
    bool ended;
  };
  UtilityProcess::Options bystander;
  bystander.executable = "/bin/sh";
  bystander.arguments = {"-c", "sleep 30; :", TOVRA_UTILITY_PATH};
  const std::vector<Case> cases{
      {"copy in a folder whose path holds blanks", options((folder / "tovra-mac-utility").string()), true},
      {"renamed link to the binary", options((folder / "renamed-utility").string()), true},
      {"shell with the binary's path as an argument", bystander, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    UtilityProcess other(c.options);
    if (c.ended) {
      ASSERT_TRUE(other.waitForStartUp(waitBound));
    } else {
      std::this_thread::sleep_for(100ms);
    }
    UtilityProcess utility(options());
    ASSERT_TRUE(utility.waitForStartUp(waitBound));
    if (c.ended) {
      EXPECT_TRUE(endedByTermination(other));
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(other.isRunning());
    }
    ASSERT_TRUE(utility.writeLine("exit"));
    expectExitedWithZero(utility);
  }
}

// Closed standard descriptors are filled with /dev/null before anything is opened, so the log file
// never takes the number of standard output and gets every line once.
TEST_F(SharedMachineEndToEnd, ClosedStandardDescriptorsNeverMakeTheLogFileTheConsole) {
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
    std::string description = "closed:";
    for (const int fd : closed) description += " " + std::to_string(fd);
    SCOPED_TRACE(description);
    std::filesystem::remove(logFolder_ / "mac_exe.log");
    const bool commands = closed.front() != 0;
    UtilityProcess utility(options(), {UtilityProcess::StandardOutput::collected, closed});
    ASSERT_TRUE(waitForLog("Started the executable", 1));
    if (commands) {
      ASSERT_TRUE(utility.writeLine("status"));
      ASSERT_TRUE(waitForLog("Unix socket error: Failed to connect to socket", 1));
      ASSERT_TRUE(utility.writeLine("exit"));
      expectExitedWithZero(utility);
    } else {
      // Without input nothing can say "exit"; the utility waits for a signal.
      EXPECT_TRUE(utility.isRunning());
      utility.sendSignal(SIGTERM);
      EXPECT_TRUE(endedByTermination(utility));
    }
    const auto text = log();
    EXPECT_EQ(countOf(text, "[Executable] Version: 1.1.4\n"), 1U) << text;
    EXPECT_EQ(countOf(text, "[Executable] Started the executable\n"), 1U) << text;
    if (commands) {
      EXPECT_EQ(countOf(text, "Unix socket error: Failed to connect to socket\n"), 1U) << text;
    }
  }
}

// A standard output whose reader has gone fails every write with EPIPE. That must not end the
// process, also when no pipe could be set up.
TEST_F(SharedMachineEndToEnd, AStandardOutputWithoutReaderNeverEndsTheProcess) {
  std::ofstream("/tmp/tovrasystemaudio") << "planted\n";
  std::ofstream("/tmp/tovramicrophone") << "planted\n";
  UtilityProcess utility(options(), {UtilityProcess::StandardOutput::readerGone, {}});
  ASSERT_TRUE(waitForLog("Failed to create named pipe", 2));
  ASSERT_TRUE(utility.writeLine("status"));
  ASSERT_TRUE(waitForLog("Unix socket error: Failed to connect to socket", 1));
  ASSERT_TRUE(utility.writeLine("exit"));
  expectExitedWithZero(utility);
}

// A standard output that nobody reads fills up; the command loop goes on all the same, the lines
// that did not fit are counted, and the count comes once the console is read again.
TEST_F(SharedMachineEndToEnd, AStandardOutputNobodyReadsNeverHoldsTheCommandLoop) {
  constexpr std::size_t replies = 3000;
  UtilityProcess utility(options(), {UtilityProcess::StandardOutput::unread, {}});
  const int reader = utility.takeStandardOutputReader();
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(waitForLog("Started the executable", 1));
  std::string commands;
  for (std::size_t i = 0; i < replies; ++i) commands += "status\n";
  ASSERT_TRUE(utility.write(commands));
  // Some 400 KB of lines: far more than the console takes without a reader.
  EXPECT_TRUE(waitForLog("Unix socket error: Failed to connect to socket", replies, 30s)) << "the loop was held";

  ::fcntl(reader, F_SETFL, O_NONBLOCK);
  char buffer[65536];
  while (::read(reader, buffer, sizeof buffer) > 0) {
  }
  ASSERT_TRUE(utility.writeLine("status"));
  std::string later;
  const auto deadline = std::chrono::steady_clock::now() + waitBound;
  while (later.find("Unix socket error") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{reader, POLLIN, 0};
    if (::poll(&entry, 1, 100) == 1) {
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n > 0) later.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(reader);
  EXPECT_NE(later.find("[Warning] > TovraLogWriter dropped "), std::string::npos) << later;
  EXPECT_LT(later.find("TovraLogWriter dropped "), later.find("Connecting to socket")) << later;

  ASSERT_TRUE(utility.writeLine("exit"));
  expectExitedWithZero(utility);
}

}  // namespace
}  // namespace tovra
