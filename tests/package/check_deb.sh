#!/usr/bin/env bash
# Builds the .deb from this build tree, unpacks it into a temporary root and checks that
# everything a desktop needs is where it belongs.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null
deb=$(ls "$work"/out/nuvra_*.deb)
dpkg-deb -x "$deb" "$work/root"

fail() { echo "FAIL: $*"; exit 1; }
for f in usr/bin/nuvra usr/bin/nuvra-server \
         usr/share/applications/io.nuvra.Nuvra.desktop \
         usr/share/metainfo/io.nuvra.Nuvra.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/io.nuvra.Nuvra.svg \
         usr/share/icons/hicolor/256x256/apps/io.nuvra.Nuvra.png; do
    [ -e "$work/root/$f" ] || fail "missing $f"
done
[ -x "$work/root/usr/bin/nuvra" ] || fail "nuvra is not executable"

entry="$work/root/usr/share/applications/io.nuvra.Nuvra.desktop"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
grep -qx 'Name=Nuvra' "$entry" || fail "desktop entry has no Name=Nuvra"
grep -qx 'Exec=nuvra' "$entry" || fail "desktop entry does not start nuvra"
grep -q '^Categories=.*InstantMessaging' "$entry" || fail "desktop entry categories"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libqt6network6 qt6-qpa-plugins libqt6sql6-sqlite libsodium23 \
           qt6-translations-l10n; do
    [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for rec in fonts-noto-cjk fonts-noto-color-emoji fonts-liberation2 fcitx5-frontend-qt6; do
    [[ "$recommends" == *"$rec"* ]] || fail "Recommends lacks $rec: $recommends"
done
echo "deb ok: $(basename "$deb")"
