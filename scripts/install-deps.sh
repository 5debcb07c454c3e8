#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config jq clang libclang-rt-14-dev clang-19 libclang-rt-19-dev lld
  nlohmann-json3-dev libcurl4-openssl-dev libboost1.81-dev libhidapi-dev libcli11-dev
  libfmt-dev libre2-dev libssl-dev libicu-dev libsystemd-dev dbus-daemon
  libgtest-dev libgmock-dev libbenchmark-dev
  sox libsox-fmt-all libsndfile1-dev
  libpango1.0-dev libcairo2-dev fonts-wqy-microhei fonts-dejavu-core fontconfig
  python3 python3-jsonschema python3-dbusmock
  # A GTK application for the tests of application identity and typing.
  python3-gi gir1.2-gtk-3.0
  # The X11 desktop, and the private X sessions its tests run real programs in.
  libx11-dev libxtst-dev libxi-dev libxfixes-dev libatspi2.0-dev
  xvfb xauth openbox at-spi2-core dbus dbus-x11 zenity xterm
  # The card windows: the primary monitor's place through RandR.
  libxrandr-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
