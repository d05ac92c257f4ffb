#pragma once

// A private PulseAudio server for one test, started through scripts/pulse-test-server.sh: its own
// runtime folder and socket, a null sink as the default output and a pipe source as the default
// input. PULSE_SERVER points this process (and the tools the test runs) at it.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace platform::testing {

class PulseTestServer {
 public:
  // Why servers cannot run here (no pulseaudio binary), empty when they can.
  static std::string unavailableReason();

  // Starts a server in a new folder; false with the script's output in `error` when it fails.
  bool start(std::string& error);
  // Starts a server again in the same folder (same socket), after kill().
  bool restart(std::string& error);
  // SIGKILL, as a crashing server would go.
  void kill();
  // Stops the server and removes its folder; also from the destructor.
  void stop();
  ~PulseTestServer();

  const std::string& sink() const { return values_.at("TOVRA_PULSE_TEST_SINK"); }
  const std::string& source() const { return values_.at("TOVRA_PULSE_TEST_SOURCE"); }
  const std::string& fifo() const { return values_.at("TOVRA_PULSE_TEST_FIFO"); }
  const std::string& folder() const { return values_.at("TOVRA_PULSE_TEST_DIR"); }

 private:
  bool run(const std::string& arguments, std::string& error);

  std::map<std::string, std::string> values_;
};

// Runs a shell command; its exit status.
int runCommand(const std::string& command);
// Runs a shell command; its standard output.
std::string commandOutput(const std::string& command);
// Whether a program of that name is on the PATH.
bool haveProgram(const std::string& name);
// Reads a file of native float32 samples.
std::vector<float> readFloats(const std::string& path);
void writeFloats(const std::string& path, const std::vector<float>& samples);

}  // namespace platform::testing
