#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# (presets "default" of CMakePresets.json: build/, warnings are errors).
#   ZELTO_BUILD_DIR  a build directory in place of build/
#   ZELTO_JOBS       parallel compile and test jobs (default: the machine's cores)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELTO_BUILD_DIR:-}
jobs=${ZELTO_JOBS:-$(nproc)}
"$top/scripts/install-deps.sh"
# The browser and proxy tests' tools; with ZELTO_REQUIRE_TOOLS those tests fail
# rather than skip when a tool is missing.
"$top/scripts/install-test-tools.sh"
export ZELTO_REQUIRE_TOOLS=1
ZELTO_PRESET=default "$top/scripts/build.sh"
cd "$top"
ctest --preset default ${build:+--test-dir "$build"} -j "$jobs"
