#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELTO_BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"
# The browser and proxy tests' tools; with ZELTO_REQUIRE_TOOLS those tests fail
# rather than skip when a tool is missing.
"$top/scripts/install-test-tools.sh"
export ZELTO_REQUIRE_TOOLS=1
"$top/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
