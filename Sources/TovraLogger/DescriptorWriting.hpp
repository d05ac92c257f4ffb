#pragma once

#include <string_view>

namespace tovra {

// Writes all of bytes to fd, starting with one write(2) so that a line reaches a pipe or an
// O_APPEND file in one piece; a partial write or an interruption is continued. False when the rest
// could not be written.
bool writeWhole(int fd, std::string_view bytes) noexcept;

}  // namespace tovra
