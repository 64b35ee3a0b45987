#!/usr/bin/env bash
# What a phone's user costs: N light-client phones against orva-appserver on loopback, first without a
# script, then each with the user script given; prints the CPU and memory a scripted phone adds, the
# memory of its Lua state, and key_to_screen p99 beside the server's own answer times. Prints figures,
# asserts none. Run by loadbench.sh when it is given --script.
set -uo pipefail

usage() {
    cat <<'TXT'
usage: userbench.sh BIN_DIR N SCRIPT.lua [--measure SECONDS] [--key-every SECONDS]

Runs N phones (one-time connection, released with Connect) twice against orva-appserver at one
update a second: without a user, then each with SCRIPT.lua (e.g. scripts/users/browse.lua). Once
every screen is shown it measures --measure seconds (default 20) of each run. Every phone's data row
has key_every = --key-every (default 2): scripts/users/browse.lua then presses a key every that many
seconds. Prints:
  - the hosts' CPU per phone (% of a core) in both runs, and what a scripted phone adds (absolute and
    relative), with the keys a phone pressed a second;
  - the memory a Lua state holds (Lua's own count, the median of the phones' last log line) and the
    PSS a scripted phone adds over an unscripted one (/proc/PID/smaps_rollup);
  - key_to_screen p50 and p99 as the phones measured it (the tester's summary) beside the server's
    own times from each key's arrival to its answer (its stats file).
Stops every process it started.
TXT
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
esac
if [ $# -lt 3 ]; then usage >&2; exit 2; fi
BIN=$(cd "$1" && pwd) || exit 2
N=$2
SCRIPT=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
shift 3
MEASURE=20
KEY_EVERY=2
while [ $# -gt 0 ]; do
    case "$1" in
        --measure) MEASURE=${2:-}; shift 2 || { echo "userbench: --measure needs seconds" >&2; exit 2; } ;;
        --key-every) KEY_EVERY=${2:-}; shift 2 || { echo "userbench: --key-every needs seconds" >&2; exit 2; } ;;
        *) echo "userbench: unknown option \"$1\"" >&2; exit 2 ;;
    esac
done
case "$N" in '' | *[!0-9]*) echo "userbench: N must be a number of phones, not \"$N\"" >&2; exit 2 ;; esac
case "$MEASURE" in '' | *[!0-9]*) echo "userbench: --measure takes seconds, not \"$MEASURE\"" >&2; exit 2 ;; esac
[[ "$KEY_EVERY" =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "userbench: --key-every takes seconds, not \"$KEY_EVERY\"" >&2; exit 2; }
if [ "$N" -lt 1 ] || [ "$N" -gt 9999 ]; then echo "userbench: N must be 1 to 9999" >&2; exit 2; fi
[ -r "$SCRIPT" ] || { echo "userbench: cannot read $SCRIPT" >&2; exit 2; }
source "$(dirname "$0")/loadrun.sh"
loadrun_check_bin "$BIN" || exit 1

readonly LAUNCH_INTERVAL=10
readonly READY_LIMIT=$((60 + N / 20)) # seconds for every screen to be shown
readonly TICK=$(getconf CLK_TCK)
top=$(mktemp -d /tmp/orva-userbench.XXXXXX)
trap loadrun_cleanup EXIT
trap 'echo "userbench: interrupted"; exit 130' INT TERM

# "PID TICKS" of every host the tester runs now: its CPU ticks (user + system) so far.
host_ticks() {
    local p
    for p in $(loadrun_host_pids); do
        awk -v p="$p" '{ print p, $14 + $15 }' "/proc/$p/stat" 2>/dev/null
    done
}

# "HOSTS TICKS": the ticks between two host_ticks files of the hosts in both, and how many they are.
ticks_between() {
    awk 'NR == FNR { before[$1] = $2; next } ($1 in before) { n++; t += $2 - before[$1] } END { print n + 0, t + 0 }' "$1" "$2"
}

# "HOSTS KIB": the hosts the tester runs now and their PSS in KiB.
host_pss() {
    local p n=0 total=0 k
    for p in $(loadrun_host_pids); do
        k=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null) && [ -n "$k" ] && n=$((n + 1)) && total=$((total + k))
    done
    echo "$n $total"
}

# json_phase FILE PHASE FIELD: a number of a phase of the tester's summary ("-" when absent).
json_phase() {
    awk -v phase="\"$2\"" -v field="\"$3\"" '
        index($0, phase ": {") { inside = 1 }
        inside && index($0, field ":") { gsub(/[^0-9.]/, "", $2); print $2; exit }' "$1" 2>/dev/null | grep . || echo -
}

# The server's own key answer times in ms, sorted, one a line.
server_key_ms() {
    grep -o '"arrived_mono_us": [0-9]*, "answered_us": [0-9]*, "answered_mono_us": [0-9]*' "$1" 2>/dev/null |
        awk '{ printf "%.3f\n", ($6 - $2) / 1000 }' | sort -n
}

# nearest_rank Q: the Q-th percentile of the sorted numbers on stdin ("-" when none).
nearest_rank() {
    awk -v q="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } r = int(q * NR + 0.999999); if (r < 1) r = 1; print v[r] }'
}

