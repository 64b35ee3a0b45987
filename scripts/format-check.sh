#!/usr/bin/env bash
# Checks that every C++ source the repository tracks is as clang-format and .clang-format leave it.
#   format-check.sh          list the files that differ; exit 1 when any does
#   format-check.sh --fix    format them in place
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
if ! command -v clang-format >/dev/null; then
    echo "format: clang-format not found" >&2
    exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
differ=()
for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format (scripts/format-check.sh --fix):"
    printf '  %s\n' "${differ[@]}"
    exit 1
fi
echo "format: ${#files[@]} files clean"
