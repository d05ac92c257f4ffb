// Shows the utility's main job the way the desktop application sees it: listens on the two reply
// sockets, opens the reading ends of both pipes, starts the utility, says "start", writes what the
// pipes carry into two WAV files for a few seconds, asks for "status" and "getDevices", prints both
// replies, and ends with "stop" and "exit".
//
//   tovra-capture-demo [--utility <path>] [--seconds <n>] [--output-dir <folder>]
//
// Not part of the utility: it uses nothing of it but its command line, its pipes and its sockets.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef TOVRA_UTILITY_PATH
#define TOVRA_UTILITY_PATH "tovra-mac-utility"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Constants {
  static constexpr const char* systemAudioPipe = "/tmp/tovrasystemaudio";
  static constexpr const char* microphonePipe = "/tmp/tovramicrophone";
  static constexpr const char* statusSocket = "/tmp/tovrastatus";
  static constexpr const char* deviceListSocket = "/tmp/tovradevices";
  static constexpr std::uint32_t sampleRate = 48'000;
  static constexpr auto replyWait = 5s;
  static constexpr auto exitWait = 5s;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "tovra-capture-demo: " << what << '\n';
  std::exit(1);
}

bool isOurs(const struct stat& status) { return status.st_uid == ::geteuid(); }

// A FIFO of our own user at the path, made when missing. Anything else there is left alone.
void ensureFIFO(const char* path) {
  if (::mkfifo(path, 0644) == 0) return;
  struct stat status {};
  if (errno != EEXIST || ::lstat(path, &status) != 0 || !S_ISFIFO(status.st_mode) || !isOurs(status)) {
    fail(std::string(path) + " exists and is not a FIFO of this user");
  }
}

// Opens the reading end first, as the application does, so that the utility can open its writing end.
int openPipeReader(const char* path) {
  ensureFIFO(path);
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
  return fd;
}

// A listening Unix stream socket at the path; an old socket of ours there goes first.
int listenAt(const char* path) {
  struct stat status {};
  if (::lstat(path, &status) == 0) {
    if (!S_ISSOCK(status.st_mode) || !isOurs(status)) fail(std::string(path) + " exists and is not our socket");
    ::unlink(path);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    fail(std::string("cannot listen at ") + path + ": " + std::strerror(errno));
  }
  return fd;
}

// A mono 32-bit float WAV file (format 3, IEEE float) written as the samples come; the sizes in the
// header are filled in by finish().
class WavWriter {
 public:
  explicit WavWriter(const std::filesystem::path& path) : path_(path), file_(path, std::ios::binary | std::ios::trunc) {
    if (!file_) fail("cannot write " + path.string());
    writeHeader(0);
  }

  void append(const char* bytes, std::size_t size) {
    file_.write(bytes, static_cast<std::streamsize>(size));
    dataBytes_ += size;
  }

  std::uint64_t samples() const { return dataBytes_ / 4; }
  const std::filesystem::path& path() const { return path_; }

  void finish() {
    file_.seekp(0);
    writeHeader(static_cast<std::uint32_t>(dataBytes_ - dataBytes_ % 4));
    file_.close();
  }

 private:
  // Little-endian, whatever the machine.
  void putByte(std::uint32_t value) { file_.put(static_cast<char>(value & 0xFFU)); }
  void put16(std::uint32_t value) {
    putByte(value);
    putByte(value >> 8U);
  }
  void put32(std::uint32_t value) {
    for (unsigned shift = 0; shift < 32; shift += 8) putByte(value >> shift);
  }
  void tag(const char* fourCharacters) { file_.write(fourCharacters, 4); }

  // RIFF, an 18-byte fmt chunk (float needs the extension size, 0 here), the fact chunk that
  // non-PCM formats carry, and the data chunk's head.
  void writeHeader(std::uint32_t dataBytes) {
    tag("RIFF");
    put32(4 + (8 + 18) + (8 + 4) + 8 + dataBytes);
    tag("WAVE");
    tag("fmt ");
    put32(18);
    put16(3);  // WAVE_FORMAT_IEEE_FLOAT
    put16(1);  // mono
    put32(Constants::sampleRate);
    put32(Constants::sampleRate * 4);  // bytes per second
    put16(4);                          // bytes per frame
    put16(32);                         // bits per sample
    put16(0);                          // no extension
    tag("fact");
    put32(4);
    put32(dataBytes / 4);
    tag("data");
    put32(dataBytes);
  }

  std::filesystem::path path_;
  std::ofstream file_;
  std::uint64_t dataBytes_ = 0;
};

struct Child {
  pid_t pid = -1;
  int input = -1;
};

