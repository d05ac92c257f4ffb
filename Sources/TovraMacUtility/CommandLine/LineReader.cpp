/*
 * Cuts a byte stream into lines, carrying an unfinished line from one read to the next. nextLine()
 * scans the unread range from begin_ to end_, gathers pieces in line_ and refills the buffer only
 * once that range is used up; finishLine() then hands the line out or drops it. Calls share this
 * state without a lock.
 */
#include "CommandLine/LineReader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovra {

LineReader::LineReader(int fd, std::size_t maximumLineLength)
    : fd_(fd), maximumLineLength_(maximumLineLength), buffer_(Constants::readSize) {}

std::optional<std::string> LineReader::nextLine() {
  while (!endOfInput_) {
    if (begin_ == end_ && !fill()) {
      endOfInput_ = true;
      break;
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* lineFeed = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t taken = lineFeed ? static_cast<std::size_t>(lineFeed - start) : available;
    if (!discarding_) {
      // One byte more than the maximum may be a carriage return that the line end removes.
      if (line_.size() + taken > maximumLineLength_ + 1) {
        discarding_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(start, taken);
      }
    }
    begin_ += taken;
    if (lineFeed) {
      ++begin_;
      // None here means an overlong line was dropped; the loop goes on to the next one.
      if (auto line = finishLine(true)) return line;
    }
  }
  // A last line without a line end still counts.
  if (discarding_ || !line_.empty()) {
    if (auto line = finishLine(false)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> LineReader::finishLine(bool endedByLineFeed) {
  const bool tooLong = discarding_;
  discarding_ = false;
  if (endedByLineFeed && !line_.empty() && line_.back() == '\r') line_.pop_back();
  // Settles the extra byte let through earlier: with a maximum of 4, "abcd\r\n" yields "abcd",
  // while "abcde\n" is dropped.
  if (tooLong || line_.size() > maximumLineLength_) {
    ++discardedLineCount_;
    line_.clear();
    return std::nullopt;
  }
  std::string line = std::move(line_);
  // A moved-from string has unspecified contents, and the next line is appended to it.
  line_.clear();
  return line;
}

bool LineReader::fill() {
  begin_ = 0;
  end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A parent may hand us a non-blocking descriptor; wait for data instead of spinning.
      pollfd waiting{fd_, POLLIN, 0};
      while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
      }
      // A hang-up or error ends the wait too; the next read() tells which.
      continue;
    }
    return false;
  }
}

}  // namespace tovra
