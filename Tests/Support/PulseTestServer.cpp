/*
 * Drives the server script through the shell and keeps the NAME=value lines it prints as the state
 * of the running server. A start or restart fills that map and points PULSE_SERVER at the server;
 * kill() leaves the map in place, so that restart() can find the folder, and stop() empties it.
 * The free functions run commands and move raw float samples to and from files.
 */
#include "Support/PulseTestServer.hpp"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::testing {

std::string PulseTestServer::unavailableReason() {
  if (!haveProgram("pulseaudio")) return "no pulseaudio binary is installed (scripts/install-deps.sh installs it)";
  if (!haveProgram("pactl")) return "no pactl binary is installed (pulseaudio-utils)";
  return {};
}

bool PulseTestServer::start(std::string& error) { return run("start", error); }

// Needs an earlier successful start: folder() throws std::out_of_range when the map has no folder.
bool PulseTestServer::restart(std::string& error) { return run("start '" + folder() + "'", error); }

bool PulseTestServer::run(const std::string& arguments, std::string& error) {
  // The server ends with this process, also when a test crashes or is killed on a time-out.
  const std::string output = commandOutput("TOVRA_PULSE_TEST_OWNER=" + std::to_string(getpid()) + " " +
                                           TOVRA_PULSE_TEST_SERVER_SCRIPT + " " + arguments + " 2>&1");
  std::istringstream lines(output);
  std::string line;
  std::map<std::string, std::string> values;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Splits at the first equals sign, so "A=b=c" stores "b=c" under A.
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // On failure values_ keeps its old content, so after a failed restart stop() can still remove
  // the folder.
  if (!values.contains("PULSE_SERVER") || !values.contains("TOVRA_PULSE_TEST_PID")) {
    error = output;
    return false;
  }
  values_ = std::move(values);
  setenv("PULSE_SERVER", values_["PULSE_SERVER"].c_str(), 1);
  return true;
}

void PulseTestServer::kill() {
  if (!values_.contains("TOVRA_PULSE_TEST_PID")) return;
  ::kill(static_cast<pid_t>(std::stol(values_["TOVRA_PULSE_TEST_PID"])), SIGKILL);
}

void PulseTestServer::stop() {
  if (!values_.contains("TOVRA_PULSE_TEST_DIR")) return;
  runCommand(std::string(TOVRA_PULSE_TEST_SERVER_SCRIPT) + " stop '" + folder() + "' >/dev/null 2>&1");
  // Makes a second stop(), such as the destructor's, do nothing.
  values_.clear();
}

PulseTestServer::~PulseTestServer() { stop(); }

// std::system returns a wait status, not the plain exit code: on Linux an exit with 1 comes back
// as 256. Compare with 0 only.
int runCommand(const std::string& command) { return std::system(command.c_str()); }

std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // A pipe that can't be opened looks like a command without output.
  if (pipe == nullptr) return output;
  char buffer[512];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
  pclose(pipe);
  return output;
}

bool haveProgram(const std::string& name) { return runCommand("command -v " + name + " >/dev/null 2>&1") == 0; }

std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Bytes after the last whole float are dropped: 10 bytes give 2 samples. A file that can't be
  // opened gives none.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

void writeFloats(const std::string& path, const std::vector<float>& samples) {
  // Opening this way replaces what the file held before.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

}  // namespace platform::testing
