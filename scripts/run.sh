#!/usr/bin/env bash
# Builds the utility and runs it on the simulated audio system; commands are read from stdin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/Sources/tovra-mac-utility "$@"
