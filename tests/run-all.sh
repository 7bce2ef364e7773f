#!/usr/bin/env bash
# The whole test suite: installs what it needs, then runs every stage in
# tests/stages/ in name order. Each stage is a script that builds its own tree
# under build/ and fails the run on any failure. Region tests skip where no
# private /dev/shm can be had; each stage lists such skips in
# $TAVOSHM_SKIP_REPORT. They are shown here, and with CI set (CI runs as root,
# where a private /dev/shm can always be had) they fail their stage.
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

mkdir -p "$root/build"
export TAVOSHM_SKIP_REPORT=$root/build/skipped-region-tests.txt
: > "$TAVOSHM_SKIP_REPORT"

failed=()
for stage in "$root"/tests/stages/*.sh; do
    name=$(basename "$stage" .sh)
    echo "== stage $name"
    start=$SECONDS
    skips_before=$(wc -l < "$TAVOSHM_SKIP_REPORT")
    if bash "$stage"; then result=passed; else result=FAILED; fi
    skips=$(tail -n "+$((skips_before + 1))" "$TAVOSHM_SKIP_REPORT")
    if [ -n "$skips" ]; then
        echo "== stage $name skipped region tests:"
        sed 's/^/   /' <<<"$skips"
        [ -z "${CI:-}" ] || result="FAILED (CI is set: every region test must run)"
    fi
    echo "== stage $name $result in $((SECONDS - start)) s"
    [ "$result" = passed ] || failed+=("$name")
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "== failed stages: ${failed[*]}"
    exit 1
fi
if [ -s "$TAVOSHM_SKIP_REPORT" ]; then
    echo "== all stages passed, but region tests skipped (see $TAVOSHM_SKIP_REPORT)"
else
    echo "== all stages passed"
fi
