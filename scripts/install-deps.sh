#!/usr/bin/env bash
# Installs, when missing, every Debian package the build and the tests need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev lld
  nlohmann-json3-dev libutf8proc-dev libre2-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev diffutils git tinyproxy
  nodejs npm
  # web fetch: IDNA for its URL parser; python3 (and nodejs above) for its tests
  libicu-dev python3
  # code lens: the checks it runs, for its toolchain tests
  cargo rustc rustfmt rust-clippy
)
# Node.js may come from another repository than Debian's, whose nodejs
# package carries npm itself: a working command counts as installed, so apt
# is never asked for a Debian npm that would conflict with it.
declare -A commands=([nodejs]=node [npm]=npm)
missing=()
for p in "${packages[@]}"; do
  if [ -n "${commands[$p]:-}" ] && command -v "${commands[$p]}" >/dev/null 2>&1; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
