#!/usr/bin/env bash
# The whole test suite: installs what it needs, then runs every stage in
# tests/stages/ in name order. Each stage is a script that builds its own tree
# under build/ and fails the run on any failure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export TAVOSHM_ROOT=$root
export TAVOSHM_JOBS=${TAVOSHM_JOBS:-$(nproc)}

# Debian packages the stages need; installed only when missing.
packages=(cmake ninja-build g++ googletest pkg-config locales-all python3)
for stage in "$root"/tests/stages/*.packages; do
    [ -e "$stage" ] && read -r -a more < "$stage" && packages+=("${more[@]}")
done
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

failed=()
for stage in "$root"/tests/stages/*.sh; do
    name=$(basename "$stage" .sh)
    echo "== stage $name"
    start=$SECONDS
    if bash "$stage"; then
        echo "== stage $name passed in $((SECONDS - start)) s"
    else
        echo "== stage $name FAILED"
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "== failed stages: ${failed[*]}"
    exit 1
fi
echo "== all stages passed"
