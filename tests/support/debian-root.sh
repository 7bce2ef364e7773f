#!/usr/bin/env bash
# Unpacks Debian packages of another architecture or release into a root
# folder of its own, for building against it and running under qemu-user:
#   tests/support/debian-root.sh ARCH SUITE ROOT PACKAGE...
# e.g. armhf bullseye build/roots/bullseye libc6 libc6-dev linux-libc-dev.
# apt works with a private state folder beside ROOT (ROOT.apt): the machine's
# own sources, lists, architectures and installed packages stay untouched.
# The archive's address is the one this machine's apt sources already name.
# Packages already unpacked into ROOT are not fetched again.
set -euo pipefail
if [ $# -lt 4 ]; then
    echo "usage: $0 ARCH SUITE ROOT PACKAGE..." >&2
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

stamp=$root/.unpacked
wanted="$arch $suite $*"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    exit 0
fi

uri=$(archive_address | grep -m1 -i debian || true)
[ -n "$uri" ] || uri=$(archive_address | head -n1)
if [ -z "$uri" ]; then
    echo "$0: no Debian archive address in this machine's apt sources" >&2
    exit 1
fi

state=$root.apt
rm -rf "$root" "$state"
mkdir -p "$root" "$state/lists/partial" "$state/archives/partial" "$state/etc/preferences.d" "$state/debs"
: >"$state/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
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
(cd "$state/debs" && apt-get -qq "${apt_options[@]}" download "$@")
for deb in "$state"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done

# Links that name an absolute path (libc.so -> /lib/...) must stay inside
# the root, wherever it lies.
find "$root" -type l -lname '/*' | while read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$(readlink "$link")")" "$link"
done
echo "$wanted" >"$stamp"
