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
    libsodium-dev libgnutls28-dev libbenchmark-dev libicu-dev
    qt6-httpserver-dev qt6-websockets-dev)
# What the client needs beside its libraries: Qt's own texts in Chinese, the fonts for our
# Latin and Chinese texts and colour emoji, and fcitx5's way into Qt 6 windows.
NUVRA_RUN_PACKAGES=(qt6-translations-l10n fonts-noto-cjk fonts-noto-color-emoji
    fonts-liberation2 fcitx5-frontend-qt6)
# What the test suite checks with: the packaging (CPack's dependency scan needs `file`;
# systemd-analyze verifies the server's unit),
# Qt's Chinese texts, a private session bus for the notifications, test certificates, the
# fonts whose emoji are checked by their pixels, an input method typing pinyin on a
# private X server, and PostgreSQL with Qt's driver for it, for the suites of several server
# nodes (each starts a throwaway cluster of its own; the system one is never used).
NUVRA_TEST_PACKAGES=(dpkg-dev file desktop-file-utils appstream qt6-translations-l10n dbus
    gnutls-bin fonts-noto-cjk fonts-noto-color-emoji fonts-liberation2 xvfb xdotool fcitx5
    fcitx5-chinese-addons fcitx5-frontend-qt6 postgresql libqt6sql6-psql systemd)
