#!/usr/bin/env bash
# Many testers on one machine, as if on many: K network namespaces on a bridge of our own, each with
# its own address and one headless tester of N phones; orva-appserver and redis-server in one more
# namespace. The testers are released first by the Redis barrier, then by an agreed instant; each
# time their summaries are merged into one result. Everything made here is removed at the end, also
# on Ctrl-C. Needs root (namespaces, a bridge).
set -uo pipefail

usage() {
    cat <<'TXT'
usage: many-testers.sh [--bin DIR] [--run SECONDS] [--check-network] K N

K testers (1 to 200), each in a network namespace of its own with its own address, N phones each
(1 to 2000), against orva-appserver and redis-server in another namespace, all on a bridge this
script creates (addresses 10.77.0.0/16, which exist only inside those namespaces). Two rounds:
  barrier     what a cluster runs: deploy/kubernetes is rendered for K testers of N phones (kubectl
              kustomize), and each tester runs its pod's command (orva-run-tester) with the rendered
              values and its index; every tester registers at the Redis barrier once its phones
              run, and the K-th releases all
  release-at  every tester releases at one wall-clock instant agreed in advance
Each round's summaries are merged (ORVATest merge): phones per tester, the spread of Connect across
testers, and the merged percentiles are printed; the files stay in the work folder it names.

  --bin DIR          the build's output folder (default: build/release/bin beside this script)
  --run SECONDS      how long the phones stay connected in each round (default 15)
  --check-network    only build the namespaces, start the server's side and check that every
                     tester reaches it (ping, Redis, the test server's port), then remove everything
  --help             this text

Needs kubectl (kubectl kustomize renders deploy/kubernetes), python3-yaml, redis-server and redis-cli.

Exit status: 0 both rounds' merged results were 0 and the merge Job's command succeeded, 1 a
round's was not or something failed to start, 2 a bad command line, 130 interrupted.
TXT
}

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$ROOT/build/release/bin
RUN_SECONDS=15
CHECK_ONLY=0
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --bin) BIN=${2:?--bin needs a folder}; shift 2 ;;
        --run) RUN_SECONDS=${2:?--run needs seconds}; shift 2 ;;
        --check-network) CHECK_ONLY=1; shift ;;
        -*) echo "many-testers.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
        *) args+=("$1"); shift ;;
    esac
done
if [ "${#args[@]}" -ne 2 ]; then usage >&2; exit 2; fi
K=${args[0]}
N=${args[1]}
number_in() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
number_in "$K" 1 200 || { echo "many-testers.sh: K is 1 to 200 testers, not '$K'" >&2; exit 2; }
number_in "$N" 1 2000 || { echo "many-testers.sh: N is 1 to 2000 phones, not '$N'" >&2; exit 2; }
number_in "$RUN_SECONDS" 1 600 || { echo "many-testers.sh: --run is 1 to 600 seconds" >&2; exit 2; }
if [ "$(id -u)" != 0 ]; then
    echo "many-testers.sh: needs root for network namespaces and a bridge" >&2
    exit 2
fi
source "$ROOT/scripts/loadrun.sh"
BIN=$(cd "$BIN" 2>/dev/null && pwd) || { echo "many-testers.sh: no folder $BIN" >&2; exit 2; }
loadrun_check_bin "$BIN" || exit 1

# Names carry this script's pid, so two runs (or other tools' namespaces) never meet; interface
# names stay within the kernel's 15 characters.
readonly TAG=$(($$ % 100000))
readonly BRIDGE=omt${TAG}br
readonly SERVER_NS=omt${TAG}-server
readonly SERVER_IP=10.77.0.1
readonly PREFIX_LEN=16
readonly APP_PORT=5000
readonly REDIS_PORT=6379
tester_ns() { echo "omt${TAG}-t$1"; }
tester_ip() { echo "10.77.1.$1"; }

WORK=$(mktemp -d /tmp/orva-many-testers.XXXXXX)
MADE_NS=()
MADE_LINKS=()
MADE_BRIDGE=0
STARTED=() # pids of what runs in the namespaces, stopped by pid

