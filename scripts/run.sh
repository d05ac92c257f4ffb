#!/usr/bin/env bash
# Builds the utility and the capture demo, and runs the demo: it starts the utility on the simulated
# audio system, reads both pipes as the desktop application does, says "start", writes what arrives
# into two WAV files (48 kHz mono float) in build/demo/, then asks for "status" and "getDevices",
# prints both replies and says "stop" and "exit". Arguments go to the demo (--seconds, --output-dir,
# --utility). The demo uses the fixed /tmp paths and ends any other running instance of the utility.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/Tools/tovra-capture-demo --utility build/release/Sources/tovra-mac-utility \
  --output-dir build/demo "$@"
