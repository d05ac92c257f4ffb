#pragma once

#include <array>
#include <string_view>

#include "Platform/Foundation/ErrorEnum.hpp"

namespace tovra {

// Why a reply could not be connected; the texts are what the callers log and store.
enum class UnixSocketError { failedToCreate, failedToConnect };

}  // namespace tovra

template <>
struct platform::ErrorEnumTraits<tovra::UnixSocketError> {
  static constexpr std::string_view name = "UnixSocketError";
  static constexpr std::array<std::string_view, 2> texts{"Failed to create socket",
                                                         "Failed to connect to socket"};
};

