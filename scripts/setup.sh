#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks and builds the application.
# Usage: scripts/setup.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

packages=(g++ cmake make pkg-config
  libwebkit2gtk-4.1-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libarchive-dev minisign
  libsecret-1-dev libicu-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  desktop-file-utils xvfb xauth dbus gnome-keyring libsecret-tools fonts-noto-cjk xdotool openbox
  poppler-utils)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZ_GTK=ON -DOZ_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)"
