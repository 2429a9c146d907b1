#!/usr/bin/env bash
# Frame interpolation's cost and result beside Debian's mpv: 24 fps clips at
# 640x360, 720p and 1080p of the benchmark corpus (hevc_360p24.mp4,
# hevc_720p24.mp4, hevc_1080p24.mp4), each played for SECONDS with
# interpolation off and on, through our player core (play_bench --interpolation off|on: decoder,
# generator, renderer on the GPU layer, llvmpipe without a GPU, a 60 Hz
# display link, the null audio unit) and through mpv drawing into an X window
# of the picture's size on a 60 Hz display (--vo=gpu --gpu-context=x11egl on
# llvmpipe, --video-sync=display-resample, --override-display-fps=60 because
# the X server reports no refresh rate; on: --interpolation, off: without).
# Runs are paired (ours, then mpv, same clip and mode) so a burst of load
# elsewhere hits both; each row is the median of RUNS runs.
#
#   xvfb-run -a -s "-screen 0 1920x1080x24" bench/play/interpolation_vs_mpv.sh [BUILD_DIR] [SECONDS] [RUNS]
#        BUILD_DIR defaults to ./build (play_bench built, and the clips made by
#        cmake --build BUILD_DIR --target fixtures-bench); SECONDS 10, RUNS 3.
#        The environment reaches play_bench: QX_FORCE_SW=1 has our core decode
#        in software, as mpv does here (--hwdec=no); the software decoder
#        tells the generator each picture's scan, while a decoder that gives
#        no verdict has every picture forwarded with generator code 14.
#        On a software rasterizer (llvmpipe) interpolation is not offered;
#        BRIMLO_FRC_SOFTWARE_RENDERER=1 runs the engine there anyway.
#
# Columns (one row per clip, mode and player):
#   cpu_s     CPU seconds (user + system) of the whole process for the run:
#             open, SECONDS of media played, stop.
#   wall_s    wall seconds of the run (more than SECONDS when the player
#             cannot keep up: mpv's renderer on llvmpipe at 1080p).
#   cores     ours: CPU per wall second over the measured span (from the
#             moment the mode took effect to the end); mpv: cpu_s / wall_s.
#   pics_s    distinct pictures shown per wall second. Ours: the bench's own
#             count of pictures the renderer accepted. mpv: buffer swaps per
#             second counted by Mesa (GALLIUM_HUD fps, the first second left
#             out); with display-resample mpv swaps at every refresh it keeps
#             up with, showing a source picture again (off) or a new blend of
#             two (on), so for off this is the refresh rate mpv achieved, not
#             distinct pictures (those are at most 24/s).
#   core_fps  ours: the core's presentedFrameRate; mpv: estimated-display-fps
#             (the refresh rate it measured), "-" when it gave none.
#   synth     ours: generated pictures shown over the span; mpv: "-".
#   coverage  ours: frameInterpolationCoverage at the end; mpv: "-".
#   late      ours: pictures the render tick dropped late; mpv: frames its
#             output dropped.
#   worst_ms  ours: the worst picture time against the media clock where it
#             was shown (a stall shows here); mpv: "-".
#   codes     ours: bypass code / generator status code (-1: no status;
#             14: the decoder gave no verdict on the picture's scan);
#             mpv: frames dropped by the output / mistimed / delayed.
# The status text of our last run is printed under each of our rows.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build}
seconds=${2:-10}
runs=${3:-3}
bench=$build/bench/play_bench
clips=$build/fixtures-bench
command -v mpv >/dev/null || { echo "interpolation_vs_mpv: mpv missing (Debian package mpv)" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "interpolation_vs_mpv: no X display (run it under xvfb-run)" >&2; exit 1; }
[ -x "$bench" ] || { echo "interpolation_vs_mpv: $bench missing (build the bench targets)" >&2; exit 1; }
names=(hevc_360p24.mp4 hevc_720p24.mp4 hevc_1080p24.mp4)
sizes=(640x360 1280x720 1920x1080)
for name in "${names[@]}"; do
    [ -f "$clips/$name" ] || { echo "interpolation_vs_mpv: $clips/$name missing (build target fixtures-bench)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/interpolation-vs-mpv-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/runtime}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# mpv's own figures, written as it unloads the file.
cat >"$work/stats.lua" <<'EOF'
mp.add_hook("on_unload", 50, function()
    local function n(name) return mp.get_property_number(name, -1) end
    io.stderr:write(string.format("MPV_STATS %.2f %d %d %d\n", n("estimated-display-fps"), n("frame-drop-count"),
                                  n("mistimed-frame-count"), n("vo-delayed-frame-count")))
end)
EOF

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rows="$work/rows"
: >"$rows"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!names[@]}"; do
    name=${names[$i]}
    size=${sizes[$i]}
    file=$clips/$name
    for mode in off on; do
        mpvMode=()
        [ "$mode" = on ] && mpvMode=(--interpolation)
        for ((run = 1; run <= runs; ++run)); do
            load=$(cut -d' ' -f1 /proc/loadavg)
            report=$(BRIMLO_AUDIO_NULL=1 "$bench" --seconds "$seconds" --viewport "$size" --interpolation "$mode" "$file" 2>/dev/null || true)
            result=$(grep '^RESULT ' <<<"$report" || true)
            wall=$(sed -n 's/^ *CPU: .* over \([0-9.]*\) s wall$/\1/p' <<<"$report")
            late=$(sed -n 's/.*(tick late drops \([0-9]*\)).*/\1/p' <<<"$report")
            worstMs=$(sed -n 's/^ *A\/V offset vs media clock: .* worst \([-+0-9.]*\) ms.*/\1/p' <<<"$report")
            field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$result"; }
            if [ -n "$result" ]; then
                echo "$name $mode ours $(field cpu) ${wall:--} $(field span_cores) $(field pictures_per_s) $(field core_fps) $(field synthetic) $(field coverage) ${late:--} ${worstMs:--} $(field bypass)/$(field generator) $load" >>"$rows"
                sed -n 's/^  status: /  '"$name $mode run $run"' status: /p' <<<"$report" >"$work/status.$name.$mode"
            else
                echo "interpolation_vs_mpv: play_bench failed on $name ($mode):" >&2
                tail -n 5 <<<"$report" >&2
            fi

            hud="$work/hud"
            rm -rf "$hud" && mkdir -p "$hud"
            timing="$work/time"
            log="$work/mpv.log"
            GALLIUM_HUD=fps GALLIUM_HUD_VISIBLE=false GALLIUM_HUD_PERIOD=1 GALLIUM_HUD_DUMP_DIR="$hud" \
                /usr/bin/time -f '%U %S %e' -o "$timing" mpv --no-config --vo=gpu --gpu-context=x11egl --hwdec=no \
                --ao=null --video-sync=display-resample --override-display-fps=60 "${mpvMode[@]}" \
                --geometry="$size" --length="$seconds" --really-quiet --script="$work/stats.lua" "$file" \
                >/dev/null 2>"$log" || true
            read -r user sys mwall <"$timing"
            cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
            cores=$(awk -v c="$cpu" -v w="$mwall" 'BEGIN { printf "%.2f", (w > 0 ? c / w : 0) }')
            swaps=$(awk 'NR > 1 { s += $1; n++ } END { printf "%.2f", n ? s / n : 0 }' "$hud/fps" 2>/dev/null || echo -)
            read -r dfps drops mistimed delayed < <(sed -n 's/^MPV_STATS //p' "$log") || true
            [ -n "${dfps:-}" ] && [ "$dfps" != "-1.00" ] || dfps=-
            echo "$name $mode mpv $cpu $mwall $cores $swaps $dfps - - ${drops:--} - ${drops:--}/${mistimed:--}/${delayed:--} $load" >>"$rows"
        done
    done
