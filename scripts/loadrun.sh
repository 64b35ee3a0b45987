# shellcheck shell=bash
# Shared by demo.sh and loadbench.sh (sourced, not run): the test server and a headless tester run on
# loopback, the server's stats file, and the processes of one run. Every process started here is
# remembered by its pid and stopped by that pid when the calling script ends.

LOADRUN_PIDS=()
declare -A LOADRUN_HOSTS=() # pid -> 1: the client hosts the tester started, as loadrun_note_hosts saw them

# True when pid still runs the program named: a pid may have been reused since we noted it.
loadrun_is() {
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# loadrun_wait_gone SECONDS PID...: waits until none of them runs any more, at most SECONDS.
loadrun_wait_gone() {
    local tries=$(($1 * 10)) p alive
    shift
    for ((; tries > 0; tries--)); do
        alive=0
        for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
        [ "$alive" = 0 ] && return 0
        sleep 0.1
    done
    return 1
}

# Stops what this script started: the tester first with SIGINT (it closes the copies it started),
# then the server, then any noted host that outlived the tester; SIGKILL for whatever ignores that.
loadrun_cleanup() {
    local p rest=()
    if [ -n "${LOADRUN_TESTER_PID:-}" ] && loadrun_is "$LOADRUN_TESTER_PID" ORVATest; then
        kill -INT "$LOADRUN_TESTER_PID" 2>/dev/null
        loadrun_wait_gone 60 "$LOADRUN_TESTER_PID" || kill -KILL "$LOADRUN_TESTER_PID" 2>/dev/null
    fi
    for p in "${LOADRUN_PIDS[@]}"; do
        [ "$p" = "${LOADRUN_TESTER_PID:-}" ] || { kill -TERM "$p" 2>/dev/null && rest+=("$p"); }
    done
    for p in "${!LOADRUN_HOSTS[@]}"; do
        loadrun_is "$p" orva && kill -TERM "$p" 2>/dev/null && rest+=("$p")
    done
    if [ "${#rest[@]}" -gt 0 ] && ! loadrun_wait_gone 15 "${rest[@]}"; then
        for p in "${rest[@]}"; do
            if loadrun_is "$p" orva || loadrun_is "$p" orva-appserver; then kill -KILL "$p" 2>/dev/null; fi
        done
    fi
    wait 2>/dev/null || true
}

# Notes the hosts the tester runs now, so that cleanup can stop them should the tester be gone.
loadrun_note_hosts() {
    local p
    for p in $(loadrun_host_pids); do LOADRUN_HOSTS[$p]=1; done
}

loadrun_check_bin() {
    local bin=$1 f
    for f in orva orva-appserver ORVATest libi4700ORVA.so; do
        if [ ! -e "$bin/$f" ]; then
            echo "$(basename "$0"): $bin/$f is missing (build first: ./run build)" >&2
            return 1
        fi
    done
}

# loadrun_start_server BIN WORK DURATION_S FPS [more server options]: starts orva-appserver on a free
# loopback port; sets LOADRUN_SERVER_PID and LOADRUN_PORT. The server stops by itself after DURATION_S.
loadrun_start_server() {
    local bin=$1 work=$2 duration=$3 fps=$4
    shift 4
    "$bin/orva-appserver" --listen 127.0.0.1:0 --stats "$work/server-stats.json" --duration "$duration" \
        --fps "$fps" "$@" >"$work/server.out" 2>"$work/server.log" &
    LOADRUN_SERVER_PID=$!
    LOADRUN_PIDS+=("$LOADRUN_SERVER_PID")
    LOADRUN_PORT=
    for _ in $(seq 100); do
        LOADRUN_PORT=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/server.out" 2>/dev/null | head -n1)
        [ -n "$LOADRUN_PORT" ] && return 0
        kill -0 "$LOADRUN_SERVER_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "$(basename "$0"): the test server did not start:" >&2
    sed 's/^/  | /' "$work/server.log" >&2
    return 1
}

# loadrun_start_tester BIN WORK COPIES RUN_S [more tester options]: a headless load run of light-client
# phones with one-time connection against the server (LOADRUN_HOST, default 127.0.0.1, and
# LOADRUN_PORT), released with Connect once every copy runs; the phones' summary goes to
# WORK/summary.json. Sets LOADRUN_TESTER_PID; its output goes to WORK/tester.out and WORK/tester.log. LOADRUN_HOST_NICE
# lowers the priority of the tester and its hosts, so that they do not starve the server they test.
loadrun_start_tester() {
    local bin=$1 work=$2 copies=$3 run=$4 host=${LOADRUN_HOST:-127.0.0.1}
    shift 4
    printf '[Settings]\nServerIP=%s\nServerPort=%s\n' "$host" "$LOADRUN_PORT" >"$work/settings.ini"
    nice -n "${LOADRUN_HOST_NICE:-0}" "$bin/ORVATest" --headless --settings "$work/settings.ini" --server "$host" --port "$LOADRUN_PORT" \
        --copies "$copies" --light-client --default-app 1 --one-time-connection --connect --run "$run" \
        --summary "$work/summary.json" "$@" >"$work/tester.out" 2>"$work/tester.log" &
    LOADRUN_TESTER_PID=$!
    LOADRUN_PIDS+=("$LOADRUN_TESTER_PID")
}

# The last "Launched: N" the tester printed (0 before the first).
loadrun_launched() {
    local n
    n=$(sed -n 's/^Launched: \([0-9][0-9]*\)$/\1/p' "$1/tester.out" 2>/dev/null | tail -n1)
    echo "${n:-0}"
}

# The tester's end-of-run summary: everything it printed after Close All.
loadrun_summary_table() {
    awk 'printing { print } /^exit code [0-9]+$/ { exit } /^Launched: 0$/ { printing = 1 }' "$1/tester.out" 2>/dev/null
}

# The phones in a state by the tester's latest progress line (0 before the first).
loadrun_phones_in() {
    local n
    n=$(grep -E '^[0-9]+s: ' "$1/tester.out" 2>/dev/null | tail -n1 | grep -oE "[0-9]+ $2" | head -n1)
    echo "${n%% *}" | sed 's/^$/0/'
}

# When the tester fired the connect signal, in ms since the epoch; empty before.
loadrun_connect_ms() {
    sed -n 's/^Connect set at \([0-9][0-9]*\)$/\1/p' "$1/tester.out" 2>/dev/null | head -n1
}

# stats_num FILE KEY: a number of the server's stats (0 when absent).
stats_num() {
    local v
    v=$(sed -n "s/.*\"$2\": \(-\{0,1\}[0-9][0-9]*\).*/\1/p" "$1" 2>/dev/null | head -n1)
    echo "${v:-0}"
}

# stats_list FILE KEY: the numbers of a list in the server's stats, one a line.
stats_list() {
    sed -n "s/.*\"$2\": \[\([^]]*\)\].*/\1/p" "$1" 2>/dev/null | tr ',' '\n' | tr -d ' ' | sed '/^$/d'
}

# The client hosts the tester started and that still run (pids, one a line).
loadrun_host_pids() {
    ps -o pid=,comm= --ppid "$LOADRUN_TESTER_PID" 2>/dev/null | awk '$2 == "orva" { print $1 }'
}
