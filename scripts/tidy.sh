#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the naming rules) on the C++ sources changed since the branch left
# main, or on the whole tree with --all (what the test command runs). Needs a configured build for its compile
# commands (default: build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TOVRA_TIDY_BUILD:-build/dev}
if ! command -v run-clang-tidy >/dev/null; then
  echo "clang-tidy: skipped, run-clang-tidy is not installed"
  exit 0
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang-tidy: skipped, no $build/compile_commands.json"
  exit 0
fi
files=()
if [ "${1:-}" = "--all" ]; then
  mapfile -t files < <(git ls-files 'Sources/*.cpp' 'Tests/*.cpp' 'Benchmarks/*.cpp')
else
  base=$(git merge-base HEAD "${TOVRA_TIDY_BASE:-main}" 2>/dev/null || true)
  if [ -z "$base" ]; then
    echo "clang-tidy: skipped, no merge base with ${TOVRA_TIDY_BASE:-main}"
    exit 0
  fi
  # A changed header is checked through the sources of its folder.
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- 'Sources/*' 'Tests/*' 'Benchmarks/*')
  for path in "${changed[@]}"; do
    case "$path" in
      *.cpp) files+=("$path") ;;
      *.hpp) for cpp in "$(dirname "$path")"/*.cpp; do [ -f "$cpp" ] && files+=("$cpp"); done ;;
    esac
  done
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | grep -v '^$' || true)
fi
if ((${#files[@]} == 0)); then
  echo "clang-tidy: nothing changed"
  exit 0
fi
echo "clang-tidy: ${#files[@]} files"
# Paths as regular expressions anchored at the tree, so a file name never matches another's part.
patterns=()
for file in "${files[@]}"; do patterns+=("$(pwd)/${file//./\\.}\$"); done
run-clang-tidy -p "$build" -j "${TOVRA_TIDY_JOBS:-4}" -quiet "${patterns[@]}"