done

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians of $runs runs, $seconds s of each clip:"
printf '%-17s %-4s %-5s %7s %7s %6s %7s %8s %6s %8s %5s %9s %-12s %s\n' clip mode who cpu_s wall_s cores pics_s core_fps synth coverage late worst_ms codes loads
for name in "${names[@]}"; do
    for mode in off on; do
        for who in ours mpv; do
            sel=$(awk -v n="$name" -v m="$mode" -v w="$who" '$1 == n && $2 == m && $3 == w' "$rows")
            [ -n "$sel" ] || continue
            col() { awk -v c="$1" '{ print $c }' <<<"$sel" | grep -v '^-$' | median; }
            codes=$(awk '{ print $13 }' <<<"$sel" | sort | uniq -c | awk '{ printf "%s%s(x%d)", (NR > 1 ? "," : ""), $2, $1 }')
            loads=$(awk '{ printf "%s%s", (NR > 1 ? "," : ""), $14 }' <<<"$sel")
            printf '%-17s %-4s %-5s %7s %7s %6s %7s %8s %6s %8s %5s %9s %-12s %s\n' "$name" "$mode" "$who" "$(col 4)" \
                "$(col 5)" "$(col 6)" "$(col 7)" "$(col 8)" "$(col 9)" "$(col 10)" "$(col 11)" "$(col 12)" "$codes" "$loads"
            if [ "$who" = ours ] && [ -f "$work/status.$name.$mode" ]; then cat "$work/status.$name.$mode"; fi
        done
    done
done
