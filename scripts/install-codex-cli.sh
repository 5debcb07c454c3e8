#!/usr/bin/env bash
# Installs the Codex command-line agent that the real-CLI tests talk to into a cache folder of
# the build (default build/codex-cli). Does nothing when that version is already there.
set -euo pipefail
version=0.169.0
dest=${1:-build/codex-cli}
if [ -x "$dest/node_modules/.bin/codex" ] && [ "$(cat "$dest/.version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
mkdir -p "$dest"
npm install --prefix "$dest" --no-save --no-audit --no-fund --loglevel=error "@openai/codex@$version"
echo "$version" >"$dest/.version"
