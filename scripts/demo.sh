#!/usr/bin/env bash
# The demo: the test application server on a free loopback port and one emulated phone (a headless
# client host) talking to it; prints what happened and cleans up after itself.
set -euo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
work=$(mktemp -d /tmp/orva-demo.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

port=0
if [ -x "$BIN/orva-appserver" ]; then
    "$BIN/orva-appserver" --listen 127.0.0.1:0 --stats "$work/server-stats.json" --duration 60 \
        >"$work/server.out" 2>"$work/server.log" &
    pids+=($!)
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out" 2>/dev/null | head -n1)
        [ -n "$port" ] && break
        sleep 0.1
    done
    echo "demo: test application server on 127.0.0.1:$port"
fi
printf '[Settings]\nServerIP=127.0.0.1\nServerPort=%s\nDefaultApp=1\n' "${port:-44443}" >"$work/settings.ini"

echo "demo: starting one phone (headless client host)"
"$BIN/orva" --headless --settings "$work/settings.ini" --snapshot "$work/phone.png" phone \
    >"$work/host.log" 2>&1 &
host=$!
pids+=($host)
for _ in $(seq 50); do
    grep -q "loaded" "$work/host.log" 2>/dev/null && break
    sleep 0.1
done
sleep 3
kill -TERM "$host"
set +e
wait "$host"
rc=$?
set -e
pids=("${pids[@]/$host}")
echo "demo: the host's log:"
sed 's/^/  | /' "$work/host.log"
echo "demo: host exited with $rc after SIGTERM"
if [ -f "$work/server-stats.json" ]; then
    echo "demo: server stats: $(cat "$work/server-stats.json")"
fi
[ -f "$work/phone.png" ] && echo "demo: the phone's screen is in $work/phone.png"
echo "demo: files in $work"
