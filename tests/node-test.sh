#!/usr/bin/env bash
# Runs one Node.js test file (node --test) for CTest.
#   node-test.sh FILE [NEEDED...]
# Each NEEDED is a command that must be on PATH or a path that must exist.
# When one is missing the test is skipped (exit 77), unless ZELTO_REQUIRE_TOOLS
# is 1 (scripts/run-tests.sh, which installs them first): then it fails.
set -uo pipefail
# nginx lives in /usr/sbin, which a user's PATH may lack.
export PATH="$PATH:/usr/sbin:/sbin"
file=$1
shift
missing=()
for need in node "$@"; do
  if [[ $need == */* ]]; then
    [ -e "$need" ] || missing+=("$need")
  else
    command -v "$need" >/dev/null 2>&1 || missing+=("$need")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "not installed: ${missing[*]} (scripts/install-test-tools.sh installs them)"
  [ "${ZELTO_REQUIRE_TOOLS:-0}" = 1 ] && exit 1
  exit 77
fi
exec node --test --test-reporter=tap "$file"
