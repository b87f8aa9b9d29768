#!/usr/bin/env bash
# Configures and builds the project with a preset of CMakePresets.json.
#   ZELTO_PRESET     the preset (default "default": RelWithDebInfo in build/)
#   ZELTO_BUILD_DIR  a build directory in place of the preset's
#   ZELTO_JOBS       parallel compile jobs (default: the machine's cores)
# Further arguments go to the configure step (for example -DZELTO_WERROR=OFF).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${ZELTO_PRESET:-default}
build=${ZELTO_BUILD_DIR:-}
jobs=${ZELTO_JOBS:-$(nproc)}
cd "$top"
cmake -S "$top" --preset "$preset" ${build:+-B "$build"} "$@" >/dev/null
if [ -n "$build" ]; then
  cmake --build "$build" -j "$jobs"
else
  cmake --build --preset "$preset" -j "$jobs"
fi
