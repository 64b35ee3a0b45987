#!/usr/bin/env bash
# The load benchmark: N phones with one-time connection against orva-appserver on loopback (or any
# server), started by ORVATest --headless and released together with Connect. Takes its times from
# what the phones measured themselves (the tester's summary JSON), with the test server's own times
# beside them as a cross-check; memory per phone from /proc; the CPU of the hosts per update and
# while idle, and of the server; how long Close All takes with connected and with waiting phones;
# prints a table.
set -uo pipefail

usage() {
    cat <<'TXT'
usage: loadbench.sh BIN_DIR [N] [--server A.B.C.D:PORT] [--fps N] [--launch-interval MS]
                   [--light-client] [--no-waiting] [--repeat K] [--light-burst]
       loadbench.sh BIN_DIR [N] --script FILE.lua   what a user costs: scripts/userbench.sh --help

Starts orva-appserver (--fps screen updates a second, default 1, each one a change of the screen) and
ORVATest --headless with N phones (default 200, at most 9999) from BIN_DIR, launched --launch-interval
ms apart (default 20), waits until Connect has released them and every screen is shown, measures 10 s
of updates and 10 s with the screens held still, then Close All; then launches N phones again that
wait for Connect and closes them (not with --no-waiting). Stops every process it started. With
--server the phones go to that server instead, and no test server is started (nor held still). Every
phone draws every picture unless --light-client (then only the first, later updates count). Prints:
  - the phases the phones timed themselves (appconfig, connect_to_screen from Connect to the first
    picture, ...): median, 99th percentile, max and count, from the tester's summary JSON;
  - beside them, from the test server's own times: Connect -> APPCONFIG answered and Connect ->
    screen ready (RFB handshake done), median, 99th percentile and last;
  - private memory (Private_Clean + Private_Dirty) and PSS per phone from /proc/PID/smaps_rollup;
  - CPU of the hosts and of the server: from start until every screen is ready, and while updating;
    the hosts' CPU per update (their CPU / the updates the server sent, each shown as one picture),
    an idle connected phone's CPU per second, and the server's capacity (updates a second one core
    serves, from its CPU while updating);
  - Close All: from the tester's Ctrl-C to the last host gone, with connected and with waiting phones;
  - recv() calls per update, when the hosts report their connection manager's counters.
  - the machine's floor for the release burst, measured in the same run just before the phones
    start (orva-bench-floor: N processes released from one futex, each exchanging 100 bytes with a
    one-thread epoll listener), and Connect -> last APPCONFIG answered as a ratio to it;
  - each figure with the load average (1 minute) when it was taken.
Close All is timed by one poller holding a pidfd per host (the exact moment the last one ends).
--repeat K runs the whole benchmark K times and ends with the median of each figure over the runs.
--light-burst measures only the test server's burst, without hosts: the floor, then N light phones
(orva-bench-floor --phones: APPCONFIG, then APPCONNECT, the handshake and one full frame each)
released together against a fresh orva-appserver; prints Connect -> last APPCONFIG answered and its
ratio to the floor, and Connect -> last screen ready. Takes seconds, so --repeat 9 is cheap.
Exit status 0 when every phone got its screen (in every run).
TXT
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    "") usage >&2; exit 2 ;;
esac
BIN=$(cd "$1" && pwd) || exit 2
shift
ARGS=("$@") # as given, for the runs of --repeat
N=200
SERVER=
FPS=1
LAUNCH_INTERVAL=20
LIGHT_CLIENT=false
WAITING=1
REPEAT=1
LIGHT_BURST=0
SCRIPT=
while [ $# -gt 0 ]; do
    case "$1" in
        --fps) FPS=${2:-}; shift 2 || { echo "loadbench: --fps needs a number" >&2; exit 2; } ;;
        --launch-interval)
            LAUNCH_INTERVAL=${2:-}
            shift 2 || { echo "loadbench: --launch-interval needs milliseconds" >&2; exit 2; }
            ;;
        --light-client) LIGHT_CLIENT=true; shift ;;
        --no-waiting) WAITING=0; shift ;;
        --light-burst) LIGHT_BURST=1; shift ;;
        --repeat) REPEAT=${2:-}; shift 2 || { echo "loadbench: --repeat needs a count" >&2; exit 2; } ;;
        --server)
            SERVER=${2:-}
            shift 2 || { echo "loadbench: --server needs A.B.C.D:PORT" >&2; exit 2; }
            ;;
        --server=*) SERVER=${1#--server=}; shift ;;
        --script)
            SCRIPT=${2:-}
            shift 2 || { echo "loadbench: --script needs a FILE.lua" >&2; exit 2; }
            ;;
        *) N=$1; shift ;;
    esac