# run MODE: one run of N phones, MODE "plain" or "scripted"; leaves its figures in $top/MODE.*
run() {
    local mode=$1 work=$top/$1 extra=() shown=0 started t0 t1 k0 k1 run_s
    mkdir -p "$work"
    printf 'key_every\n%s\n' "$KEY_EVERY" >"$top/pace.csv"
    [ "$mode" = scripted ] && extra=(--script "$SCRIPT" --data "$top/pace.csv" --graceful-stop 5)
    run_s=$((2 * READY_LIMIT + MEASURE + 60)) # longer than the measurement: it ends with our Ctrl-C
    loadrun_start_server "$BIN" "$work" $((run_s + 120)) 1 || return 1
    loadrun_start_tester "$BIN" "$work" "$N" "$run_s" --launch-interval "$LAUNCH_INTERVAL" "${extra[@]}"
    started=$(date +%s)
    while [ $(($(date +%s) - started)) -lt $((READY_LIMIT + N * LAUNCH_INTERVAL / 1000)) ]; do
        sleep 1
        loadrun_note_hosts
        shown=$(loadrun_phones_in "$work" shown)
        [ "${shown:-0}" -ge "$N" ] && break
    done
    if [ "${shown:-0}" -lt "$N" ]; then
        echo "userbench: $mode: only ${shown:-0} of $N screens shown; measuring what runs" >&2
    fi
    sleep 3 # the users' first iterations under way
    host_ticks >"$work.t0"; k0=$(stats_num "$work/server-stats.json" key_events)
    sleep "$MEASURE"
    host_ticks >"$work.t1"; k1=$(stats_num "$work/server-stats.json" key_events)
    ticks_between "$work.t0" "$work.t1" >"$work.ticks"
    echo $(((k1 - k0) / 2)) >"$work.keys" # a key is two events: pressed and released
    host_pss >"$work.pss"
    # Then Close All (the tester writes its summary), and the server's last stats.
    kill -INT "$LOADRUN_TESTER_PID" 2>/dev/null
    loadrun_wait_gone 120 "$LOADRUN_TESTER_PID"
    kill -TERM "$LOADRUN_SERVER_PID" 2>/dev/null
    loadrun_wait_gone 10 "$LOADRUN_SERVER_PID"
    loadrun_cleanup
    LOADRUN_PIDS=()
    LOADRUN_HOSTS=()
    LOADRUN_TESTER_PID=
}

echo "userbench: $N phones without a user, then with $(basename "$SCRIPT"); ${MEASURE}s measured of each"
run plain || exit 1
run scripted || exit 1

# per_phone_cpu "HOSTS TICKS": % of a core per host over the measurement.
per_phone_cpu() { echo "$1" | awk -v s="$MEASURE" -v hz="$TICK" '{ printf "%.3f", $1 ? $2 / hz / s / $1 * 100 : 0 }'; }
plain_cpu=$(per_phone_cpu "$(cat "$top/plain.ticks")")
scripted_cpu=$(per_phone_cpu "$(cat "$top/scripted.ticks")")
keys_rate=$(awk -v k="$(cat "$top/scripted.keys")" -v n="$N" -v s="$MEASURE" 'BEGIN { printf "%.2f", k / n / s }')
lua_kib=$(grep -ho 'its Lua state holds [0-9.]* KiB' "$top"/scripted/logs/*.log 2>/dev/null | awk '{ print $5 }' | sort -n |
    awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "-" }')
pss_added=$(paste -d' ' "$top/scripted.pss" "$top/plain.pss" | awk '{ printf "%.0f", ($1 ? $2 / $1 : 0) - ($3 ? $4 / $3 : 0) }')
server_ms=$(server_key_ms "$top/scripted/server-stats.json")
{
    echo
    printf '%-44s %12s %12s\n' "" "no user" "with user"
    printf '%-44s %12s %12s\n' "hosts' CPU per phone (% of a core)" "$plain_cpu" "$scripted_cpu"
    printf '%-44s %12s %12s\n' "hosts measured" "$(cut -d' ' -f1 "$top/plain.ticks")" "$(cut -d' ' -f1 "$top/scripted.ticks")"
    printf '%-44s %12s %12s\n' "keys a phone pressed a second" "0" "$keys_rate"
    awk -v a="$scripted_cpu" -v b="$plain_cpu" 'BEGIN {
        printf "CPU a scripted phone adds: %.3f %% of a core", a - b
        if (b > 0) printf " (%+.1f %% over an unscripted phone; goal at most 10 %%)", (a - b) / b * 100
        print "" }'
    echo "memory a Lua state holds (median of the phones): ${lua_kib} KiB (goal at most 300 KiB)"
    echo "PSS a scripted phone adds over an unscripted one: ${pss_added} KiB"
    printf 'key_to_screen as the phones measured it: p50 %s ms, p99 %s ms (%s samples)\n' \
        "$(json_phase "$top/scripted/summary.json" key_to_screen p50_ms)" \
        "$(json_phase "$top/scripted/summary.json" key_to_screen p99_ms)" \
        "$(json_phase "$top/scripted/summary.json" key_to_screen count)"
    printf 'the server, from each key to its answer:   p50 %s ms, p99 %s ms (%s keys; goal: p99 within 5 ms)\n' \
        "$(echo "$server_ms" | nearest_rank 0.50)" "$(echo "$server_ms" | nearest_rank 0.99)" \
        "$(echo "$server_ms" | grep -c .)"
} | tee "$top/result.txt"
echo "userbench: the runs are in $top"
