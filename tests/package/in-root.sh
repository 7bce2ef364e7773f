#!/usr/bin/env bash
# The installed packages used in a Debian system other than this machine's,
# against their own stand-in publisher: the tools (read, write, dump, watch,
# status, layout, --version, man where the system has it), the MQTT bridge
# against a real mosquitto started here on 127.0.0.1, the Modbus server read
# with this machine's mbpoll, and the Python client with the system's own
# python3:
#   in-root.sh chroot ROOT VERSION LABEL    an amd64 system, run with chroot
#   in-root.sh qemu-arm ROOT VERSION LABEL  an armhf root, under qemu-arm -L ROOT
# (VERSION: the packages' version; LABEL names the root in the messages).
# Everything runs with a private /dev/shm (tests/package/in-chroot.sh,
# tests/support/private-shm.sh). Prints one line per check; exits 1 on the
# first failure.
set -euo pipefail
mode=$1 root=$(realpath "$2") version=$3 release=$4
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TAVOSHM_IN_PRIVATE_SHM:-}" ]; then
    export TAVOSHM_IN_PRIVATE_SHM=1
    if [ "$mode" = chroot ]; then
        exec "$here/in-chroot.sh" --outside "$root" "$0" "$@"
    fi
    exec "$here/../support/private-shm.sh" "$0" "$@"
fi
# Programs of the root, with a user's environment: run PROGRAM [WORD...];
# in the background, `background PROGRAM [WORD...] &`, whose $! is then the
# program itself, so that the cleanup below stops it.
if [ "$mode" = chroot ]; then
    runner=(chroot "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8) in_root=
    shm=$root/dev/shm
else
    runner=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8 qemu-arm -L "$root") in_root=$root
    shm=/dev/shm
fi
run() { local program=$1; shift; "${runner[@]}" "$in_root$program" "$@"; }
background() { local program=$1; shift; exec "${runner[@]}" "$in_root$program" "$@"; }
first_line() { run "$@" | head -n1; }
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$release $mode: $*"; exit 1; }
ok() { echo "$release $mode: $*: ok"; }
# expect WHAT WANT COMMAND...: COMMAND prints exactly WANT.
expect() {
    local what=$1 want=$2 got
    shift 2
    got=$("$@" 2>&1) || fail "$what: exit status $?: $got"
    [ "$got" = "$want" ] || fail "$what printed '$got', not '$want'"
    ok "$what"
}
# wait_for FILE TEXT: up to 20 s for TEXT to appear in FILE.
wait_for() {
    for _ in $(seq 400); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    return 1
}

[ ! -e "$shm/shm_tavo" ] || fail "$shm/shm_tavo exists: not a private /dev/shm"
background /usr/bin/tavoshm-publisher >"$work/publisher.log" 2>&1 &
pids+=($!)
wait_for "$work/publisher.log" publishing || fail "the publisher did not start: $(cat "$work/publisher.log")"

expect "tavoshm --version" "tavoshm $version"$'\n'"libtavoshm 0,0,0,2" run /usr/bin/tavoshm --version
# Every tool of the packages, a further front end's too.
for tool in "$root"/usr/bin/tavoshm-*; do
    name=$(basename "$tool")
    expect "$name --version" "$name $version" first_line "/usr/bin/$name" --version
done
expect "tavoshm read" "6144,6148,6152" run /usr/bin/tavoshm read 6144 3
background /usr/bin/tavoshm watch --interval 50 6144 2 >"$work/watch.out" 2>&1 &
watch=$!
pids+=($watch)
wait_for "$work/watch.out" "^6144,6148$" || fail "tavoshm watch printed no first line: $(cat "$work/watch.out")"
expect "tavoshm write" "" run /usr/bin/tavoshm write 6144 2 "42,-7"
expect "tavoshm read after the write" "42,-7" run /usr/bin/tavoshm read 6144 2
wait_for "$work/watch.out" "^42,-7$" || fail "tavoshm watch did not show the write: $(cat "$work/watch.out")"
kill "$watch"
ok "tavoshm watch"
expect "tavoshm dump" $'offset  hex     kind  value\n  6144  0x1800  i32   42\n  6148  0x1804  i32   -7' \
    run /usr/bin/tavoshm dump 6144 2