cleanup() {
    local p ns
    trap - EXIT INT TERM
    # A tester is the first process of a PID namespace of its own: when it ends, the kernel ends every
    # phone it started. SIGTERM lets it close them itself first.
    for p in "${STARTED[@]}"; do kill -TERM "$p" 2>/dev/null; done
    if [ "${#STARTED[@]}" -gt 0 ] && ! loadrun_wait_gone 20 "${STARTED[@]}"; then
        for p in "${STARTED[@]}"; do kill -KILL "$p" 2>/dev/null; done
    fi
    wait 2>/dev/null
    # Deleting one end of a veth pair deletes both, at once (a namespace's go only in the background).
    for p in "${MADE_LINKS[@]}"; do ip link del "$p" 2>/dev/null; done
    for ns in "${MADE_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
    [ "$MADE_BRIDGE" = 1 ] && ip link del "$BRIDGE" 2>/dev/null
    echo "many-testers: removed ${#MADE_NS[@]} namespaces and the bridge; files in $WORK"
}
trap cleanup EXIT
trap 'echo "many-testers: interrupted"; exit 130' INT TERM

# add_host NS ADDRESS INDEX: a namespace with one end of a veth pair on the bridge.
add_host() {
    local ns=$1 address=$2 outside=omt${TAG}v$3
    ip netns add "$ns" || return 1
    MADE_NS+=("$ns")
    ip link add "$outside" type veth peer name eth0 netns "$ns" || return 1
    MADE_LINKS+=("$outside")
    ip link set "$outside" master "$BRIDGE" up &&
        ip -n "$ns" link set lo up &&
        ip -n "$ns" addr add "$address/$PREFIX_LEN" dev eth0 &&
        ip -n "$ns" link set eth0 up
}

build_network() {
    local i
    # The bridge has no address: the host's own namespace takes no part in the test network.
    ip link add "$BRIDGE" type bridge || return 1
    MADE_BRIDGE=1
    ip link set "$BRIDGE" up || return 1
    add_host "$SERVER_NS" "$SERVER_IP" 0 || return 1
    for ((i = 1; i <= K; i++)); do add_host "$(tester_ns "$i")" "$(tester_ip "$i")" "$i" || return 1; done
}

