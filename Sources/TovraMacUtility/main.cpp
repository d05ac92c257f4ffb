// The entry point: the command line and the command loop run in one task of the shared pool, while
// the main thread serves the main run loop for the life of the process (capture notifications are
// delivered there, so nothing else may block it).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "CommandLine/TovraMacUtility.hpp"
#include "Platform/Runtime/RunLoop.hpp"
#include "Platform/Runtime/Tasks.hpp"

namespace {

// Standard input, output and error that we were started without are opened onto /dev/null, so that
// no file we open later (the log, a pipe) takes one of their numbers and gets console lines or
// commands meant for them. open(2) takes the lowest free number, which is the closed one.
void openMissingStandardDescriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can write: a console, pipe or socket whose reader has gone must give EPIPE,
  // never end the process.
  ::signal(SIGPIPE, SIG_IGN);
  openMissingStandardDescriptors();

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  platform::Task([arguments = std::move(arguments)] { tovra::TovraMacUtility::main(arguments); });
  platform::RunLoop::main().run();
}
