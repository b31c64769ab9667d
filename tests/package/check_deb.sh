#!/usr/bin/env bash
# Builds the .debs from this build tree, unpacks each into a temporary root and checks that
# everything a desktop needs is where it belongs, and that the server and its service come
# in a package of their own.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null
deb=$(ls "$work"/out/nuvra_*.deb)
server_deb=$(ls "$work"/out/nuvra-server_*.deb)
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$server_deb" "$work/server"

fail() { echo "FAIL: $*"; exit 1; }
for f in usr/bin/nuvra \
         usr/share/applications/io.nuvra.Nuvra.desktop \
         usr/share/metainfo/io.nuvra.Nuvra.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/io.nuvra.Nuvra.svg \
         usr/share/icons/hicolor/256x256/apps/io.nuvra.Nuvra.png; do
    [ -e "$work/root/$f" ] || fail "missing $f"
done
[ -x "$work/root/usr/bin/nuvra" ] || fail "nuvra is not executable"
# Installing the client installs no server and no service.
[ ! -e "$work/root/usr/bin/nuvra-server" ] || fail "the client package holds the server"
if find "$work/root" -name '*.service' -o -name 'sysusers.d' | grep -q .; then
    fail "the client package holds a service"
fi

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

# The server's package: the program, its unit, its user and its configuration file.
unit=usr/lib/systemd/system/nuvra-server.service
for f in usr/bin/nuvra-server "$unit" usr/lib/sysusers.d/nuvra-server.conf \
         etc/nuvra/nuvra-server.conf; do
    [ -e "$work/server/$f" ] || fail "nuvra-server package: missing $f"
done
[ -x "$work/server/usr/bin/nuvra-server" ] || fail "nuvra-server is not executable"
[ "$(dpkg-deb -f "$server_deb" Package)" = nuvra-server ] || fail "server package name"
server_depends=$(dpkg-deb -f "$server_deb" Depends)
for dep in libqt6network6 libqt6sql6-sqlite libqt6httpserver6 libsodium23; do
    [[ "$server_depends" == *"$dep"* ]] || fail "nuvra-server Depends lacks $dep: $server_depends"
done
[[ "$server_depends" != *libqt6widgets6* ]] || fail "the server depends on widgets"
dpkg-deb --ctrl-tarfile "$server_deb" | tar -tf - | grep -q '^\./conffiles$' ||
    fail "nuvra-server has no conffiles"
dpkg-deb --ctrl-tarfile "$server_deb" | tar -xOf - ./conffiles | grep -qx /etc/nuvra/nuvra-server.conf ||
    fail "the configuration file is not a conffile"
dpkg-deb --ctrl-tarfile "$server_deb" | tar -tf - | grep -q '^\./postinst$' ||
    fail "nuvra-server has no postinst"
grep -q '^User=nuvra-server$' "$work/server/$unit" || fail "the service runs as root"
grep -q '^StateDirectory=nuvra-server$' "$work/server/$unit" || fail "no state directory"
grep -q '^Restart=on-failure$' "$work/server/$unit" || fail "no restart on failure"
grep -q '^KillSignal=SIGTERM$' "$work/server/$unit" || fail "no stop signal"
nofile=$(sed -n 's/^LimitNOFILE=//p' "$work/server/$unit")
[ "${nofile:-0}" -ge 10100 ] || fail "LimitNOFILE ${nofile:-unset} is below the connection limit"
# The shipped configuration file is one the server reads.
sed 's|^db = .*|db = '"$work"'/check.sqlite|' "$work/server/etc/nuvra/nuvra-server.conf" \
    > "$work/check.conf"
said=$("$build/bin/nuvra-server" --config "$work/check.conf" accounts list 2>&1 || true)
[[ "$said" == *"check.sqlite: no such database"* ]] ||
    fail "the shipped configuration file does not read: $said"
if command -v systemd-analyze >/dev/null; then
    # Against this system's units and the program as the package installs it.
    mkdir "$work/units"
    sed "s|^ExecStart=/usr/bin/nuvra-server|ExecStart=$work/server/usr/bin/nuvra-server|" \
        "$work/server/$unit" > "$work/units/nuvra-server.service"
    systemd-analyze verify "$work/units/nuvra-server.service" 2>"$work/verify.log" ||
        { cat "$work/verify.log"; fail "systemd-analyze verify"; }
    if [ -s "$work/verify.log" ]; then
        cat "$work/verify.log"
        fail "systemd-analyze verify warns"
    fi
fi
echo "deb ok: $(basename "$deb") $(basename "$server_deb")"
