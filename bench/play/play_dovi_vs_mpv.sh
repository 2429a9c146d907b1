#!/usr/bin/env bash
# Dolby Vision playback cost beside Debian's mpv: a 4K profile 8.1 clip and a
# 1080p profile 7 dual-layer clip (two MP4 tracks), both made here at run time
# by video_decode_bench (Debian's x265 and ffmpeg, one RPU per frame, the
# configuration boxes added by brimlo-dovi-fixture), each played for SECONDS
# through our player core (play_bench: the Dolby Vision decoder, the
# reconstruction in the video pass, drawing on the GPU layer, llvmpipe without
# a GPU) and by mpv drawing into an X window of the same size (--vo=gpu over
# EGL; mpv shows the base layer and leaves the metadata and the enhancement
# layer aside, so its figure is the floor for the decode and the draw).
# Runs are paired (ours, then mpv) so a burst of load elsewhere hits both.
#
#   xvfb-run -a -s "-screen 0 1920x1080x24" bench/play/play_dovi_vs_mpv.sh [BUILD_DIR] [SECONDS] [WxH] [RUNS]
#        BUILD_DIR defaults to ./build (play_bench, video_decode_bench and
#        brimlo-dovi-fixture built); WxH is both drawables (default 1280x720).
#
# Per clip and run: CPU seconds and dropped frames of both sides, with the
# machine's load average when the run began.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build}
seconds=${2:-10}
viewport=${3:-1280x720}
runs=${4:-2}
bench=$build/bench/play_bench
decodeBench=$build/bench/video_decode_bench
command -v mpv >/dev/null || { echo "play_dovi_vs_mpv: mpv missing (Debian package mpv)" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "play_dovi_vs_mpv: no X display (run it under xvfb-run)" >&2; exit 1; }
for tool in "$bench" "$decodeBench"; do
    [ -x "$tool" ] || { echo "play_dovi_vs_mpv: $tool missing (build the bench targets)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/play-dovi-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$decodeBench" --dovi --runs 1 --size 3840x2160 --keep "$work" >"$work/make.log" 2>&1 || true
"$decodeBench" --dovi7 --runs 1 --keep "$work" >>"$work/make.log" 2>&1 || true
clips=("$work/dovi_p81_3840x2160.mp4" "$work/dovi_p7_1080p.mp4")
for clip in "${clips[@]}"; do
    if [ ! -f "$clip" ]; then
        echo "play_dovi_vs_mpv: could not make $clip (x265 and ffmpeg from Debian):" >&2
        tail -n 20 "$work/make.log" >&2
        exit 1
    fi
done

# mpv's dropped frames (by the output and by the decoder), written as it unloads the file.
cat >"$work/drops.lua" <<'EOF'
mp.add_hook("on_unload", 50, function()
    io.stderr:write(string.format("MPV_DROPS %d %d\n", mp.get_property_number("frame-drop-count", -1),
                                  mp.get_property_number("decoder-frame-drop-count", -1)))
end)
EOF

for clip in "${clips[@]}"; do
    name=$(basename "$clip")
    for ((run = 1; run <= runs; ++run)); do
        load=$(cut -d' ' -f1-3 /proc/loadavg)
        report=$(BRIMLO_AUDIO_NULL=1 "$bench" --seconds "$seconds" --viewport "$viewport" "$clip")
        ours=$(sed -n 's/^RESULT .* cpu=//p' <<<"$report")
        ourDrops=$(sed -n 's/^ *frames: presented \([0-9]*\), dropped \([0-9]*\) (tick late drops \([0-9]*\)).*/\1 presented, \2 dropped, \3 late/p' <<<"$report")
        timing="$work/time"
        mpvlog="$work/mpv.log"
        /usr/bin/time -f '%U %S %e' -o "$timing" mpv --no-config --vo=gpu --gpu-context=x11egl --hwdec=no --ao=null \
            --geometry="$viewport" --length="$seconds" --really-quiet --script="$work/drops.lua" "$clip" \
            >/dev/null 2>"$mpvlog" || true
        read -r user sys wall <"$timing"
        mpvcpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
        mpvDrops=$(sed -n 's/^MPV_DROPS \(-*[0-9]*\) \(-*[0-9]*\)$/\1 dropped by the output, \2 by the decoder/p' "$mpvlog")
        echo "$name run $run (load $load): ours CPU ${ours:-?} s, ${ourDrops:-?} | mpv CPU $mpvcpu s (wall $wall s), ${mpvDrops:-?}"
    done
done
