#!/usr/bin/env bash
# The benchmarks behind ./run bench: the decoder benchmark (default) or the load benchmark.
set -uo pipefail

usage() {
    cat <<'TXT'
usage: bench.sh BIN_DIR [BENCHMARK OPTIONS]   decoder benchmarks: orva-bench-decoders, ours beside
                                              libvncclient fed the same way; --repeat K, the
                                              median of K runs (other options go to Google Benchmark)
       bench.sh BIN_DIR load [N] [OPTIONS]    load benchmark with N phones (default 200), see
                                              scripts/loadbench.sh --help
       bench.sh BIN_DIR recording [OPTIONS]   what a phone's recording costs per screen update
       bench.sh BIN_DIR floor N [OPTIONS]     the machine's floor for a release burst of N
                                              (orva-bench-floor --help)
TXT
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    "") usage >&2; exit 2 ;;
esac
BIN=$1
shift
HERE=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = load ]; then
    shift
    exec "$HERE/loadbench.sh" "$BIN" "$@"
fi

if [ "${1:-}" = floor ]; then
    shift
    exec "$BIN/orva-bench-floor" "$@"
fi

if [ "${1:-}" = recording ]; then
    shift
    if [ ! -x "$BIN/orva-bench-recording" ]; then
        echo "bench.sh: orva-bench-recording is not built (it needs Google Benchmark: libbenchmark-dev)" >&2
        exit 1
    fi
    exec "$BIN/orva-bench-recording" "$@"
fi

# The output folder first, then any build of this tree (the newest).
bench=
if [ -x "$BIN/orva-bench-decoders" ]; then
    bench=$BIN/orva-bench-decoders
else
    bench=$(find "$HERE/../build" -name orva-bench-decoders -type f -perm -u+x -printf '%T@ %p\n' 2>/dev/null |
        sort -rn | head -n1 | cut -d' ' -f2-)
fi
if [ -z "$bench" ]; then
    echo "bench.sh: orva-bench-decoders is not built (it needs Google Benchmark and libvncclient:" \
        "libbenchmark-dev, libvncserver-dev)" >&2
    exit 1
fi
exec "$bench" "$@"
