/*
 * Lets a root test process act as a second user by forking children that drop to that user's ids,
 * while the test process keeps its own. One child only probes whether the switch works; another
 * creates a listening socket and passes its descriptor back over a socket pair.
 */
#include "Support/OtherUser.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace tovra::testing {

namespace {

// Whether a child can become the other user; the kernel refuses ids the user namespace does not map.
bool canBecomeOtherUser() {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // The group changes first: once the user id is no longer root, the process may not change its
    // group.
    const bool ok = ::setresgid(OtherUser::group, OtherUser::group, OtherUser::group) == 0 &&
                    ::setresuid(OtherUser::id, OtherUser::id, OtherUser::id) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // A signal can interrupt waitpid, so it is called again until the child is collected.
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> OtherUser::unavailableReason() {
  if (::geteuid() != 0) return "acting as a second local user needs root";
  // The static keeps the answer, so the probing fork happens once per process.
  static const bool possible = canBecomeOtherUser();
  if (!possible) return "this system does not let root act as user id " + std::to_string(id);
  return std::nullopt;
}

// The other user needs write access to the folder of path, and nothing may exist there yet, or
// bind fails and the result is -1.
int OtherUser::listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, which leaves room for the null from the
  // zeroed address.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;

  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return -1;
  }
  if (child == 0) {
    // Only system calls from here: the test program has threads.
    int fd = -1;
    if (::setresgid(group, group, group) == 0 && ::setresuid(id, id, id) == 0) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                      ::listen(fd, 16) != 0)) {
        fd = -1;
      }
    }
    // The listener's peer credentials were fixed by listen(); the parent keeps the socket.
    char byte = fd >= 0 ? 1 : 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ::_exit(::sendmsg(channel[1], &message, 0) == 1 ? 0 : 1);
  }
  ::close(channel[1]);
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  int fd = -1;
  // The parent's copy of channel[1] is closed by now, so a child that dies without sending gives
  // end of file, not an endless wait.
  if (::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) == 1 && byte == 1) {
    if (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return fd;
}

}  // namespace tovra::testing
