#!/bin/bash
# Debian's mpv doing the core_seek_bench seeks: one process per seek,
#   mpv --no-config --vo=null --ao=null --start=T --hr-seek=yes --frames=1 FILE
# timed from spawn to exit, so every figure includes mpv's own start-up and
# file open (the core's figures do not: its file is open once). Prints the
# median and p90 wall time per file, plus mpv without --start (its start-up
# and first picture alone) for scale.
# Usage: bench/core_seek/mpv-seek.sh [BUILD_DIR] [FILES...]
# (defaults: ./build and the h264/hevc 1080p bench clips).
set -euo pipefail
build=${1:-build}
shift || true
bench="$build/bench/core_seek_bench"
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 1; }
command -v mpv >/dev/null || { echo "mpv is not installed (apt-get install mpv)" >&2; exit 1; }
files=("$@")
[ ${#files[@]} -gt 0 ] || files=("$build/fixtures-bench/h264_1080p.mp4" "$build/fixtures-bench/hevc10_1080p.mp4")
read -r -a targets <<<"$("$bench" --targets)"

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
stats() { # prints "median X ms, p90 Y ms" of the arguments
    printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {m=v[int((NR+1)/2)]; p=v[int(0.9*(NR-1)+1.5)]; printf "median %d ms, p90 %d ms", m, p}'
}
for f in "${files[@]}"; do
    [ -f "$f" ] || { echo "$f: missing (build the fixtures-bench target)"; continue; }
    times=()
    for t in "${targets[@]}"; do
        t0=$(date +%s%N)
        mpv --no-config --vo=null --ao=null --start="$t" --hr-seek=yes --frames=1 -- "$f" >/dev/null 2>&1
        times+=("$(ms "$t0")")
    done
    base=()
    for _ in 1 2 3 4 5; do
        t0=$(date +%s%N)
        mpv --no-config --vo=null --ao=null --frames=1 -- "$f" >/dev/null 2>&1
        base+=("$(ms "$t0")")
    done
    echo "$(basename "$f"): mpv --start=T --hr-seek=yes --frames=1, ${#times[@]} seeks: $(stats "${times[@]}") (whole process); without --start: $(stats "${base[@]}")"
done