expect "tavoshm dump --json" $'[\n  {"offset": 6144, "kind": "i32", "width": 4, "value": "42"}\n]' \
    run /usr/bin/tavoshm dump --json 6144 1
status=$(run /usr/bin/tavoshm status) || fail "tavoshm status: exit status $?: $status"
grep -q "size: *18848 bytes, 18848 needed: ok" <<<"$status" || fail "tavoshm status printed $status"
ok "tavoshm status"
layout=$(run /usr/bin/tavoshm layout) || fail "tavoshm layout: exit status $?"
[ "$(wc -l <<<"$layout")" -eq 1442 ] && grep -q "^  6144  0x1800  i32       4$" <<<"$layout" ||
    fail "tavoshm layout printed $(wc -l <<<"$layout") lines: $(head -n3 <<<"$layout")"
ok "tavoshm layout"
if [ "$mode" = chroot ] && [ -x "$root/usr/bin/man" ]; then
    pages=()
    for page in "$root"/usr/share/man/man1/tavoshm*.1.gz; do pages+=("$(basename "$page" .1.gz)"); done
    for page in "${pages[@]}"; do
        run man -P cat "$page" 2>/dev/null | grep -q "^NAME" || fail "man $page: no page"
    done
    ok "man ${pages[*]}"
fi

# The Python client: the system's python3, the module from dist-packages.
expect "python3 $(run /usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])'): the module" \
    "/usr/lib/python3/dist-packages/tavoshm/__init__.py 0,0,0,2 42,-7 0 11,12" \
    run /usr/bin/python3 -c 'import tavoshm
path = tavoshm.__file__.replace("'"$root"'", "")
before = tavoshm.read(6144, 2)
result = tavoshm.write(6144, 2, "11,12")
print(path, tavoshm.version(), before, result, tavoshm.read(6144, 2))'
expect "python3: the typing stub compiles" "" \
    run /usr/bin/python3 -c 'import ast; ast.parse(open("/usr/lib/python3/dist-packages/tavoshm/__init__.pyi").read())'

# The bridge against a real mosquitto, which runs on this machine.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' "$port" "$(id -un)" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_for "$work/mosquitto.log" "listen socket on port $port" || fail "mosquitto did not start: $(cat "$work/mosquitto.log")"
background /usr/bin/tavoshm-mqtt --host 127.0.0.1 --port "$port" --prefix check --fields 6144:2 --interval 50 --allow-writes \
    >"$work/bridge.log" 2>&1 &
pids+=($!)
expect "tavoshm-mqtt: the field's retained value" "11" \
    mosquitto_sub -h 127.0.0.1 -p "$port" -t check/field/6144 -C 1 -W 20
mosquitto_sub -h 127.0.0.1 -p "$port" -t check/write/6144/result -C 1 -W 20 >"$work/result" &
subscriber=$!
# Sent again until the result comes, in case the first went out before a
# subscription was in place (the same write, so harmless).
for _ in $(seq 40); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t check/write/6144 -m 99
    sleep 0.5
    kill -0 "$subscriber" 2>/dev/null || break
done
wait "$subscriber" || fail "tavoshm-mqtt: no write result: $(cat "$work/bridge.log")"
[ "$(cat "$work/result")" = 0 ] || fail "tavoshm-mqtt: write result '$(cat "$work/result")'"
expect "tavoshm-mqtt: a write from the broker" "99,12" run /usr/bin/tavoshm read 6144 2

# The Modbus server, read with mbpoll from this machine: the i32 at 0x1800
# (register 951, mbpoll's 1-based 952), which the bridge's write left 99.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
background /usr/bin/tavoshm-modbus --listen "127.0.0.1:$port" >"$work/modbus.log" 2>&1 &
pids+=($!)
wait_for "$work/modbus.log" "serving" || fail "tavoshm-modbus did not start: $(cat "$work/modbus.log")"
answer=$(mbpoll -m tcp -p "$port" -a 1 -1 -B -t 4:int -r 952 127.0.0.1 | sed -n 's/^\[952\]:[[:space:]]*//p')
[ "$answer" = 99 ] || fail "tavoshm-modbus: mbpoll read '$answer' at register 951: $(cat "$work/modbus.log")"
ok "tavoshm-modbus: mbpoll reads the i32 at 0x1800"
