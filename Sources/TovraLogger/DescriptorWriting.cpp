#include "TovraLogger/DescriptorWriting.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tovra {

namespace {
// A console left non-blocking by whoever started us may be full for a moment; waiting this long
// for room keeps a line whole without ever stalling the caller indefinitely.
constexpr int kFullConsoleWaitMilliseconds = 1000;
}  // namespace

bool writeWhole(int fd, std::string_view bytes) noexcept {
  const char* next = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t written = ::write(fd, next, remaining);
    if (written >= 0) {
      next += written;
      remaining -= static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd ready {fd, POLLOUT, 0};
      if (::poll(&ready, 1, kFullConsoleWaitMilliseconds) > 0) continue;
    }
    return false;
  }
  return true;
}

}  // namespace tovra
