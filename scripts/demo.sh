#!/usr/bin/env bash
# The demo: the test application server on a free loopback port and a headless load test of 20
# light-client phones with one-time connection, released together with Connect. Prints a table
# while it runs, saves three phones' screens as PNG, closes everything, says where the pictures and
# the HTML report are and ends with the tester's summary of what the phones measured.
set -uo pipefail

usage() {
    cat <<'TXT'
usage: demo.sh BIN_DIR

Runs orva-appserver on 127.0.0.1 and ORVATest --headless with 20 light-client phones from BIN_DIR
(the build's output folder), each phone's user browsing the Phonebook (scripts/users/browse.lua),
prints launched / connected / screens open / updates per second once a
second, saves the screens of three phones as PNG, stops every process it started and ends with the
summary table of what the phones measured themselves. Ends within a minute. Exit status 0 when every
phone opened its screen, 1 otherwise.
TXT
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    "") usage >&2; exit 2 ;;
esac
BIN=$(cd "$1" && pwd) || exit 2
source "$(dirname "$0")/loadrun.sh"

readonly PHONES=20
readonly SNAPSHOTS=3
readonly RUN_SECONDS=15    # counting after the last launch, then the tester's Close All
readonly SERVER_SECONDS=55 # the server's own bound: it ends by then whatever happens
readonly DEMO_SECONDS=50   # the table stops here at the latest, and cleanup takes over

loadrun_check_bin "$BIN" || exit 1
work=$(mktemp -d /tmp/orva-demo.XXXXXX)
trap loadrun_cleanup EXIT
trap 'echo "demo: interrupted"; exit 130' INT TERM

loadrun_start_server "$BIN" "$work" "$SERVER_SECONDS" 2 || exit 1
echo "demo: test application server on 127.0.0.1:$LOADRUN_PORT"
echo "demo: ORVATest --headless starts $PHONES light-client phones, releases them with Connect once all run,"
echo "      each with a user that browses the Phonebook (scripts/users/browse.lua), and closes them after ${RUN_SECONDS}s"
# Every phone's user browses the Phonebook (scripts/users/browse.lua); an iteration takes 4 s at most.
loadrun_start_tester "$BIN" "$work" "$PHONES" "$RUN_SECONDS" --snapshots "$SNAPSHOTS" --report "$work/report.html" --mosaic "$work/mosaic.png" \
    --script "$(cd "$(dirname "$0")" && pwd)/users/browse.lua" --graceful-stop 5

stats=$work/server-stats.json
printf '\n%6s %9s %10s %9s %13s %10s\n' time launched APPCONFIG connected "screens open" updates/s
start=$(date +%s%N)
prev_updates=0
prev_ms=0
rate=0.0
for ((tick = 1; tick <= DEMO_SECONDS; tick++)); do
    sleep 1
    kill -0 "$LOADRUN_TESTER_PID" 2>/dev/null || break
    loadrun_note_hosts
    now=$(date +%s%N)
    # The rate between two of the server's own snapshots (it writes one a second).
    updates=$(stats_num "$stats" updates_sent)
    stats_ms=$(stats_num "$stats" time_ms)
    if [ "$prev_ms" -gt 0 ] && [ "$stats_ms" -gt "$prev_ms" ]; then
        rate=$(awk -v d="$((updates - prev_updates))" -v ms="$((stats_ms - prev_ms))" 'BEGIN { printf "%.1f", d * 1000 / ms }')
    fi
    if [ "$stats_ms" -gt "$prev_ms" ]; then
        prev_updates=$updates
        prev_ms=$stats_ms
    fi
    printf '%5ss %9s %10s %9s %13s %10s\n' "$(((now - start) / 1000000000))" "$(loadrun_launched "$work")" \
        "$(stats_num "$stats" appconfig)" "$(stats_num "$stats" phones_connected)" \
        "$(stats_num "$stats" screens_connected)" "$rate"
done

if kill -0 "$LOADRUN_TESTER_PID" 2>/dev/null; then
    echo "demo: the tester did not finish within ${DEMO_SECONDS}s; stopping it"
    tester_rc=124
else
    wait "$LOADRUN_TESTER_PID"
    tester_rc=$?
    echo "demo: tester ended with exit status $tester_rc, last count $(loadrun_launched "$work")"
fi
# The server writes its stats a last time as it ends.
kill -TERM "$LOADRUN_SERVER_PID" 2>/dev/null
loadrun_wait_gone 10 "$LOADRUN_SERVER_PID"
loadrun_cleanup
trap - EXIT

loaded=$(grep -h -m1 -o 'loaded libi4700ORVA.so: .*' "$work/logs/orva-1.log" 2>/dev/null || true)
[ -n "$loaded" ] && echo "demo: phone 1 $loaded"
appconfig=$(stats_num "$stats" appconfig)
ready=$(stats_num "$stats" rfb_ready)
connect_ms=$(loadrun_connect_ms "$work")
echo "demo: $appconfig of $PHONES phones fetched their application list, $ready opened their screen;" \
    "$(stats_num "$stats" updates_sent) screen updates sent"
if [ -n "$connect_ms" ] && [ "$appconfig" -gt 0 ]; then
    last=$(stats_list "$stats" appconfig_times_ms | sort -n | tail -n1)
    echo "demo: the last application list was answered $((last - connect_ms)) ms after Connect"
fi
pictures=()
for ((i = 1; i <= SNAPSHOTS; i++)); do
    [ -s "$work/logs/orva-$i.png" ] && pictures+=("$work/logs/orva-$i.png")
done
if [ "${#pictures[@]}" -gt 0 ]; then
    echo "demo: the screens of ${#pictures[@]} phones are in:"
    printf '  %s\n' "${pictures[@]}"
else
    echo "demo: no phone saved its screen"
fi
echo "demo: logs in $work (server.log, tester.log, logs/orva-N.log); the phones' summary in $work/summary.json"
if [ -s "$work/mosaic.png" ]; then
    echo "demo: every phone's screen at a glance: $work/mosaic.png"
fi
if [ -s "$work/report.html" ]; then
    echo "demo: the run as a report with charts, to open in any browser: $work/report.html"
else
    echo "demo: the tester wrote no report" >&2
fi
status=0
if [ "$tester_rc" != 0 ] || [ "$ready" -lt "$PHONES" ] || [ "${#pictures[@]}" -eq 0 ]; then
    echo "demo: not every phone opened its screen; see the logs and the summary" >&2
    status=1
fi
echo
echo "demo: what the phones measured themselves (the tester's summary):"
loadrun_summary_table "$work"
exit "$status"