Child startUtility(const std::string& utility, const std::filesystem::path& logFolder) {
  int stdinPipe[2];
  if (::pipe2(stdinPipe, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::dup2(stdinPipe[0], STDIN_FILENO);
    // Its log lines go to the log file; standard output would drown the demo's own lines.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    const std::string folder = logFolder.string();
    ::execl(utility.c_str(), "tovra-mac-utility", "--log-path", folder.c_str(), static_cast<char*>(nullptr));
    std::perror("exec");
    ::_exit(127);
  }
  ::close(stdinPipe[0]);
  return {pid, stdinPipe[1]};
}

void say(const Child& child, std::string_view command) {
  std::cout << "> " << command << std::endl;
  std::string line(command);
  line += '\n';
  if (::write(child.input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fail("the utility no longer reads its commands");
  }
}

// Everything around the utility that the loop below serves: both pipes into their files, and the
// replies that arrive on the sockets.
struct Session {
  struct Pipe {
    int fd;
    WavWriter wav;
    std::vector<char> pending;  // bytes of a sample that is not complete yet
  };
  std::vector<Pipe> pipes;
  int statusListener = -1;
  int deviceListener = -1;
  std::optional<std::string> statusReply;
  std::optional<std::string> deviceReply;

  // Serves pipes and sockets until `until`, or until `done` says so.
  template <typename Done>
  void serve(Clock::time_point until, Done done) {
    while (!done() && Clock::now() < until) {
      std::vector<pollfd> entries;
      for (const auto& pipe : pipes) entries.push_back({pipe.fd, POLLIN, 0});
      entries.push_back({statusListener, POLLIN, 0});
      entries.push_back({deviceListener, POLLIN, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (::poll(entries.data(), entries.size(), static_cast<int>(std::max<long long>(left, 0) + 1)) < 0) {
        if (errno == EINTR) continue;
        fail("poll: " + std::string(std::strerror(errno)));
      }
      for (std::size_t i = 0; i < pipes.size(); ++i) {
        if ((entries[i].revents & POLLIN) != 0) {
          readPipe(pipes[i]);
        } else if ((entries[i].revents & (POLLHUP | POLLERR)) != 0) {
          pipes[i].fd = -1;  // the utility has gone; poll passes over a negative descriptor
        }
      }
      if ((entries[pipes.size()].revents & POLLIN) != 0) statusReply = receive(statusListener);
      if ((entries[pipes.size() + 1].revents & POLLIN) != 0) deviceReply = receive(deviceListener);
    }
  }

  static void readPipe(Pipe& pipe) {
    std::array<char, 64 * 1024> buffer{};
    const auto n = ::read(pipe.fd, buffer.data(), buffer.size());
    if (n <= 0) return;
    pipe.pending.insert(pipe.pending.end(), buffer.begin(), buffer.begin() + n);
    const std::size_t whole = pipe.pending.size() - pipe.pending.size() % 4;
    pipe.wav.append(pipe.pending.data(), whole);
    pipe.pending.erase(pipe.pending.begin(), pipe.pending.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  // One message: one connection read to its end (the utility closes it after sending).
  static std::optional<std::string> receive(int listener) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return std::nullopt;
    std::string message;
    std::array<char, 4096> buffer{};
    const auto deadline = Clock::now() + Constants::replyWait;
    while (Clock::now() < deadline) {
      pollfd entry{connection, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      const auto n = ::read(connection, buffer.data(), buffer.size());
      if (n <= 0) break;
      message.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(connection);
    return message;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string utility = TOVRA_UTILITY_PATH;
  double seconds = 5.0;
  std::filesystem::path output = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--utility" && hasValue) {
      utility = argv[++i];
    } else if (argument == "--seconds" && hasValue) {
      seconds = std::strtod(argv[++i], nullptr);
      if (!(seconds > 0 && seconds <= 3600)) fail("--seconds wants a number of seconds up to 3600");
    } else if (argument == "--output-dir" && hasValue) {
      output = argv[++i];
    } else {
      std::cerr << "usage: tovra-capture-demo [--utility <path>] [--seconds <n>] [--output-dir <folder>]\n";
      return argument == "-h" || argument == "--help" ? 0 : 64;
    }
  }
  std::filesystem::create_directories(output);
  ::signal(SIGPIPE, SIG_IGN);

  Session session;
  session.statusListener = listenAt(Constants::statusSocket);
  session.deviceListener = listenAt(Constants::deviceListSocket);
  session.pipes.push_back({openPipeReader(Constants::systemAudioPipe), WavWriter(output / "systemaudio.wav"), {}});
  session.pipes.push_back({openPipeReader(Constants::microphonePipe), WavWriter(output / "microphone.wav"), {}});

  const Child child = startUtility(utility, output);
  std::cout << "Started " << utility << " (pid " << child.pid << "); its log goes to "
            << (output / "mac_exe.log").string() << '\n';
  const auto never = [] { return false; };

  say(child, "start");
  session.serve(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                never);

  say(child, "status");
  say(child, "getDevices");
  session.serve(Clock::now() + Constants::replyWait,
                [&] { return session.statusReply.has_value() && session.deviceReply.has_value(); });
  std::cout << "status reply:      " << session.statusReply.value_or("(none arrived)") << '\n';
  std::cout << "getDevices reply:  " << session.deviceReply.value_or("(none arrived)") << '\n';

  say(child, "stop");
  session.serve(Clock::now() + 200ms, never);  // what was on its way when the capture stopped
  say(child, "exit");
  ::close(child.input);
  bool exited = false;
  session.serve(Clock::now() + Constants::exitWait, [&] {
    int status = 0;
    exited = exited || ::waitpid(child.pid, &status, WNOHANG) == child.pid;
    return exited;
  });
  if (!exited) {
    std::cerr << "the utility did not end after \"exit\"; ending it\n";
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
  }

  for (auto& pipe : session.pipes) {
    pipe.wav.finish();
    std::cout << "Wrote " << pipe.wav.samples() << " samples (" << static_cast<double>(pipe.wav.samples()) / Constants::sampleRate
              << " s at 48 kHz) to " << pipe.wav.path().string() << '\n';
  }
  ::close(session.statusListener);
  ::close(session.deviceListener);
  ::unlink(Constants::statusSocket);
  ::unlink(Constants::deviceListSocket);
  return 0;
}
