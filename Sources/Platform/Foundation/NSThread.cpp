/*
 * Captures the calling thread's stack as raw addresses in a fixed array, then has them turned into
 * texts; a stack deeper than maximumFrames loses its outermost frames.
 */
#include "Platform/Foundation/NSThread.hpp"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace platform {

std::vector<std::string> NSThread::callStackSymbols() {
  std::array<void*, Constants::maximumFrames> frames{};
  const int count = backtrace(frames.data(), Constants::maximumFrames);
  if (count <= 0) return {};
  // backtrace_symbols hands back one malloc'ed block for all texts.
  const std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames.data(), count), &std::free);
  if (!symbols) return {};
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  // Copies each text before the block is freed on return.
  for (int i = 0; i < count; ++i) result.emplace_back(symbols.get()[i]);
  return result;
}

}  // namespace platform
