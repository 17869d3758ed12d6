#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Does nothing when they are all present; refreshes the package lists only when something is missing.
# Needs root or sudo to install; without either it names the packages to install and fails.
set -euo pipefail

packages=(
  build-essential make cmake ninja-build pkg-config
  clang libclang-rt-14-dev lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-serial python3-pil zip unzip openssl tzdata
  libssl-dev zlib1g-dev libminizip-dev libiniparser-dev libstb-dev
  libmbedtls-dev libjansson-dev
  libdeflate-dev  # only the zip benchmark's rival
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "bootstrap: these Debian packages are missing and neither root nor sudo is at hand to install them:" >&2
    echo "  ${missing[*]}" >&2
    echo "bootstrap: install them as root with" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi

echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
