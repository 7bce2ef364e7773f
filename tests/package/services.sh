#!/usr/bin/env bash
# The service packages' maintainer scripts in a Debian system (chroot), from
# an upgrade of the previous release to removal and purge:
#   services.sh ROOT VERSION PREVIOUS LABEL DEB...
# DEB: the packages of this release that ship a systemd unit, and
# libtavoshm, which they depend on; PREVIOUS: the release before (the
# changelog's second entry), made of the same files under its version and
# without maintainer scripts, as that release shipped them.
# No systemd runs in a chroot: the scripts are told it does (a
# /run/systemd/system of the root's own), and systemctl and
# deb-systemd-invoke are stand-ins that note their arguments, while the
# root's real deb-systemd-helper keeps its links and records. A unit is
# enabled as `systemctl enable` does it, by its link in
# multi-user.target.wants. Checked: an upgrade from PREVIOUS reloads systemd
# and restarts each service that runs, an upgrade to the same version
# stops none (the upgrade from a release that has these scripts), a removal
# stops each, a purge leaves no link or record.
# Leaves the root without the packages. Root only.
set -euo pipefail
root=$(realpath "$1") version=$2 previous=$3 label=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TAVOSHM_IN_CHROOT_NAMESPACE:-}" ]; then
    export TAVOSHM_IN_CHROOT_NAMESPACE=1
    debs=()
    for deb in "$@"; do debs+=("$(realpath "$deb")"); done
    exec "$here/in-chroot.sh" --outside "$root" "$0" "$root" "$version" "$previous" "$label" "${debs[@]}"
fi
fail() { echo "$label: $*"; exit 1; }
work=/tmp/services
rm -rf "${root:?}$work" && mkdir -p "$root$work/current" "$root$work/previous" "$root$work/stubs"
in_root() { chroot "$root" env -i PATH=$work/stubs:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# The packages of this release, and those of the previous one: its version,
# the same version asked of libtavoshm, no maintainer scripts.
packages=() units=() current=() previous_debs=()
for deb in "$@"; do
    name=$(dpkg-deb -f "$deb" Package)
    packages+=("$name")
    current+=("$work/current/$(basename "$deb")")
    previous_debs+=("$work/previous/${name}_$previous.deb")
    cp "$deb" "$root$work/current/"
    mapfile -t -O "${#units[@]}" units < <(dpkg-deb -c "$deb" | sed -n 's|.* \./lib/systemd/system/\(.*\.service\)$|\1|p')
    unpacked=$root$work/unpacked-$name
    dpkg-deb -R "$deb" "$unpacked"
    rm -f "$unpacked"/DEBIAN/{preinst,postinst,prerm,postrm}
    sed -i -e "s/^Version: .*/Version: $previous/" -e "s/libtavoshm (= $version)/libtavoshm (= $previous)/" \
        "$unpacked/DEBIAN/control"
    dpkg-deb -b "$unpacked" "$root${previous_debs[-1]}" >/dev/null
    rm -rf "$unpacked"
done
[ ${#units[@]} -gt 0 ] || fail "none of ${packages[*]} ships a systemd unit"
service_packages=()
for name in "${packages[@]}"; do [ "$name" = libtavoshm ] || service_packages+=("$name"); done

# Stand-ins for what only a running systemd answers: each notes its arguments.
for program in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>%s/calls\n' "$program" "$work" >"$root$work/stubs/$program"
    chmod +x "$root$work/stubs/$program"
done
calls() { sort "$root$work/calls" 2>/dev/null; : >"$root$work/calls"; }
# expect_calls WHAT LINE...: what the stand-ins noted since the last look.
expect_calls() {
    local what=$1 got want
    shift
    got=$(calls)
    want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
    [ "$got" = "$want" ] || fail "$what: the scripts called '$got', not '$want'"
    echo "$label: $what: $(paste -sd ';' <<<"${want:-no calls}" | sed 's/;/; /g')"
}
per_unit() { for unit in "${units[@]}"; do printf "$1\n" "$unit"; done; }
link() { echo "$root/etc/systemd/system/multi-user.target.wants/$1"; }
dpkg_log_lines() { wc -l <"$root/var/log/dpkg.log"; }

echo "$label: the previous release ($previous) installed, ${units[*]} enabled"
in_root apt-get -qq -y install "${previous_debs[@]}" >"$root$work/apt.log" 2>&1 ||
    fail "apt did not install the previous release: $(cat "$root$work/apt.log")"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
for unit in "${units[@]}"; do ln -s "/lib/systemd/system/$unit" "$(link "$unit")"; done

mkdir -p "$root/run/systemd/system"
log_before=$(dpkg_log_lines)
in_root dpkg -i "${current[@]}" >/dev/null
for name in "${packages[@]}"; do
    tail -n "+$((log_before + 1))" "$root/var/log/dpkg.log" | grep -q " upgrade $name:[a-z0-9]* $previous $version$" ||
        fail "dpkg logged no upgrade of $name from $previous to $version"
done
expect_calls "an upgrade from $previous" \
    "$(per_unit 'systemctl --system daemon-reload')" "$(per_unit 'deb-systemd-invoke try-restart %s')"
for unit in "${units[@]}"; do
    [ -L "$(link "$unit")" ] || fail "the upgrade removed the link that enabled $unit"
    [ -f "$root/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" ] ||
        fail "the upgrade left no record of $unit's links for deb-systemd-helper"
done

in_root dpkg -i "${current[@]}" >/dev/null
expect_calls "an upgrade to the same version (the old prerm stops nothing)" \
    "$(per_unit 'systemctl --system daemon-reload')" "$(per_unit 'deb-systemd-invoke try-restart %s')"

in_root dpkg --remove "${service_packages[@]}" >/dev/null
expect_calls "a removal" "$(per_unit 'deb-systemd-invoke stop %s')" "$(per_unit 'systemctl --system daemon-reload')"

in_root dpkg --purge "${service_packages[@]}" >/dev/null
# deb-systemd-helper reloads systemd itself once it removed a unit's links.
expect_calls "a purge" "$(per_unit 'systemctl daemon-reload')"
left=()
for unit in "${units[@]}"; do
    [ ! -e "$(link "$unit")" ] && [ ! -L "$(link "$unit")" ] || left+=("$(link "$unit")")
    [ ! -L "$root/etc/systemd/system/$unit" ] || left+=("a mask of $unit")
    while read -r record; do left+=("$record"); done < <(grep -rl -- "$unit" "$root/var/lib/systemd/deb-systemd-helper-enabled" 2>/dev/null)
done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
echo "$label: purged: no link, mask or record of ${units[*]} left"

rm -rf "$root/run/systemd" "${root:?}$work"
in_root dpkg --purge libtavoshm >/dev/null
