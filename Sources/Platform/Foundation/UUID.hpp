#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A universally unique identifier: 16 bytes, a new one random (version 4, RFC 4122 variant).
class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // A new random identifier. Safe to call from any thread.
  UUID();
  explicit UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // The identifier a text names, in the form uuidString() writes (either letter case); none for any
  // other text.
  static std::optional<UUID> fromString(std::string_view text);

  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F": upper-case hexadecimal in groups of 8-4-4-4-12.
  std::string uuidString() const;
  const Bytes& bytes() const noexcept { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_;
};

}  // namespace platform
