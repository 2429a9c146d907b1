#!/usr/bin/env bash
# Plays the benchmark clips through our player core (play_bench) and through
# Debian's mpv with no video or audio output, and prints both CPU times.
#
#   bench/play/play_vs_mpv.sh [BUILD_DIR] [SECONDS] [WxH] [FILE...]
#        BUILD_DIR defaults to ./build; the clips come from its fixtures-bench
#        folder (cmake --build BUILD_DIR --target fixtures-bench makes them).
#        WxH: our drawable size (default 1920x1080, the pictures' own size;
#        a small one leaves out most of the drawing cost on llvmpipe).
#        FILE...: other clips to play instead of the two fixtures (for
#        example the other containers container_read_bench derives into
#        $TMPDIR/brimlo-container-read).
#
# mpv decodes every frame and plays the audio against a null output, so its
# CPU time is the floor for the same decode work without drawing; ours
# includes drawing each picture (on llvmpipe without a GPU).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build}
seconds=${2:-20}
viewport=${3:-1920x1080}
bench=$build/bench/play_bench
clips=$build/fixtures-bench
command -v mpv >/dev/null || { echo "play_vs_mpv: mpv missing (Debian package mpv)" >&2; exit 1; }
[ -x "$bench" ] || { echo "play_vs_mpv: $bench missing (build the bench targets)" >&2; exit 1; }

files=("${@:4}")
[ ${#files[@]} -gt 0 ] || files=("$clips/h264_1080p30.mp4" "$clips/hevc_1080p24.mp4")

for file in "${files[@]}"; do
    name=$(basename "$file")
    [ -f "$file" ] || { echo "play_vs_mpv: $file missing (build target fixtures-bench)" >&2; exit 1; }
    ours=$(BRIMLO_AUDIO_NULL=1 "$bench" --seconds "$seconds" --viewport "$viewport" "$file" | tee /dev/stderr | sed -n 's/^RESULT .* cpu=//p')
    timing=$(mktemp)
    /usr/bin/time -f '%U %S %e' -o "$timing" mpv --no-config --vo=null --ao=null --length="$seconds" \
        --really-quiet "$file" >/dev/null 2>&1 || true
    read -r user sys wall <"$timing"
    rm -f "$timing"
    mpvcpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    echo "$name: CPU for $seconds s: ours ${ours:-?} s (drawable $viewport), mpv $mpvcpu s (user $user, sys $sys, wall $wall s)"
done
