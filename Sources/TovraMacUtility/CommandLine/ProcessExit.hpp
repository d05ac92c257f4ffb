#pragma once

namespace tovra {

// Ends the process at once with the status, after flushing every buffered output stream.
// std::exit would run static destructors while capture threads may still log and write; _Exit
// leaves everything in place, which is what "exit" wants anyway.
[[noreturn]] void exitProcess(int status) noexcept;

// Blocks the calling thread for good without using the processor; signals still end the process.
[[noreturn]] void waitForever() noexcept;

}  // namespace tovra
