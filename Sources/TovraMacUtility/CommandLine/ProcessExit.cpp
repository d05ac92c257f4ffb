#include "CommandLine/ProcessExit.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tovra {

void exitProcess(int status) noexcept {
  std::fflush(nullptr);
  std::_Exit(status);
}

void waitForever() noexcept {
  // pause() returns only after a handled signal; go back to sleep then.
  for (;;) ::pause();
}

}  // namespace tovra
