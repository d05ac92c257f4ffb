#pragma once

#include <array>
#include <string_view>

#include "Platform/Foundation/ErrorEnum.hpp"

namespace tovra {

// Failures of a named pipe; the texts are what the callers log and store.
enum class NamedPipeError { failedToCreate, bufferIsFull, failedToWrite, brokenPipe };

}  // namespace tovra

template <>
struct platform::ErrorEnumTraits<tovra::NamedPipeError> {
  static constexpr std::string_view name = "NamedPipeError";
  static constexpr std::array<std::string_view, 4> texts{
      "Failed to create named pipe", "Buffer is full for message", "Error writing message",
      "Pipe is broken"};
};

