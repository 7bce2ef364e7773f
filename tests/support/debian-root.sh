#!/usr/bin/env bash
# Roots of Debian packages of another architecture or release, for building
# against them, running under qemu-user or entering with chroot:
#   tests/support/debian-root.sh ARCH SUITE ROOT PACKAGE...
#       the named packages alone, unpacked into ROOT (no maintainer script
#       runs), e.g. armhf bullseye build/roots/bullseye libc6 libc6-dev;
#   tests/support/debian-root.sh [--with-depends] ARCH SUITE ROOT [FILE.deb...] [PACKAGE...]
#       an install as apt makes it: apt's resolver takes the packages, local
#       files or named, with what they depend on from the archive (a
#       simulated install, which fails as apt would refuse them), and all of
#       it is unpacked into ROOT (local files imply --with-depends);
#   tests/support/debian-root.sh --system ARCH SUITE ROOT [PACKAGE...]
#       a Debian system made by mmdebstrap, with apt and its lists, for
#       chroot (root only; ARCH the machine's own).
# apt works with a private state folder beside ROOT (ROOT.apt): the machine's
# own sources, lists, architectures and installed packages stay untouched.
# The archive's address is the one this machine's apt sources already name.
# A root of named packages or a system is made once and kept; downloads and
# lists are kept in ROOT.apt.
set -euo pipefail
system= with_depends=
case "${1:-}" in
    --system) system=1; shift ;;
    --with-depends) with_depends=1; shift ;;
esac
if [ $# -lt 3 ] || { [ -z "$system" ] && [ $# -lt 4 ]; }; then
    echo "usage: $0 [--system] ARCH SUITE ROOT PACKAGE..." >&2
    exit 2
fi
arch=$1 suite=$2 root=$(realpath -m "$3")
shift 3

# The first archive address of the machine's sources that serves Debian's
# main release (not its security archive), in either sources format.
archive_address() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -e "$file" ] || continue
        awk '/^URIs:/ { uri = $2 } /^Suites:/ { main = $0 !~ /-security/ }
             /^$/ { if (uri && main) { print uri; exit } uri = "" }
             END { if (uri && main) print uri }' "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$file" ] || continue
        awk '$1 == "deb" && $0 !~ /-security/ { for (n = 2; n <= NF; n++) if ($n ~ /^[a-z]+:\/\//) { print $n; exit } }' "$file"
    done
}

uri=$(archive_address | grep -m1 -i debian || true)
[ -n "$uri" ] || uri=$(archive_address | head -n1)
if [ -z "$uri" ]; then
    echo "$0: no Debian archive address in this machine's apt sources" >&2
    exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

local_debs=() names=()
for package; do
    if [[ "$package" == *.deb ]]; then local_debs+=("$(realpath "$package")"); else names+=("$package"); fi
done
[ ${#local_debs[@]} -eq 0 ] || with_depends=1
stamp=$root/.unpacked
wanted="$arch $suite ${system:+system }${with_depends:+with-depends }$*"
if [ ${#local_debs[@]} -eq 0 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    exit 0
fi
rm -rf "$root"

if [ -n "$system" ]; then
    mkdir -p "$(dirname "$root")"
    include=$(IFS=,; echo "${names[*]}")
    mmdebstrap --quiet --variant=apt --architectures="$arch" --skip=cleanup/apt/lists \
        --keyring="$keyring" ${include:+--include="$include"} "$suite" "$root" "deb $uri $suite main"
    echo "$wanted" >"$stamp"
    exit 0
fi

state=$root.apt
[ "$(cat "$state/.for" 2>/dev/null)" = "$arch $suite $uri" ] || rm -rf "$state"
mkdir -p "$root" "$state/lists/partial" "$state/archives/partial" "$state/etc/preferences.d" "$state/debs"
echo "$arch $suite $uri" >"$state/.for"
: >"$state/status"
echo "deb [arch=$arch signed-by=$keyring] $uri $suite main" >"$state/etc/sources.list"
apt_options=(
    -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
    -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
    -o "Dir::Cache=$state" -o "Dir::Cache::archives=$state/archives"
    -o "Dir::Etc::SourceList=$state/etc/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
    -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=$state/etc/preferences.d"
    -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
)
apt-get -qq "${apt_options[@]}" update

if [ -n "$with_depends" ]; then
    # What apt would install on an empty system of that release: the local
    # packages and their dependencies, resolved from the archive.
    plan=$(apt-get "${apt_options[@]}" --simulate install "${local_debs[@]}" "${names[@]}" 2>&1) || {
        echo "$plan" >&2
        echo "$0: apt refuses to install ${local_debs[*]##*/} ${names[*]} on Debian $suite $arch" >&2
        exit 1
    }
    [ ${#local_debs[@]} -eq 0 ] || echo "apt on Debian $suite $arch: $(grep -c '^Inst ' <<<"$plan") packages would be installed"
    apt-get -qq "${apt_options[@]}" --download-only --yes install "${local_debs[@]}" "${names[@]}" >/dev/null
    to_unpack=("${local_debs[@]}")
    ours=" $(for deb in "${local_debs[@]}"; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')"
    # "Inst NAME (VERSION ORIGIN [ARCH]) ...": the archive's file is NAME_VERSION_ARCH.deb.
    while read -r name version architecture; do
        [[ "$ours" == *" $name "* ]] && continue
        to_unpack+=("$state/archives/${name}_${version//:/%3a}_$architecture.deb")
    done < <(sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([^]]*\)\]).*/\1 \2 \3/p' <<<"$plan")
else
    rm -f "$state"/debs/*.deb
    (cd "$state/debs" && apt-get -qq "${apt_options[@]}" download "${names[@]}")
    to_unpack=("$state"/debs/*.deb)
fi
for deb in "${to_unpack[@]}"; do dpkg-deb -x "$deb" "$root"; done

# Links that name an absolute path (libc.so -> /lib/...) must stay inside
# the root, wherever it lies.
find "$root" -type l -lname '/*' | while read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$(readlink "$link")")" "$link"
done
[ ${#local_debs[@]} -gt 0 ] || echo "$wanted" >"$stamp"
