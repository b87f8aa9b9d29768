#!/usr/bin/env bash
# Installs what the browser, proxy, live-stream and client tests need, when
# missing: Debian's chromium, nginx with its RTMP module (libnginx-mod-rtmp),
# openssl, curl, tidy and python3-html5lib (the content and player pages'
# validators),
# Node.js with npm, and playwright-core (npm ci in tests/browser, from its
# package-lock.json). ffmpeg and ffprobe come with install-deps.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

extra=(chromium nginx libnginx-mod-rtmp openssl curl tidy python3-html5lib)
command -v npm >/dev/null 2>&1 || extra+=(nodejs npm)
"$top/scripts/install-deps.sh" "${extra[@]}"

cd "$top/tests/browser"
stamp=node_modules/.installed-from-package-lock.json
if ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
