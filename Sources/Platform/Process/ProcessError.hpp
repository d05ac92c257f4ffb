/*
 * Names the two ways a launch can fail and gives them their texts through a trait specialization.
 */
#pragma once

#include <array>
#include <string_view>

#include "Platform/Foundation/ErrorEnum.hpp"

namespace platform {

// Failures of Process::launch().
enum class ProcessError { alreadyLaunched, failedToLaunch };

}  // namespace platform

template <>
struct platform::ErrorEnumTraits<platform::ProcessError> {
  static constexpr std::string_view name = "ProcessError";
  // Kept in enumerator order: index 0 belongs to alreadyLaunched.
  static constexpr std::array<std::string_view, 2> texts{"The process was already launched",
                                                         "Failed to launch the process"};
};
