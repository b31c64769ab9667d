# Shared by the scripts: install the Debian packages that are missing.
# shellcheck shell=bash

nuvra_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# nuvra_require PACKAGE...: installs those not installed yet (apt-get update first).
nuvra_require() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    nuvra_sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive nuvra_sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

NUVRA_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libqt6sql6-sqlite
    libsodium-dev libbenchmark-dev)
# What the test suite checks the packaging with.
NUVRA_TEST_PACKAGES=(dpkg-dev desktop-file-utils appstream)
