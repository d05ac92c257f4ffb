#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tovra {

// Sends one message per connection to an application that listens on a Unix-domain stream socket.
// The writer is only a client: it never creates, binds or removes the socket file, and it keeps no
// descriptor between messages, so calls share nothing and may come from any thread.
class UnixSocketWriter {
 public:
  struct Constants {
    // Bound on one connect or send call: a listener whose backlog is full, or a peer that stops
    // reading, cannot hold the command loop for longer than this per call...
    static constexpr std::chrono::milliseconds callTimeout{1000};
    // ...nor for longer than this for the whole message, connection included, so that replies
    // queued behind an application that never accepts cost about a second each.
    static constexpr std::chrono::milliseconds messageDeadline{1000};
  };

  explicit UnixSocketWriter(std::string path,
                            std::chrono::milliseconds callTimeout = Constants::callTimeout,
                            std::chrono::milliseconds messageDeadline = Constants::messageDeadline);

  // Connects, sends the message's bytes with no terminator, and closes. Throws std::system_error of
  // UnixSocketError when the connection cannot be made: also when the path is not a socket file
  // (a symbolic link, say) or the listening peer runs as another user. A failure while sending (the peer went away
  // or stopped reading) is logged once and the rest of the message is dropped; the caller sees
  // success, as the connection itself was made.
  void sendMessage(std::string_view message) const;

 private:
  int openSocket(std::chrono::steady_clock::time_point deadline) const;

  std::string socketPath_;
  std::chrono::milliseconds callTimeout_;
  std::chrono::milliseconds messageDeadline_;
};

}  // namespace tovra
