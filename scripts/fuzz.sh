#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer) and runs each one over its seed corpus:
#   fuzz.sh short        a few seconds per target (part of ./run test)
#   fuzz.sh long SECS    SECS seconds per target, printing the executions of each
# FUZZ_JOBS (default 4) targets run at a time. The input that fails a target is kept in
# build/fuzz/artifacts/ (run the target on that file to reproduce).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-short}
secs=${2:-8}
[ "$mode" = short ] && secs=8

if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ not found; skipping the fuzz runs" >&2
    exit 0
fi
shopt -s nullglob
sources=("$ROOT"/fuzz/*Fuzz.cpp)
if [ ${#sources[@]} -eq 0 ]; then
    echo "fuzz: no targets"
    exit 0
fi

cmake --preset fuzz >/dev/null
targets=()
for src in "${sources[@]}"; do targets+=("$(basename "$src" .cpp)"); done
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A few targets at a time, so the short run stays short; each one writes only into its scratch copy.
parallel=${FUZZ_JOBS:-4}
artifacts="$ROOT/build/fuzz/artifacts"
mkdir -p "$artifacts"
run_target() {
    local t=$1 corpus="$work/$1"
    mkdir -p "$corpus"
    [ -d "$ROOT/fuzz/corpus/$t" ] && cp -r "$ROOT/fuzz/corpus/$t/." "$corpus/"
    if "$ROOT/build/fuzz/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/$t-" "$corpus" >"$work/$t.log" 2>&1; then
        echo ok >"$work/$t.result"
    else
        echo failed >"$work/$t.result"
    fi
}
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run_target "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
    log="$work/$t.log"
    if [ "$(cat "$work/$t.result" 2>/dev/null)" = ok ]; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
        echo "fuzz: $t ok, $runs executions in ${secs}s"
    else
        echo "fuzz: $t FAILED" >&2
        tail -n 40 "$log" >&2
        failed=$((failed + 1))
    fi
done
exit $failed
