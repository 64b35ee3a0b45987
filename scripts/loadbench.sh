#!/usr/bin/env bash
# The load benchmark: N light-client phones with one-time connection against orva-appserver on
# loopback (or any server), started by ORVATest --headless and released together with Connect. Takes
# its times from what the phones measured themselves (the tester's summary JSON), with the test
# server's own times beside them as a cross-check; memory per phone from /proc and the CPU of the
# hosts and the server; prints a table.
set -uo pipefail

usage() {
    cat <<'TXT'
usage: loadbench.sh BIN_DIR [N] [--server A.B.C.D:PORT]

Starts orva-appserver (one screen update a second) and ORVATest --headless with N light-client phones
(default 200, at most 9999) from BIN_DIR, waits until Connect has released them and every screen is
shown, measures for 10 s and stops every process it started. With --server the phones go to that
server instead, and no test server is started. Prints:
  - the phases the phones timed themselves (appconfig, connect_to_screen from Connect to the first
    picture, ...): median, 99th percentile, max and count, from the tester's summary JSON;
  - beside them, from the test server's own times: Connect -> APPCONFIG answered and Connect ->
    screen ready (RFB handshake done), median, 99th percentile and last;
  - private memory (Private_Clean + Private_Dirty) and PSS per phone from /proc/PID/smaps_rollup;
  - CPU of the hosts and of the server: from start until every screen is ready, and while updating.
Launching takes N x 100 ms (the tester's pace). Exit status 0 when every phone got its screen.
TXT
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    "") usage >&2; exit 2 ;;
esac
BIN=$(cd "$1" && pwd) || exit 2
shift
N=200
SERVER=
while [ $# -gt 0 ]; do
    case "$1" in
        --server)
            SERVER=${2:-}
            shift 2 || { echo "loadbench: --server needs A.B.C.D:PORT" >&2; exit 2; }
            ;;
        --server=*) SERVER=${1#--server=}; shift ;;
        *) N=$1; shift ;;
    esac
done
if [ -n "$SERVER" ] && ! [[ "$SERVER" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}:[0-9]{1,5}$ ]]; then
    echo "loadbench: --server expects A.B.C.D:PORT, not \"$SERVER\"" >&2
    exit 2
fi
if ! [[ "$N" =~ ^[0-9]{1,4}$ ]] || [ "$N" -lt 1 ]; then
    echo "loadbench: N must be 1 to 9999, not \"$N\"" >&2
    exit 2
