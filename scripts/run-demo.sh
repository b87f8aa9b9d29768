#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo IOC with its start-up script.
# Arguments are passed to the IOC (for example -S to run without a shell).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
cd "$top/iocBoot/iocZeltoDemo"
exec "${ZELTO_BUILD_DIR:-$top/build}/zeltoDemoApp/zeltoDemo" "$@" st.cmd