# wait_listening NS PORT: until something listens on SERVER_IP:PORT in NS, 10 s at most.
wait_listening() {
    local tries
    for ((tries = 0; tries < 100; tries++)); do
        ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$SERVER_IP/$2" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

REDIS_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
start_services() {
    # The password reaches redis-server on its standard input and the testers in their environment,
    # so it is in no argument list; it is never printed.
    printf 'requirepass %s\n' "$REDIS_PASSWORD" |
        ip netns exec "$SERVER_NS" redis-server - --bind "$SERVER_IP" --port "$REDIS_PORT" --save '' \
            --appendonly no --daemonize no >"$WORK/redis.log" 2>&1 &
    STARTED+=($!)
    local serve=$((4 * (N / 10 + RUN_SECONDS + 60)))
    ip netns exec "$SERVER_NS" "$BIN/orva-appserver" --listen "$SERVER_IP:$APP_PORT" --allow-nonloopback \
        --duration "$serve" --fps 1 --stats "$WORK/server-stats.json" >"$WORK/server.out" 2>"$WORK/server.log" &
    STARTED+=($!)
    wait_listening "$SERVER_NS" "$REDIS_PORT" || { echo "many-testers: redis-server did not start" >&2; return 1; }
    if ! wait_listening "$SERVER_NS" "$APP_PORT"; then
        echo "many-testers: orva-appserver did not start:" >&2
        sed 's/^/  | /' "$WORK/server.log" >&2
        return 1
    fi
}

check_network() {
    local i ns failed=0 answer
    for ((i = 1; i <= K; i++)); do
        ns=$(tester_ns "$i")
        if ! ip netns exec "$ns" ping -c 1 -W 2 "$SERVER_IP" >/dev/null; then
            echo "tester $i ($(tester_ip "$i")): no ping answer from $SERVER_IP"; failed=1; continue
        fi
        if [ "$i" -gt 1 ] && ! ip netns exec "$ns" ping -c 1 -W 2 "$(tester_ip 1)" >/dev/null; then
            echo "tester $i: no ping answer from tester 1"; failed=1
        fi
        answer=$(REDISCLI_AUTH=$REDIS_PASSWORD ip netns exec "$ns" redis-cli -h "$SERVER_IP" -p "$REDIS_PORT" ping 2>&1)
        [ "$answer" = PONG ] || { echo "tester $i: Redis answered '$answer'"; failed=1; }
        if wait_listening "$ns" "$APP_PORT"; then
            echo "tester $i ($(tester_ip "$i")): reaches $SERVER_IP (ping, Redis, port $APP_PORT)"
        else
            echo "tester $i: cannot connect to $SERVER_IP:$APP_PORT"; failed=1
        fi
    done
    return "$failed"
}

# The values deploy/kubernetes renders for K testers of N phones (kubectl kustomize), as shell
# assignments, and the command its tester container runs: each tester of the barrier round runs
# exactly that, with the simulation's own server, Redis and folder put in place of the cluster's.
render_run() {
    local copy=$WORK/kubernetes run=$1
    cp -r "$ROOT/deploy/kubernetes" "$copy" || return 1
    sed -i -e "s/^ORVA_TESTERS=.*/ORVA_TESTERS=$K/" -e "s/^ORVA_PHONES=.*/ORVA_PHONES=$N/" \
        -e "s/^ORVA_RUN=.*/ORVA_RUN=$run/" -e "s/^ORVA_RUN_SECONDS=.*/ORVA_RUN_SECONDS=$RUN_SECONDS/" "$copy/values.env"
    kubectl kustomize "$copy" >"$WORK/rendered.yaml" || return 1
    python3 - "$WORK/rendered.yaml" "$WORK/values.sh" "$WORK/command" <<'PY' || return 1
import shlex, sys, yaml
docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
values = next(d for d in docs if d["kind"] == "ConfigMap" and d["metadata"]["name"] == "orva-values")["data"]
job = next(d for d in docs if d["kind"] == "Job" and d["metadata"]["name"] == "orva-testers")
(tester,) = job["spec"]["template"]["spec"]["containers"]
with open(sys.argv[2], "w") as out:
    out.writelines(f"{k}={shlex.quote(str(v))}\n" for k, v in values.items())
with open(sys.argv[3], "w") as out:
    out.write(" ".join(shlex.quote(w) for w in tester["command"] + tester.get("args", [])))
merge = next(d for d in docs if d["kind"] == "Job" and d["metadata"]["name"] == "orva-merge")
(merger,) = merge["spec"]["template"]["spec"]["containers"]
with open(sys.argv[3] + "-merge", "w") as out:
    out.write(" ".join(shlex.quote(w) for w in merger["command"] + merger.get("args", [])))
PY
    cat >>"$WORK/values.sh" <<VALUES
ORVA_SERVER=$SERVER_IP
ORVA_SERVER_PORT=$APP_PORT
ORVA_REDIS=$SERVER_IP:$REDIS_PORT
ORVA_RESULTS=$WORK/barrier
VALUES
}

# start_tester I NS DIR COMMAND...: one tester in namespace NS, in PID and shared memory namespaces of
# its own (its named events, results area and the count of its copies are its own, as on a machine
# of its own), its output in DIR.
start_tester() {
    local i=$1 ns=$2 dir=$3
    shift 3
    ORVA_REDIS_PASSWORD=$REDIS_PASSWORD ip netns exec "$ns" \
        unshare --pid --fork --mount-proc --kill-child=SIGTERM \
        sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh "$@" \
        >"$dir/tester.out" 2>"$dir/tester.log" &
    STARTED+=($!)
}

# run_round NAME: K testers at once, each in its namespace; then the merge of their summaries.
#   barrier     each runs what the cluster's tester pods run (render_run)
#   release-at  each runs ORVATest with RELEASE_OPTION... (the rest of the arguments)
run_round() {
    local round=$1 i dir ns pids=() bound summary
    shift
    echo
    echo "== round '$round': $K testers x $N phones, released by ${*:-the barrier, as deploy/kubernetes runs them}"
    for ((i = 1; i <= K; i++)); do
        dir=$WORK/$round/t$i
        ns=$(tester_ns "$i")
        mkdir -p "$dir"
        if [ "$round" = barrier ]; then
            # The pod's environment: the rendered values, its completion index, the image's PATH.
            start_tester "$i" "$ns" "$dir" env PATH="$BIN:$ROOT/deploy:$PATH" JOB_COMPLETION_INDEX=$((i - 1)) \
                sh -c 'set -a; . "$1"; set +a; eval "exec $(cat "$2")"' sh "$WORK/values.sh" "$WORK/command"
        else
            printf '[Settings]\nServerIP=%s\nServerPort=%s\n' "$SERVER_IP" "$APP_PORT" >"$dir/settings.ini"
            start_tester "$i" "$ns" "$dir" \
                "$BIN/ORVATest" --headless --settings "$dir/settings.ini" --server "$SERVER_IP" --port "$APP_PORT" \
                --copies "$N" --light-client --default-app 1 --one-time-connection --connect --run "$RUN_SECONDS" \
                --name "tester-$i" --summary "$dir/summary.json" "$@"
        fi
        pids+=("${STARTED[-1]}")
    done
    # Launching takes 100 ms a phone; then the release, the run, and closing.
    bound=$((N / 10 + RUN_SECONDS + 90))
    if ! loadrun_wait_gone "$bound" "${pids[@]}"; then
        echo "many-testers: round '$round' still running after ${bound}s; stopping it"
        for i in "${pids[@]}"; do kill -TERM "$i" 2>/dev/null; done
        loadrun_wait_gone 20 "${pids[@]}"
    fi
    local summaries=()
    for ((i = 1; i <= K; i++)); do
        dir=$WORK/$round/t$i
        summary=$dir/summary.json
        [ "$round" = barrier ] && summary=$WORK/barrier/$BARRIER_RUN/tester-$((i - 1))/summary.json
        if [ -s "$summary" ]; then
            summaries+=("$summary")
        else
            echo "tester $i wrote no summary; its last lines:"
            tail -n 5 "$dir/tester.log" "$dir/tester.out" 2>/dev/null | sed 's/^/  | /'
        fi
    done
    [ "${#summaries[@]}" -gt 0 ] || return 1
    "$BIN/ORVATest" merge "${summaries[@]}" --summary "$WORK/$round/merged.json" --csv "$WORK/$round/run" \
        --report "$WORK/$round/merged.html"
    local status=$?
    echo "merged summary: $WORK/$round/merged.json; report: $WORK/$round/merged.html"
    return "$status"
}

# What the cluster's merge Job runs, from a folder of its own: it finds no summary file there and
# collects every tester's from Redis.
merge_from_redis() {
    local dir=$WORK/merge-job
    mkdir -p "$dir"
    echo
    echo "== the merge Job's command, collecting the barrier round's summaries from Redis"
    ORVA_REDIS_PASSWORD=$REDIS_PASSWORD timeout 120 ip netns exec "$(tester_ns 1)" \
        env PATH="$BIN:$PATH" sh -c 'set -a; . "$1"; ORVA_RESULTS=$3; set +a; eval "exec $(cat "$2")"' sh \
        "$WORK/values.sh" "$WORK/command-merge" "$dir" >"$dir/merge.out" 2>&1
    local status=$?
    tail -n 1 "$dir/merge.out"
    [ "$status" = 0 ] || { echo "many-testers: the merge Job's command ended with $status:"; sed 's/^/  | /' "$dir/merge.out" | tail -n 20; }
    return "$status"
}

echo "many-testers: $K testers x $N phones; work folder $WORK"
build_network || { echo "many-testers: could not build the namespaces (see above)" >&2; exit 1; }
start_services || exit 1
if [ "$CHECK_ONLY" = 1 ]; then
    check_network
    exit $?
fi

status=0
BARRIER_RUN=many-$TAG-$(date +%s)
render_run "$BARRIER_RUN" || { echo "many-testers: could not render deploy/kubernetes (kubectl kustomize)" >&2; exit 1; }
run_round barrier || status=1
merge_from_redis || status=1
# The instant: far enough ahead for every tester to launch its N phones 100 ms apart.
instant=$(($(date +%s%3N) + N * 100 + 10000))
run_round release-at --release-at "$instant" || status=1
exit "$status"
