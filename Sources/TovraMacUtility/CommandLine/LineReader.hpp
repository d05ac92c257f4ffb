#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovra {

// Reads lines from a descriptor with read(2) and a buffer of its own, so that no stream state or
// locale gets in the way: every byte (NUL, invalid UTF-8) reaches the caller unchanged.
//
// A line ends at a line feed; a carriage return right before it is removed as well. The last line
// needs no line end. A line longer than the maximum is skipped whole (its bytes are never held),
// so an absurd line costs no more memory than the maximum.
class LineReader {
 public:
  struct Constants {
    static constexpr std::size_t readSize = 64 * 1024;
    static constexpr std::size_t maximumLineLength = 1024 * 1024;
  };

  explicit LineReader(int fd, std::size_t maximumLineLength = Constants::maximumLineLength);

  // The next line without its line end; blocks until one is complete. None at the end of input
  // (or on a read error other than an interruption, which ends the input as well).
  std::optional<std::string> nextLine();

  // Lines skipped for their length so far.
  std::size_t discardedLineCount() const noexcept { return discardedLineCount_; }

 private:
  // Fills the buffer; false at the end of input.
  bool fill();
  // Ends the line in line_; none when it was too long. A carriage return is part of the line end
  // only before a line feed.
  std::optional<std::string> finishLine(bool endedByLineFeed);

  int fd_;
  std::size_t maximumLineLength_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string line_;
  bool discarding_ = false;
  bool endOfInput_ = false;
  std::size_t discardedLineCount_ = 0;
};

}  // namespace tovra
