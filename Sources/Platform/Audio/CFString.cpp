#include "Platform/Audio/CFString.hpp"

#include <atomic>

namespace platform {

struct CFStringObject {
  explicit CFStringObject(std::string_view value) : text(value) {}
  mutable std::atomic<long> referenceCount{1};
  const std::string text;
};

CFStringRef CFStringCreate(std::string_view text) { return new CFStringObject(text); }

CFStringRef CFRetain(CFStringRef string) noexcept {
  if (string != nullptr) string->referenceCount.fetch_add(1, std::memory_order_relaxed);
  return string;
}

void CFRelease(CFStringRef string) noexcept {
  if (string == nullptr) return;
  // acq_rel: the thread that frees the string sees every write made through other references.
  if (string->referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete string;
}

std::string CFStringToString(CFStringRef string) { return string == nullptr ? std::string{} : string->text; }

}  // namespace platform
