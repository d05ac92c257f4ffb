/*
 * Generates random version 4 UUIDs and converts them to and from the 36-character text form. The
 * default constructor fills bytes_ from a per-thread engine and then fixes the version and variant
 * bits. fromString accepts both letter cases and any version, while uuidString writes upper case,
 * so a parsed text may come back in different case.
 */
#include "Platform/Foundation/UUID.hpp"

#include <random>

namespace platform {

namespace {

constexpr std::size_t textLength = 36;

bool isDashPosition(std::size_t index) noexcept { return index == 8 || index == 13 || index == 18 || index == 23; }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID::UUID() : bytes_{} {
  // One engine per thread, seeded once from the system's entropy: no lock, and threads never share
  // a sequence.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  for (std::size_t i = 0; i < bytes_.size(); i += 8) {
    // One draw supplies eight bytes, lowest byte first.
    auto value = engine();
    for (std::size_t j = 0; j < 8; ++j) {
      bytes_[i + j] = static_cast<std::uint8_t>(value & 0xFFU);
      value >>= 8U;
    }
  }
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0FU) | 0x40U);  // version 4
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3FU) | 0x80U);  // RFC 4122 variant
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != textLength) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      // nibble doesn't advance on a dash; the 32 remaining characters fill the bytes in pairs.
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    auto& byte = bytes[nibble / 2];
    // The first digit of a pair sets the high half, the second adds the low half: "3f" gives 0x30,
    // then 0x3F.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
    ++nibble;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(textLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before these bytes land at text positions 8, 13, 18 and 23, matching isDashPosition.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4U];
    text += digits[bytes_[i] & 0x0FU];
  }
  return text;
}

}  // namespace platform
