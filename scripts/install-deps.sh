#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libavcodec-dev libavformat-dev libswscale-dev libavutil-dev ffmpeg
  libturbojpeg0-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang
)
# Extra packages a caller may ask for (for example the browser or proxy tests).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