fi
N=$((10#$N))
source "$(dirname "$0")/loadrun.sh"

readonly FPS=1
readonly WINDOW_SECONDS=10
# Every wait is bounded; these grow with N because launching is paced at 100 ms a copy.
readonly LAUNCH_LIMIT=$((N / 4 + 60))    # until Connect is fired
readonly READY_LIMIT=$((N / 20 + 60))    # from Connect until every screen is ready
readonly TESTER_RUN=$((READY_LIMIT + WINDOW_SECONDS + 60))
readonly SERVER_SECONDS=$((LAUNCH_LIMIT + TESTER_RUN + 60))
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

# summary: "median p99 last count" of the numbers on standard input (nearest rank).
summary() {
    sort -n | awk '{ v[NR] = $1 }
        function rank(p,  i) { i = int(p * NR); if (i < p * NR) i++; return v[i < 1 ? 1 : i] }
        END { if (NR == 0) print "- - - 0"; else print rank(0.5), rank(0.99), v[NR], NR }'
}

elapsed() { echo $(($(date +%s) - $1)); }

if [ -n "$SERVER" ]; then
    LOADRUN_HOST=${SERVER%:*}
    LOADRUN_PORT=${SERVER##*:}
    LOADRUN_SERVER_PID=
    echo "loadbench: $N phones against $SERVER; files in $work"
else
    loadrun_start_server "$BIN" "$work" "$SERVER_SECONDS" "$FPS" || exit 1
    echo "loadbench: $N phones against orva-appserver on 127.0.0.1:$LOADRUN_PORT ($FPS update/s); files in $work"
fi
loadrun_start_tester "$BIN" "$work" "$N" "$TESTER_RUN"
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
server_at_ready=$(cpu_ticks "$LOADRUN_SERVER_PID")
[ "$ready" -ge "$N" ] || echo "loadbench: only $ready of $N screens shown ${READY_LIMIT}s after Connect" >&2

# Steady state: every screen updating once a second.
loadrun_note_hosts
mapfile -t hosts < <(loadrun_host_pids)
u1=$(stats_num "$stats" updates_sent)
t1=$(stats_num "$stats" time_ms)
hosts1=$(cpu_ticks "${hosts[@]}")
server1=$(cpu_ticks "$LOADRUN_SERVER_PID")
w1=$(date +%s%N)
sleep "$WINDOW_SECONDS"
hosts2=$(cpu_ticks "${hosts[@]}")
server2=$(cpu_ticks "$LOADRUN_SERVER_PID")
w2=$(date +%s%N)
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

# The tester, interrupted, closes its copies and writes the phones' summary.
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

cat <<TXT | tee "$work/result.txt"

ORVA load benchmark: $N phones (light client, one-time connection, DefaultApp 1), $([ -n "$SERVER" ] && echo "server $SERVER" || echo "orva-appserver at $FPS update/s")
$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)

  as the phones measured (phase)     median         p99         max  count
$(phone_phases)

  as the test server saw it          median       p99      last   count
  Connect -> APPCONFIG answered  $(printf '%6s ms %6s ms %6s ms %4s/%s' "$ac_med" "$ac_p99" "$ac_last" "$ac_n" "$N")
  Connect -> screen ready        $(printf '%6s ms %6s ms %6s ms %4s/%s' "$rr_med" "$rr_p99" "$rr_last" "$rr_n" "$N")

  memory per phone (MiB)           median      mean       max  (of $mem_n hosts)
  private                        $(printf '%9s %9s %9s' "$pr_med" "$pr_mean" "$pr_max")
  PSS                            $(printf '%9s %9s %9s' "$ps_med" "$ps_mean" "$ps_max")

  CPU                                  hosts (all)   per phone      server
  start + connect, CPU s         $(printf '%11s %11s %11s' "$(secs "$hosts_at_ready")" "$(secs "$hosts_at_ready" "$nh")" "$(secs "$server_at_ready")")
  updating (${window_s}s), % of a core $(printf '%11s %11s %11s' "$(pct $((hosts2 - hosts1)) "$window_s")" "$(awk -v x="$(pct $((hosts2 - hosts1)) "$window_s")" -v n="$nh" 'BEGIN { printf "%.3f", x / n }')" "$(pct $((server2 - server1)) "$window_s")")
  whole run, CPU s               $(printf '%11s %11s %11s' "$(secs "$hosts_total")" "$(secs "$hosts_total" "$nh")" "$(secs "$server_total")")

  at the end: $([ -n "$SERVER" ] && echo "(the server's own counts are not known)" || echo "$phones_connected control connections, $screens_connected screens, $ups updates/s sent by the server")
TXT

goal_ok=1
[ "$ready" -ge "$N" ] || goal_ok=0
if [ -n "$SERVER" ]; then
    echo "  goal, every APPCONFIG answered within 50 ms of Connect: not measured (the server's times are its own)"
else
    echo "  goal, every APPCONFIG answered within 50 ms of Connect: $([ "$ac_n" -ge "$N" ] && [ "$ac_last" != - ] && [ "$ac_last" -le 50 ] && echo met || echo "not met")"
fi
echo "  goal, private memory at most 6 MiB per phone: $(awk -v m="$pr_max" 'BEGIN { print (m != "-" && m <= 6 ? "met (max)" : "not met (max)") }')"
echo "loadbench: table saved in $work/result.txt"
[ "$goal_ok" = 1 ]
