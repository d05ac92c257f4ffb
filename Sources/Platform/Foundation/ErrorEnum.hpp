#pragma once

// Typed error enumerations whose case texts are their messages. The mechanism knows no enumeration:
// each layer specialises platform::ErrorEnumTraits for its own.
//
// An enumeration opts in by specialising ErrorEnumTraits with its category name and the text of
// every case, in declaration order (the case's value is its position):
//
//   template <> struct platform::ErrorEnumTraits<tovra::UnixSocketError> {
//     static constexpr std::string_view name = "UnixSocketError";
//     static constexpr std::array<std::string_view, 2> texts{"Failed to create socket", ...};
//   };
//
// Errors are then thrown as std::system_error(makeErrorCode(e)); a handler tells the kinds apart
// by category (isErrorOf<E>) and case (errorCase<E>), and caseText(e) gives the message.
// what() of such a std::system_error is exactly the case text.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace platform {

template <typename E>
struct ErrorEnumTraits;

template <typename E>
constexpr std::string_view caseText(E value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  constexpr auto& texts = ErrorEnumTraits<E>::texts;
  return index < texts.size() ? texts[index] : std::string_view{};
}

// A case rebuilt from its text; an unknown text yields none.
template <typename E>
constexpr std::optional<E> caseFromText(std::string_view text) noexcept {
  constexpr auto& texts = ErrorEnumTraits<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E>
class ErrorEnumCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return ErrorEnumTraits<E>::name.data(); }
  std::string message(int value) const override {
    return std::string(caseText(static_cast<E>(value)));
  }
};

template <typename E>
const std::error_category& errorCategory() noexcept {
  static const ErrorEnumCategory<E> category;
  return category;
}

template <typename E>
std::error_code makeErrorCode(E value) noexcept {
  return {static_cast<int>(value), errorCategory<E>()};
}

template <typename E>
bool isErrorOf(const std::error_code& code) noexcept {
  return code.category() == errorCategory<E>();
}

// The case an error code holds, when it belongs to E.
template <typename E>
std::optional<E> errorCase(const std::error_code& code) noexcept {
  if (!isErrorOf<E>(code)) return std::nullopt;
  return static_cast<E>(code.value());
}

template <typename E>
[[noreturn]] void throwError(E value) {
  throw std::system_error(makeErrorCode(value));
}

}  // namespace platform
