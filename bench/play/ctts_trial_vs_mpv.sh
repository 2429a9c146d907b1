#!/usr/bin/env bash
# The composition-offset trial beside Debian's mpv: h264_aac.mp4 of the test
# fixtures (H.264 with B-frames, 50 pictures) and a copy with bit 20 of its
# second ctts entry flipped (the first P picture shown 16 s late), each opened
# and played to its end through our player core (play_bench: the open-time
# check starts the private trial decode on its own thread while playback
# starts; the read path applies the proven patch) and by mpv drawing into an
# X window of the same size (--vo=gpu over EGL, llvmpipe without a GPU).
# Runs are paired (ours, then mpv) so a burst of load elsewhere hits both.
#
#   xvfb-run -a -s "-screen 0 1920x1080x24" bench/play/ctts_trial_vs_mpv.sh [BUILD_DIR] [RUNS]
#        BUILD_DIR defaults to ./build (play_bench built, its fixtures made).
#
# Per clip and run: open to first picture (ours: from the open call to the
# refresh that showed it; mpv: from its script's start to its first
# playback-restart, so the process start is not counted), pictures shown and
# dropped (ours: gaps between shown pictures and the tick's late drops; mpv:
# dropped by the output and by the decoder), and CPU seconds.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build}
runs=${2:-3}
bench=$build/bench/play_bench
intact=$build/fixtures/h264_aac.mp4
command -v mpv >/dev/null || { echo "ctts_trial_vs_mpv: mpv missing (Debian package mpv)" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "ctts_trial_vs_mpv: no X display (run it under xvfb-run)" >&2; exit 1; }
[ -x "$bench" ] || { echo "ctts_trial_vs_mpv: $bench missing (build the bench targets)" >&2; exit 1; }
[ -f "$intact" ] || { echo "ctts_trial_vs_mpv: $intact missing (build the fixtures)" >&2; exit 1; }

work=$(mktemp -d /tmp/ctts-trial-XXXXXX)
trap 'rm -rf "$work"' EXIT
damaged=$work/h264_aac_ctts_bit20.mp4
cp "$intact" "$damaged"
# The box type's offset; the second entry's sample_offset is 24 bytes on
# (type, version and flags, entry count, the first entry, the second's count).
type=$(grep -obUa ctts "$damaged" | head -n 1 | cut -d: -f1)
[ -n "$type" ] || { echo "ctts_trial_vs_mpv: no ctts box in $intact" >&2; exit 1; }
at=$((type + 4 + 4 + 4 + 8 + 4 + 1))
byte=$(od -An -tu1 -j "$at" -N1 "$damaged" | tr -d ' ')
printf "$(printf '\\%03o' $((byte ^ 0x10)))" | dd of="$damaged" bs=1 seek="$at" conv=notrunc status=none

cat >"$work/mpv.lua" <<'EOF'
local started = mp.get_time()
local first = nil
mp.register_event("playback-restart", function()
    if not first then first = mp.get_time() end
end)
mp.add_hook("on_unload", 50, function()
    io.stderr:write(string.format("MPV_FIGURES %.1f %d %d\n", first and (first - started) * 1000 or -1,
                                  mp.get_property_number("frame-drop-count", -1),
                                  mp.get_property_number("decoder-frame-drop-count", -1)))
end)
EOF

for clip in "$intact" "$damaged"; do
    name=$(basename "$clip")
    for ((run = 1; run <= runs; ++run)); do
        load=$(cut -d' ' -f1-3 /proc/loadavg)
        report=$(BRIMLO_AUDIO_NULL=1 "$bench" --seconds 60 --viewport 640x360 "$clip" 2>/dev/null || true)
        first=$(sed -n 's/^ *open to first picture: \([-0-9.]*\) ms$/\1/p' <<<"$report")
        frames=$(sed -n 's/^ *frames: presented \([0-9]*\), dropped \([0-9]*\) (tick late drops \([0-9]*\)).*/\1 shown, \2 dropped, \3 late/p' <<<"$report")
        ours=$(sed -n 's/^RESULT .* cpu=//p' <<<"$report")
        timing="$work/time"
        mpvlog="$work/mpv.log"
        /usr/bin/time -f '%U %S %e' -o "$timing" mpv --no-config --vo=gpu --gpu-context=x11egl --hwdec=no --ao=null \
            --geometry=640x360 --really-quiet --script="$work/mpv.lua" "$clip" >/dev/null 2>"$mpvlog" || true
        read -r user sys wall <"$timing"
        mpvcpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
        read -r mpvFirst mpvOut mpvDecoder < <(sed -n 's/^MPV_FIGURES //p' "$mpvlog") || true
        echo "$name run $run (load $load): ours first picture ${first:-?} ms, ${frames:-?}, CPU ${ours:-?} s" \
             "| mpv first picture ${mpvFirst:-?} ms, ${mpvOut:-?} dropped by the output, ${mpvDecoder:-?} by the decoder," \
             "CPU $mpvcpu s (wall $wall s)"
    done
done
