// The entry point: the command line and the command loop run in one task of the shared pool, while
// the main thread serves the main run loop for the life of the process (capture notifications are
// delivered there, so nothing else may block it).
#include <string>
#include <vector>

#include "CommandLine/TovraMacUtility.hpp"
#include "Platform/Runtime/RunLoop.hpp"
#include "Platform/Runtime/Tasks.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  platform::Task([arguments = std::move(arguments)] { tovra::TovraMacUtility::main(arguments); });
  platform::RunLoop::main().run();
}
