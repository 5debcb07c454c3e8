#!/usr/bin/env bash
# Installs the Debian packages the program needs. Safe to run again.
#   scripts/install-deps.sh run    what building and running the program needs (scripts/run.sh)
#   scripts/install-deps.sh test   that and everything the tests, benchmarks, sanitizer and fuzz
#                                  builds need (scripts/test.sh); the default
set -euo pipefail

mode=${1:-test}
case "$mode" in
  run | test) ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

# Building the program (g++, CMake, Ninja) and the libraries it links.
run_packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libboost1.81-dev libhidapi-dev libcli11-dev
  libfmt-dev libre2-dev libssl-dev libicu-dev libsystemd-dev
  libpango1.0-dev libcairo2-dev fonts-wqy-microhei fonts-dejavu-core fontconfig
  # The X11 desktop and the card windows (the primary monitor's place through RandR).
  libx11-dev libxtst-dev libxi-dev libxfixes-dev libxrandr-dev
  # What the program talks to on a desktop: the session bus, the accessibility bus launcher,
  # the speech settings dialog; curl for the control API examples.
  dbus at-spi2-core zenity curl
)

# The tests, benchmarks and checks: the compiler cache, clang 19 for the sanitizer and fuzz
# builds, lld, GoogleTest and Google Benchmark, the private buses, D-Bus mocks and X sessions
# the suites run real programs in, and the audio tools of the fixtures.
test_packages=(
  ccache jq clang libclang-rt-14-dev clang-19 libclang-rt-19-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  sox libsox-fmt-all libsndfile1-dev
  python3 python3-jsonschema python3-dbusmock
  # The desktop menu client panels use, to talk to the status item as they do; a GTK
  # application for the tests of application identity and typing.
  python3-gi gir1.2-dbusmenu-glib-0.4 gir1.2-gtk-3.0
  dbus-daemon dbus-x11 libatspi2.0-dev
  xvfb xauth openbox xterm
  # The applications the X11 dictation tests type into, the accessibility library their
  # helper reads a text editor's documents with, and gdbus, which asks QTerminal for its
  # second tab and window.
  firefox-esr chromium xfce4-terminal mousepad gir1.2-atspi-2.0
  featherpad qterminal kwrite gnome-text-editor libreoffice-writer libreoffice-gtk3
  libglib2.0-bin vim-gtk3 kitty thunderbird
)

packages=("${run_packages[@]}")
[ "$mode" = run ] || packages+=("${test_packages[@]}")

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