done
# With a user script the benchmark is what a user costs (scripts/userbench.sh).
if [ -n "$SCRIPT" ]; then
    exec "$(dirname "$0")/userbench.sh" "$BIN" "$N" "$SCRIPT"
fi
if [ -n "$SERVER" ] && ! [[ "$SERVER" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}:[0-9]{1,5}$ ]]; then
    echo "loadbench: --server expects A.B.C.D:PORT, not \"$SERVER\"" >&2
    exit 2
fi
if ! [[ "$FPS" =~ ^[0-9]{1,2}$ ]] || [ "$FPS" -lt 1 ] || [ "$FPS" -gt 60 ]; then
    echo "loadbench: --fps must be 1 to 60, not \"$FPS\"" >&2
    exit 2
fi
if ! [[ "$LAUNCH_INTERVAL" =~ ^[0-9]{1,5}$ ]]; then
    echo "loadbench: --launch-interval must be milliseconds, not \"$LAUNCH_INTERVAL\"" >&2
    exit 2
fi
if ! [[ "$N" =~ ^[0-9]{1,4}$ ]] || [ "$N" -lt 1 ]; then
    echo "loadbench: N must be 1 to 9999, not \"$N\"" >&2
    exit 2
fi
N=$((10#$N))
if ! [[ "$REPEAT" =~ ^[0-9]{1,2}$ ]] || [ "$REPEAT" -lt 1 ]; then
    echo "loadbench: --repeat must be 1 to 99, not \"$REPEAT\"" >&2
    exit 2
fi
REPEAT=$((10#$REPEAT))

# --repeat K: K runs of this script, each saving its figures, then the median of each.
if [ "$REPEAT" -gt 1 ]; then
    runs=$(mktemp -d /tmp/orva-loadbench-runs.XXXXXX)
    once=()
    skip=0
    for a in "${ARGS[@]}"; do
        if [ "$skip" = 1 ]; then skip=0; continue; fi
        [ "$a" = --repeat ] && { skip=1; continue; }
        once+=("$a")
    done
    status=0
    for ((k = 1; k <= REPEAT; k++)); do
        echo "loadbench: run $k of $REPEAT"
        LOADBENCH_FIGURES=$runs/figures-$k.txt "$0" "$BIN" "${once[@]}" || status=1
    done
    /usr/bin/python3 - "$REPEAT" "$runs"/figures-*.txt <<'PY' | tee "$runs/medians.txt"
import statistics, sys
# Each run's file: "NAME VALUE LOAD" a line, LOAD the 1-minute load average when VALUE was taken.
runs, names = [], []
for path in sys.argv[2:]:
    figures = {}
    try:
        for line in open(path):
            fields = line.split()
            if len(fields) == 3:
                figures[fields[0]] = (fields[1], fields[2])
                if fields[0] not in names:
                    names.append(fields[0])
    except OSError:
        continue
    runs.append(figures)
print("\nMedians of %d runs (of %s asked)" % (len(runs), sys.argv[1]))
print("  %-28s %10s   %s" % ("figure", "median", "each run (load average when taken)"))
for name in names:
    values = [f.get(name, ("-", "-")) for f in runs]
    numbers = []
    for value, _ in values:
        try:
            numbers.append(float(value))
        except ValueError:
            pass
    median = "%.2f" % statistics.median(numbers) if numbers else "-"
    print("  %-28s %10s   %s" % (name, median, ", ".join("%s (%s)" % v for v in values)))
PY
    echo "loadbench: medians saved in $runs/medians.txt"
    exit "$status"
fi
source "$(dirname "$0")/loadrun.sh"

readonly WINDOW_SECONDS=10
readonly IDLE_SECONDS=10
readonly CLOSE_LIMIT=60 # Close All is measured this long at most; what still runs then is killed
# Every wait is bounded; these grow with N and the launch pace.
readonly LAUNCH_LIMIT=$((N * LAUNCH_INTERVAL / 1000 * 2 + N / 20 + 60)) # until Connect is fired
readonly READY_LIMIT=$((N / 20 + 60))                                   # from Connect until every screen is ready
readonly TESTER_RUN=$((READY_LIMIT + WINDOW_SECONDS + IDLE_SECONDS + 120))
readonly SERVER_SECONDS=$((2 * LAUNCH_LIMIT + TESTER_RUN + 2 * CLOSE_LIMIT + 60))
TICK=$(getconf CLK_TCK)

loadrun_check_bin "$BIN" || exit 1

others=$(pgrep -u "$(id -u)" -x orva | wc -l)
if [ "$others" -gt 0 ]; then
    echo "loadbench: warning: $others client hosts of this user already run; the tester counts them too," \
        "so Connect may come before all $N copies run" >&2
fi

work=$(mktemp -d /tmp/orva-loadbench.XXXXXX)
trap loadrun_cleanup EXIT
trap 'echo "loadbench: interrupted"; exit 130' INT TERM
stats=$work/server-stats.json

# cpu_ticks PID...: user + system time of these processes, in clock ticks.
cpu_ticks() {
    local p
    # An empty pid (no test server of ours) must not read /proc//stat, the whole machine's.
    for p in "$@"; do [ -n "$p" ] && echo "/proc/$p/stat"; done | xargs -r cat 2>/dev/null |
        awk '{ sub(/^.*\) /, ""); s += $12 + $13 } END { print s + 0 }'
}

# cpu_ns PID...: CPU time of every thread of these processes, in ns (the scheduler's own account,
# finer than clock ticks; a thread that has ended is no longer counted).
cpu_ns() {
    local p files=()
    for p in "$@"; do [ -n "$p" ] && files+=(/proc/"$p"/task/*/schedstat); done
    [ "${#files[@]}" -gt 0 ] || { echo 0; return; }
    cat "${files[@]}" 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

# summary: "median p99 last count" of the numbers on standard input (nearest rank).
summary() {
    sort -n | awk '{ v[NR] = $1 }
        function rank(p,  i) { i = int(p * NR); if (i < p * NR) i++; return v[i < 1 ? 1 : i] }
        END { if (NR == 0) print "- - - 0"; else print rank(0.5), rank(0.99), v[NR], NR }'
}

elapsed() { echo $(($(date +%s) - $1)); }

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# load1: the 1-minute load average now, printed beside each figure.
load1() { cut -d' ' -f1 /proc/loadavg; }

# close_time TESTER_PID HOST_PID...: interrupts the tester (its Close All) and prints the ms until
# the last of the hosts is gone, or ">LIMIT s (K left)" after CLOSE_LIMIT; the rest are then killed.
# One poller holds a pidfd per host (taken, and checked to be an orva, before the interrupt) and
# wakes as each one ends; without pidfds it scans /proc once a round.
close_time() {
    /usr/bin/python3 - "$CLOSE_LIMIT" "$@" <<'PY'
import os, resource, select, signal, sys, time
limit, tester, hosts = float(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
def is_orva(pid):
    try:
        return open("/proc/%d/comm" % pid).read().strip() == "orva"
    except OSError:
        return False
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < len(hosts) + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, len(hosts) + 64), hard))
fds = {}
if hasattr(os, "pidfd_open"):
    for pid in hosts:
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue # gone already, or no descriptor left: then it is not waited for
        if is_orva(pid): # the pid is not one reused since it was noted
            fds[fd] = pid
        else:
            os.close(fd)
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN)
    left = set(fds)
else:
    left = set(p for p in hosts if is_orva(p))
start = time.monotonic()
last = start
try:
    os.kill(tester, signal.SIGINT)
except OSError:
    pass
while left and time.monotonic() - start < limit:
    if fds:
        for fd, _ in poller.poll(max(1, (limit - (time.monotonic() - start)) * 1000)):
            poller.unregister(fd)
            left.discard(fd)
            last = time.monotonic()
    else:
        time.sleep(0.005)
        gone = set(p for p in left if not is_orva(p))
        if gone:
            left -= gone
            last = time.monotonic()
if not left:
    print("%.0f ms" % ((last - start) * 1000))
else:
    print(">%.0f s (%d left)" % (limit, len(left)))
    for x in left:
        try:
            if fds:
                signal.pidfd_send_signal(x, signal.SIGKILL)
            else:
                os.kill(x, signal.SIGKILL)
        except OSError:
            pass
PY
}

# RECV COUNTERS: recv() calls per update, from the connection manager's own counters: the summary's
# "io" object (recv_calls, updates) when the hosts report one, else the line each host's manager logs
# when it is destroyed ("connection manager: N recv() calls, ...") added up over the hosts' logs and
# divided by the updates the phones counted; "not counted" while neither is there.
recv_per_update() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import glob, json, os, re, sys
try:
    summary = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    summary = {}
io = summary.get("io", {})
if io.get("updates"):
    print("%.1f" % (io.get("recv_calls", 0) / io["updates"]))
    sys.exit(0)
calls, hosts = 0, 0
line = re.compile(rb"connection manager: (\d+) recv\(\) calls")
for log in glob.glob(os.path.join(sys.argv[2], "*")):
    try:
        found = line.findall(open(log, "rb").read())
    except OSError:
        continue
    if found:
        calls += int(found[-1])
        hosts += 1
updates = summary.get("updates", {}).get("count", 0)
if hosts and updates:
    print("%.1f (every recv() of %d hosts, handshakes included, over %d updates)" % (calls / updates, hosts, updates))
else:
    print("not counted (the hosts report no recv() counters)")
PY
}

# --light-burst: the server's burst alone, N light phones from orva-bench-floor.
if [ "$LIGHT_BURST" = 1 ]; then
    [ -z "$SERVER" ] || { echo "loadbench: --light-burst starts its own server; --server does not go with it" >&2; exit 2; }
    [ -x "$BIN/orva-bench-floor" ] || { echo "loadbench: $BIN/orva-bench-floor is not built" >&2; exit 1; }
    loadrun_start_server "$BIN" "$work" 120 "$FPS" --changing || exit 1
    load_floor=$(load1)
    floor_ms=$("$BIN/orva-bench-floor" "$N" 2>&1 | sed -n 's/^floor_ms //p')
    # The server's shipped credentials, as the phones read them; given through the environment only.
    ORVA_BURST_USER=$(sed -n 's/^UserName=//p' "$BIN/orva-defaults.ini" | tr -d '\r') \
        ORVA_BURST_PASSWORD=$(sed -n 's/^Password=//p' "$BIN/orva-defaults.ini" | tr -d '\r') \
        "$BIN/orva-bench-floor" "$N" --phones "$LOADRUN_PORT" >"$work/burst.txt" 2>&1
    load_burst=$(load1)
    released=$(sed -n 's/^released_at_ms //p' "$work/burst.txt")
    phones_ms=$(sed -n 's/^phones_ms //p' "$work/burst.txt")
    sleep 1.2 # the stats file is written once a second
    stats=$work/server-stats.json
    read -r ac_med ac_p99 ac_last ac_n < <(stats_list "$stats" appconfig_times_ms | awk -v c="${released:-0}" '{ print $1 - c }' | summary)
    read -r rr_med rr_p99 rr_last rr_n < <(stats_list "$stats" rfb_ready_times_ms | awk -v c="${released:-0}" '{ print $1 - c }' | summary)
    loadrun_cleanup
    trap - EXIT
    burst_ratio=$(awk -v a="$ac_last" -v f="$floor_ms" 'BEGIN { if (a ~ /^[0-9.]+$/ && f ~ /^[0-9.]+$/ && f > 0) printf "%.2f", a / f; else print "-" }')
    cat <<TXT | tee "$work/result.txt"

ORVA light burst: $N light phones released together against orva-appserver, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores
                                  median       p99      last   count
  Connect -> APPCONFIG answered  $(printf '%6s ms %6s ms %6s ms %4s/%s' "$ac_med" "$ac_p99" "$ac_last" "$ac_n" "$N")  (load $load_burst)
  Connect -> screen ready        $(printf '%6s ms %6s ms %6s ms %4s/%s' "$rr_med" "$rr_p99" "$rr_last" "$rr_n" "$N")  (load $load_burst)
  Connect -> last first frame    ${phones_ms:--} ms  (load $load_burst)
  machine floor for $N             ${floor_ms:--} ms  (load $load_floor)
  last APPCONFIG answered / floor  $burst_ratio x
TXT
    if [ -n "${LOADBENCH_FIGURES:-}" ]; then
        cat >"$LOADBENCH_FIGURES" <<FIG
appconfig_last_ms $ac_last $load_burst
appconfig_median_ms $ac_med $load_burst
floor_ms ${floor_ms:--} $load_floor
burst_over_floor $burst_ratio $load_burst
screen_ready_last_ms $rr_last $load_burst
first_frame_last_ms ${phones_ms:--} $load_burst
FIG
    fi
    [ "$ac_n" = "$N" ] && [ -n "$phones_ms" ]
    exit
fi

if [ -n "$SERVER" ]; then
    LOADRUN_HOST=${SERVER%:*}
    LOADRUN_PORT=${SERVER##*:}
    LOADRUN_SERVER_PID=
    echo "loadbench: $N phones against $SERVER; files in $work"
else
    loadrun_start_server "$BIN" "$work" "$SERVER_SECONDS" "$FPS" --changing || exit 1
    echo "loadbench: $N phones against orva-appserver on 127.0.0.1:$LOADRUN_PORT ($FPS update/s); files in $work"
fi
# The machine's floor for a burst of N, just before the phones start, so it sees the same machine.
floor_ms=-
load_floor=$(load1)
if [ -x "$BIN/orva-bench-floor" ]; then
    # Its waiters as nice as the phones (LOADRUN_HOST_NICE), its listener as the server.
    "$BIN/orva-bench-floor" "$N" --waiter-nice "${LOADRUN_HOST_NICE:-0}" >"$work/floor.txt" 2>&1
    floor_ms=$(sed -n 's/^floor_ms \([0-9.][0-9.]*\)$/\1/p' "$work/floor.txt")
    [ -n "$floor_ms" ] || { floor_ms=-; echo "loadbench: the floor was not measured: $(tail -n1 "$work/floor.txt")" >&2; }
    echo "loadbench: machine floor for $N: ${floor_ms} ms (load average $load_floor)"
else
    echo "loadbench: $BIN/orva-bench-floor is not built; the floor is not measured" >&2
fi
loadrun_start_tester "$BIN" "$work" "$N" "$TESTER_RUN" --launch-interval "$LAUNCH_INTERVAL" \
    --light-client="$LIGHT_CLIENT"
started=$(date +%s)

# Launching: until the tester fires Connect.
connect_ms=
next_report=10
while [ "$(elapsed "$started")" -lt "$LAUNCH_LIMIT" ]; do
    connect_ms=$(loadrun_connect_ms "$work")
    [ -n "$connect_ms" ] && break
    kill -0 "$LOADRUN_TESTER_PID" 2>/dev/null || break
    if [ "$(elapsed "$started")" -ge "$next_report" ]; then
        echo "loadbench: $(elapsed "$started")s: $(loadrun_host_pids | wc -l) of $N hosts started"
        next_report=$((next_report + 10))
    fi
    sleep 0.1
done
if [ -z "$connect_ms" ]; then
    echo "loadbench: the tester did not fire Connect within ${LAUNCH_LIMIT}s ($(loadrun_host_pids | wc -l) hosts run)" >&2
    sed 's/^/  | /' "$work/tester.log" >&2
    exit 1
fi
loadrun_note_hosts
mapfile -t hosts < <(loadrun_host_pids)
load_burst=$(load1)
echo "loadbench: Connect after $(elapsed "$started")s with ${#hosts[@]} hosts running"

# Connecting: until every phone shows its screen, as the phones say (the tester's progress line).
ready_started=$(date +%s)
ready=0
next_report=5
while [ "$(elapsed "$ready_started")" -lt "$READY_LIMIT" ]; do
    ready=$(loadrun_phones_in "$work" shown)
    [ "$ready" -ge "$N" ] && break
    if [ "$(elapsed "$ready_started")" -ge "$next_report" ]; then
        echo "loadbench: $(elapsed "$ready_started")s after Connect: screens shown $ready of $N"
        next_report=$((next_report + 5))
    fi
    sleep 0.2
done
# The connect burst itself lasts milliseconds, less than this script can sample: what is measured is
# each host's start (Qt, plug-in, language module) together with its connect.
hosts_at_ready=$(cpu_ticks "${hosts[@]}")
load_ready=$(load1)
server_at_ready=$(cpu_ticks "$LOADRUN_SERVER_PID")
[ "$ready" -ge "$N" ] || echo "loadbench: only $ready of $N screens shown ${READY_LIMIT}s after Connect" >&2

# Steady state: every screen updating once a second.
loadrun_note_hosts
mapfile -t hosts < <(loadrun_host_pids)
u1=$(stats_num "$stats" updates_sent)
t1=$(stats_num "$stats" time_ms)
hosts1=$(cpu_ticks "${hosts[@]}")
server1=$(cpu_ticks "$LOADRUN_SERVER_PID")
hosts_ns1=$(cpu_ns "${hosts[@]}")
server_ns1=$(cpu_ns "$LOADRUN_SERVER_PID")
w1=$(date +%s%N)
sleep "$WINDOW_SECONDS"
hosts2=$(cpu_ticks "${hosts[@]}")
server2=$(cpu_ticks "$LOADRUN_SERVER_PID")
hosts_ns2=$(cpu_ns "${hosts[@]}")
server_ns2=$(cpu_ns "$LOADRUN_SERVER_PID")
w2=$(date +%s%N)
load_update=$(load1)
u2=$(stats_num "$stats" updates_sent)
t2=$(stats_num "$stats" time_ms)
# Memory while they run.
# Memory while they run; a host that has gone meanwhile is skipped.
memory=$(for p in "${hosts[@]}"; do echo "/proc/$p/smaps_rollup"; done |
    xargs -r grep -s -H -E '^(Pss|Private_Clean|Private_Dirty):' |
    awk -F'[: ]+' '{ if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
                     if ($2 == "Pss") pss[$1] = $3; else priv[$1] += $3 }
                   END { for (i = 1; i <= n; i++) print priv[order[i]] + 0, pss[order[i]] + 0 }')
hosts_total=$(cpu_ticks "${hosts[@]}")
server_total=$(cpu_ticks "$LOADRUN_SERVER_PID")
cp "$stats" "$work/stats-at-end.json" 2>/dev/null
phones_connected=$(stats_num "$stats" phones_connected)
screens_connected=$(stats_num "$stats" screens_connected)

# Idle: connected phones whose screens do not change (the test server holds them still).
if [ -n "$LOADRUN_SERVER_PID" ]; then
    kill -USR1 "$LOADRUN_SERVER_PID"
    sleep 2 # the updates already on their way
    i1=$(cpu_ns "${hosts[@]}")
    iw1=$(date +%s%N)
    sleep "$IDLE_SECONDS"
    i2=$(cpu_ns "${hosts[@]}")
    iw2=$(date +%s%N)
    load_idle=$(load1)
    kill -USR1 "$LOADRUN_SERVER_PID"
fi

# Close All with connected phones: the tester, interrupted, closes its copies and writes the phones'
# summary.
load_close=$(load1)
close_connected=$(close_time "$LOADRUN_TESTER_PID" "${hosts[@]}")
loadrun_wait_gone 60 "$LOADRUN_TESTER_PID" || kill -KILL "$LOADRUN_TESTER_PID" 2>/dev/null

# Close All with phones waiting for Connect: N more, never released.
close_waiting="not measured"
if [ "$WAITING" = 1 ]; then
    waiting=$work/waiting
    mkdir -p "$waiting"
    printf '[Settings]\nServerIP=%s\nServerPort=%s\n' "${LOADRUN_HOST:-127.0.0.1}" "$LOADRUN_PORT" >"$waiting/settings.ini"
    # Only one tester runs at a time: one that another user of this account started makes ours end.
    for _ in 1 2 3 4 5; do
        "$BIN/ORVATest" --headless --settings "$waiting/settings.ini" --server "${LOADRUN_HOST:-127.0.0.1}" \
            --port "$LOADRUN_PORT" --copies "$N" --light-client --default-app 1 --one-time-connection \
            --run "$TESTER_RUN" --launch-interval "$LAUNCH_INTERVAL" --summary "$waiting/summary.json" \
            >"$waiting/tester.out" 2>"$waiting/tester.log" &
        waiting_tester=$!
        LOADRUN_PIDS+=("$waiting_tester")
        sleep 2
        grep -q "another ORVA tester is running" "$waiting/tester.log" 2>/dev/null || break
        wait "$waiting_tester" 2>/dev/null
        sleep 10
    done
    waiting_started=$(date +%s)
    while [ "$(loadrun_launched "$waiting")" -lt "$N" ] && [ "$(elapsed "$waiting_started")" -lt "$LAUNCH_LIMIT" ]; do
        kill -0 "$waiting_tester" 2>/dev/null || break
        sleep 0.2
    done
    sleep 1 # the last ones reach their wait
    mapfile -t waiting_hosts < <(ps -o pid=,comm= --ppid "$waiting_tester" 2>/dev/null | awk '$2 == "orva" { print $1 }')
    for p in "${waiting_hosts[@]}"; do LOADRUN_HOSTS[$p]=1; done
    if [ "${#waiting_hosts[@]}" -gt 0 ]; then
        load_close_waiting=$(load1)
        close_waiting="$(close_time "$waiting_tester" "${waiting_hosts[@]}") for ${#waiting_hosts[@]} hosts"
    else
        close_waiting="not measured (no waiting host ran: $(tail -n1 "$waiting/tester.log" 2>/dev/null))"
        kill -INT "$waiting_tester" 2>/dev/null
    fi
    loadrun_wait_gone 60 "$waiting_tester" || kill -KILL "$waiting_tester" 2>/dev/null
fi
loadrun_cleanup
trap - EXIT

# phone_phases: a line per phase the phones timed, from the summary JSON.
phone_phases() {
    /usr/bin/python3 - "$work/summary.json" <<'PY'
import json, sys
try:
    summary = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print("  (no summary from the tester)")
    sys.exit(0)
for name in ("release", "control_connect", "appconfig", "screen_connect", "first_frame",
             "connect_to_screen", "update"):
    p = summary.get("phases", {}).get(name, {})
    if p.get("count", 0):
        print("  %-28s %8.1f ms %8.1f ms %8.1f ms %6d" % (name, p["p50_ms"], p["p99_ms"], p["max_ms"], p["count"]))
    else:
        print("  %-28s %11s %11s %11s %6d" % (name, "-", "-", "-", 0))
failures = sum(f.get("count", 0) for f in summary.get("failures", []))
states = ", ".join("%d %s" % (n, s) for s, n in summary.get("phones", {}).get("states", {}).items() if n)
print("  phones: %s; %d failures; %.0f updates/s" % (states or "none", failures,
                                                    summary.get("updates", {}).get("per_second", 0)))
PY
}

final=$work/stats-at-end.json
read -r ac_med ac_p99 ac_last ac_n < <(stats_list "$final" appconfig_times_ms | awk -v c="$connect_ms" '{ print $1 - c }' | summary)
read -r rr_med rr_p99 rr_last rr_n < <(stats_list "$final" rfb_ready_times_ms | awk -v c="$connect_ms" '{ print $1 - c }' | summary)
# mib_summary COLUMN: "median mean max" in MiB of one column (kB) of the memory table.
mib_summary() {
    echo "$memory" | awk -v c="$1" 'NF == 2 { print $c }' | sort -n | awk '{ v[NR] = $1; s += $1 }
        END { if (NR == 0) print "- - -"; else printf "%.2f %.2f %.2f\n", v[int((NR + 1) / 2)] / 1024, s / NR / 1024, v[NR] / 1024 }'
}
read -r pr_med pr_mean pr_max < <(mib_summary 1)
read -r ps_med ps_mean ps_max < <(mib_summary 2)
mem_n=$(echo "$memory" | awk 'NF == 2' | wc -l)

window_s=$(awk -v a="$w1" -v b="$w2" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
pct() { awk -v t="$1" -v s="$2" -v k="$TICK" 'BEGIN { printf "%.1f", (s > 0 ? 100 * t / k / s : 0) }'; }
secs() { awk -v t="$1" -v k="$TICK" -v n="${2:-1}" 'BEGIN { printf "%.3f", t / k / n }'; }
nh=${#hosts[@]}
[ "$nh" -gt 0 ] || nh=1
ups=$(awk -v u="$((u2 - u1))" -v a="$t1" -v b="$t2" 'BEGIN { printf "%.0f", (b > a ? u * 1000 / (b - a) : 0) }')
# Every update the server sent changed the screen, so each is one picture on a phone.
us_per_update=$(awk -v t="$((hosts_ns2 - hosts_ns1))" -v u="$((u2 - u1))" 'BEGIN { if (u > 0) printf "%.0f", t / 1e3 / u; else print "-" }')
idle_us=$(awk -v t="$((${i2:-0} - ${i1:-0}))" -v n="$nh" -v a="${iw1:-0}" -v b="${iw2:-0}" \
    'BEGIN { if (b > a) printf "%.1f", t / 1e3 / n / ((b - a) / 1e9); else print "-" }')
server_core=$(awk -v t="$((server_ns2 - server_ns1))" -v s="$window_s" 'BEGIN { printf "%.4f", (s > 0 ? t / 1e9 / s : 0) }')
capacity=$(awk -v u="$ups" -v c="$server_core" 'BEGIN { if (c > 0) printf "%.0f", u / c; else print "-" }')
recv_update=$(recv_per_update "$work/summary.json" "$work/logs")
# The release burst against the machine's floor for N, both measured in this run.
burst_ratio=$(awk -v a="$ac_last" -v f="$floor_ms" 'BEGIN { if (a ~ /^[0-9.]+$/ && f ~ /^[0-9.]+$/ && f > 0) printf "%.2f", a / f; else print "-" }')
start_ms=$(awk -v t="$hosts_at_ready" -v k="$TICK" -v n="$nh" 'BEGIN { printf "%.1f", t / k / n * 1000 }')
close_connected_ms=${close_connected% ms}
close_waiting_ms=${close_waiting%% ms*}
[[ "$close_connected_ms" =~ ^[0-9]+$ ]] || close_connected_ms=-
[[ "$close_waiting_ms" =~ ^[0-9]+$ ]] || close_waiting_ms=-

cat <<TXT | tee "$work/result.txt"

ORVA load benchmark: $N phones ($([ "$LIGHT_CLIENT" = true ] && echo "light client" || echo "every picture drawn"), one-time connection, DefaultApp 1, launched ${LAUNCH_INTERVAL} ms apart), $([ -n "$SERVER" ] && echo "server $SERVER" || echo "orva-appserver at $FPS changing update/s")
$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end

  as the phones measured (phase)     median         p99         max  count
$(phone_phases)

  as the test server saw it          median       p99      last   count
  Connect -> APPCONFIG answered  $(printf '%6s ms %6s ms %6s ms %4s/%s' "$ac_med" "$ac_p99" "$ac_last" "$ac_n" "$N")  (load $load_burst)
  Connect -> screen ready        $(printf '%6s ms %6s ms %6s ms %4s/%s' "$rr_med" "$rr_p99" "$rr_last" "$rr_n" "$N")  (load $load_ready)
  machine floor for $N (orva-bench-floor: release -> last 100-byte answer)  $floor_ms ms  (load $load_floor)
  last APPCONFIG answered / floor  $burst_ratio x

  memory per phone (MiB)           median      mean       max  (of $mem_n hosts)
  private                        $(printf '%9s %9s %9s' "$pr_med" "$pr_mean" "$pr_max")  (load $load_update)
  PSS                            $(printf '%9s %9s %9s' "$ps_med" "$ps_mean" "$ps_max")

  CPU                                  hosts (all)   per phone      server
  start + connect, CPU s         $(printf '%11s %11s %11s' "$(secs "$hosts_at_ready")" "$(secs "$hosts_at_ready" "$nh")" "$(secs "$server_at_ready")")  (load $load_ready)
  updating (${window_s}s), % of a core $(printf '%11s %11s %11s' "$(pct $((hosts2 - hosts1)) "$window_s")" "$(awk -v x="$(pct $((hosts2 - hosts1)) "$window_s")" -v n="$nh" 'BEGIN { printf "%.3f", x / n }')" "$(pct $((server2 - server1)) "$window_s")")  (load $load_update)
  whole run, CPU s               $(printf '%11s %11s %11s' "$(secs "$hosts_total")" "$(secs "$hosts_total" "$nh")" "$(secs "$server_total")")

  per phone: CPU per update      $us_per_update µs (hosts' CPU / $((u2 - u1)) updates sent, each a changed screen)  (load $load_update)
             idle, CPU a second  $idle_us µs (screens held still for ${IDLE_SECONDS}s)  (load ${load_idle:--})
             recv() per update   $recv_update
  server capacity                $capacity updates/s on one core ($ups updates/s at $server_core of a core)  (load $load_update)
  Close All, last host gone      connected: $close_connected (load $load_close); waiting: $close_waiting (load ${load_close_waiting:--})

  at the end: $([ -n "$SERVER" ] && echo "(the server's own counts are not known)" || echo "$phones_connected control connections, $screens_connected screens, $ups updates/s sent by the server")
TXT

goal_ok=1
[ "$ready" -ge "$N" ] || goal_ok=0
# met VALUE LIMIT: "met" when VALUE is a number at most LIMIT.
met() { awk -v v="$1" -v l="$2" 'BEGIN { print (v ~ /^[0-9.]+$/ && v + 0 <= l ? "met" : "not met") }'; }
ac_limit=$([ "$N" -gt 1000 ] && echo 100 || echo 50)
if [ -n "$SERVER" ]; then
    echo "  goal, every APPCONFIG answered within $ac_limit ms of Connect: not measured (the server's times are its own)"
else
    echo "  goal, every APPCONFIG answered within $ac_limit ms of Connect: $([ "$ac_n" -ge "$N" ] && met "$ac_last" "$ac_limit" || echo "not met") (last $ac_last ms)"
    echo "  goal, every screen ready within 300 ms of Connect (at 1,000): $([ "$rr_n" -ge "$N" ] && met "$rr_last" 300 || echo "not met") (last $rr_last ms)"
fi
echo "  goal, CPU per shown update at most 150 µs: $(met "$us_per_update" 150) ($us_per_update µs)"
echo "  goal, idle connected phone at most 20 µs a second: $(met "$idle_us" 20) ($idle_us µs)"
case "$close_waiting" in
    not\ measured*) waiting_goal="not measured" ;;
    *) waiting_goal=$(met "${close_waiting%% ms*}" 5000) ;;
esac
echo "  goal, Close All within 5 s: connected $(met "${close_connected% ms}" 5000), waiting $waiting_goal"
echo "  goal, server 2,000 phones x 5 updates/s on one core: $(met 10000 "${capacity/-/0}") ($capacity updates/s a core)"
echo "  goal, private memory at most 6 MiB per phone: $(awk -v m="$pr_max" 'BEGIN { print (m != "-" && m <= 6 ? "met (max)" : "not met (max)") }')"
[ -n "$SERVER" ] || echo "  goal, last APPCONFIG answered within 1.5 x the machine's floor: $(met "$burst_ratio" 1.5) ($burst_ratio x)"
# The figures of this run for --repeat: "NAME VALUE LOAD" a line.
if [ -n "${LOADBENCH_FIGURES:-}" ]; then
    cat >"$LOADBENCH_FIGURES" <<FIG
appconfig_last_ms $ac_last $load_burst
appconfig_median_ms $ac_med $load_burst
floor_ms $floor_ms $load_floor
burst_over_floor $burst_ratio $load_burst
screen_ready_last_ms $rr_last $load_ready
start_connect_cpu_ms $start_ms $load_ready
private_mib_median $pr_med $load_update
cpu_us_per_update $us_per_update $load_update
idle_us_per_second $idle_us ${load_idle:--}
server_updates_per_core $capacity $load_update
close_connected_ms $close_connected_ms $load_close
close_waiting_ms $close_waiting_ms ${load_close_waiting:--}
FIG
fi
echo "loadbench: table saved in $work/result.txt"
[ "$goal_ok" = 1 ]
