#!/usr/bin/env bash
# The player's window presentation beside Debian's mpv, side by side in one
# run: both play the same clip in a window of the same size on one private X
# server (Xvfb, so OpenGL runs on llvmpipe), in turn, for the same wall time,
# and each reports CPU seconds (user + system), peak memory and frames dropped.
# No window manager runs: mpv takes its size from --geometry, the player's
# window is given its size by size_window (built with the benchmarks) as a
# user's resize would.
#
#   bench/window/window_vs_mpv.sh [BUILD_DIR] [SECONDS] [RUNS]
#        BUILD_DIR defaults to ./build; the clips come from its fixtures-bench
#        folder (cmake --build BUILD_DIR --target fixtures-bench makes them).
#        Every combination of window size (1280x720, 1920x1080) and clip
#        (h264_1080p30.mp4, hevc10_4k.mp4) runs RUNS times (default 3), the
#        player and mpv in turn; medians are what to quote on a shared machine.
#
# mpv: --vo=gpu --gpu-api=opengl --opengl-sw=yes, its sound to a null output,
# twice: as it plays by default (the picture's code values go to the display
# unchanged), and as "mpv-srgb" with --target-trc=srgb, where it converts
# each pixel from the content's transfer to the sRGB display's, the work the
# player's window pass does for SDR content on an sRGB display;
# the player: Qt's xcb platform (its window-surface path), the null audio unit.
# Set QX_PRESENT=readback to measure the player's readback path instead.
# Set QX_BASELINE_BUILD to another build folder (main's, say) to run its
# player too, in turn with this one and mpv, so a change is measured before
# and after under the same load; its rows say "baseline", and a row
# "player/baseline" gives the paired ratio of this build's player to it.
# QX_SIZES, QX_CLIPS and QX_CASES choose the window sizes (default
# "1280x720 1920x1080"), the clips (default "h264_1080p30.mp4 hevc10_4k.mp4")
# and the control cases (default "hidden"): "hidden" plays with the controls
# hidden as they are after a few idle seconds; "shown" keeps them on screen
# (the player with QX_UI_PIN, mpv with its on-screen controller always
# visible) with the pointer still; "hover" keeps them shown while the pointer
# sweeps along the progress bar (the player's track lies 81 points above the
# window's bottom, the preview program's slider 44, mpv's seek bar about 45)
# 20 times a second (xdotool).
# Set QX_PREVIEW=1 to run the preview program (BrimloPlayerQuickLook) too,
# in the same window size and cases, in turn with the player; its rows say
# "preview" (QX_UI_PIN keeps its bar up from the start of playback).
# Paired: the median of the run-by-run CPU ratios, the player's (and the
# baseline's) to mpv's and the preview program's to the player's; with more
# than one case, each run plays every case in turn and a row "player/hidden"
# gives the player's CPU in that case against its CPU with the controls hidden.
# Frames dropped: mpv's frame-drop-count plus decoder-frame-drop-count; the
# player's late drops from its pacing summaries (QX_VSTATS). Shown/s: for
# the player, pictures that reached its window per second, from the window's
# own summaries (below the clip's rate when frames were replaced before they
# were drawn, which the late drops do not count); for mpv, the frames its
# playback position passed less those it dropped, over the run's seconds
# (opening time included). A program that shows fewer pictures in the run
# did less work for its CPU seconds: read cpu_s beside shown/s. Pic_px/draw
# (the player's only): window pixels its window pass drew per draw of the
# window, the mean of its pacing summaries (a redraw for the controls alone
# draws the picture again only where they changed).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build}
seconds=${2:-10}
runs=${3:-3}
player=$build/bin/BrimloPlayer
sizer=$build/bench/size_window
clips=$build/fixtures-bench
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sizes=${QX_SIZES:-1280x720 1920x1080}
cases=${QX_CASES:-hidden}
clipnames=${QX_CLIPS:-h264_1080p30.mp4 hevc10_4k.mp4}
for tool in mpv Xvfb /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "window_vs_mpv: $tool missing (Debian packages mpv, xvfb, time)" >&2; exit 1; }
done
[ -x "$player" ] && [ -x "$sizer" ] || { echo "window_vs_mpv: $player or $sizer missing (build first)" >&2; exit 1; }
baseline=${QX_BASELINE_BUILD:+$QX_BASELINE_BUILD/bin/BrimloPlayer}
preview=${QX_PREVIEW:+$build/bin/BrimloPlayerQuickLook}
[ -z "$preview" ] || [ -x "$preview" ] || { echo "window_vs_mpv: $preview missing" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "window_vs_mpv: $baseline missing" >&2; exit 1; }

work=$(mktemp -d)
xpid=
sweeper=
cleanup() {
    [ -n "$sweeper" ] && kill "$sweeper" 2>/dev/null && wait "$sweeper" 2>/dev/null
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# run NAME LOG COMMAND...: one timed run; prints "cpu_seconds peak_MiB"
run() {
    local log=$2; shift 2
    /usr/bin/time -f '%U %S %M' -o "$work/time" timeout -s TERM "$seconds" "$@" >"$log" 2>&1 || true
    # The last line: a first one says when the command ended with a status.
    read -r user sys maxkb < <(tail -n 1 "$work/time")
    awk -v u="$user" -v s="$sys" -v m="$maxkb" 'BEGIN { printf "%.2f %.0f\n", u + s, m / 1024 }'
}

# sweep HEIGHT ABOVE_BOTTOM: moves the pointer to and fro along a line that
# far above the bottom of a window of that height at the top left, until killed.
sweep() {
    local y=$(($1 - $2)) x
    while :; do
        for x in $(seq 300 40 980) $(seq 980 -40 300); do
            DISPLAY="$display" xdotool mousemove "$x" "$y" >/dev/null 2>&1 || true
            sleep 0.05
        done
    done
}
# while_case CASE ABOVE_BOTTOM COMMAND...: runs the command (a timed run) with
# the pointer sweeping for the hover case.
while_case() {
    local which=$1 above=$2; shift 2
    if [ "$which" = hover ]; then
        sweep "${size#*x}" "$above" &
        sweeper=$!
    else
        DISPLAY="$display" xdotool mousemove 5 5 >/dev/null 2>&1 || true
    fi
    "$@"
    if [ -n "$sweeper" ]; then
        kill "$sweeper" 2>/dev/null || true
        wait "$sweeper" 2>/dev/null || true
        sweeper=
    fi
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# paired A B: the median of run-by-run CPU ratios A/B (runs taken in turn
# share the machine's load of their moment, which medians alone do not).
paired() {
    paste -d' ' <(cut -d' ' -f1 "$work/$1") <(cut -d' ' -f1 "$work/$2") |
        awk '$2 > 0 { printf "%.3f\n", $1 / $2 }' | median
}

# load: the machine's one-minute load average as the clip's runs end (a shared
# machine's figures mean little without it).
printf '%-18s %-10s %-7s %-8s %10s %10s %8s %8s %12s %6s %7s\n' clip window case program cpu_s peak_MiB dropped shown/s pic_px/draw \
    load paired
# One server large enough for both window sizes.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xpid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=:$(tr -dc 0-9 <"$work/display")
[ "$cases" = hidden ] || command -v xdotool >/dev/null || { echo "window_vs_mpv: xdotool missing" >&2; exit 1; }
for size in $sizes; do
    for name in $clipnames; do
        file=$clips/$name
        [ -f "$file" ] || { echo "window_vs_mpv: $file missing (build target fixtures-bench)" >&2; exit 1; }
        for mode in $cases; do
            for who in baseline ours preview theirs matched; do : >"$work/$mode.$who"; done
        done
        # Run by run, every case in turn: the cases of one run share the load
        # of their moment, so a case's cost beside "hidden" is paired too.
        for r in $(seq "$runs"); do
          for mode in $cases; do
            pin=$([ "$mode" = hidden ] || echo 1)
            osc=$([ "$mode" = hidden ] || echo --script-opts=osc-visibility=always)
            for who in ${baseline:+baseline} ours ${preview:+preview}; do
                cfg=$work/config-$r-$mode-$who
                rm -rf "$cfg" && mkdir -p "$cfg"  # no resume position from an earlier run
                DISPLAY="$display" "$sizer" "$size" 30 &
                sizing=$!
                read -r cpu mem < <(while_case "$mode" "$([ "$who" = preview ] && echo 44 || echo 81)" run "$who" "$work/$who.log" env DISPLAY="$display" QT_QPA_PLATFORM=xcb \
                    XDG_CONFIG_HOME="$cfg" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus BRIMLO_AUDIO_NULL=1 CI=1 \
                    QX_VSTATS=1 ${pin:+QX_UI_PIN=1} "$(case $who in ours) echo "$player" ;; preview) echo "$preview" ;; *) echo "$baseline" ;; esac)" "$file")
                wait "$sizing" || true
                # No pacing summary yet (a slow start on a busy machine): unknown, not zero.
                drops=$({ grep -o '迟到丢帧=[0-9]*' "$work/$who.log" || true; } | awk -F= '{ s += $2; n++ } END { print n ? s : "?" }')
                shown=$({ grep -o 'window [0-9.]*s: pictures=[0-9]*' "$work/$who.log" || true; } |
                    awk '{ sub("s:", "", $2); split($3, p, "="); t += $2; n += p[2] } END { if (t > 0) printf "%.1f\n", n / t; else print "?" }')
                picpx=$({ grep -o 'picture_px/draw=[0-9]*' "$work/$who.log" || true; } |
                    awk -F= '{ s += $2; n++ } END { if (n) printf "%.0f\n", s / n; else print "?" }')
                echo "$cpu $mem $drops $shown $picpx" >>"$work/$mode.$who"
            done
            for who in theirs matched; do
                read -r cpu mem < <(while_case "$mode" 45 run "$who" "$work/$who.log" env DISPLAY="$display" mpv --no-config \
                    --vo=gpu --gpu-api=opengl --opengl-sw=yes --ao=null --geometry="$size+0+0" --script="$here/mpv-drops.lua" \
                    $osc $([ "$who" = matched ] && echo --target-trc=srgb) "$file")
                read -r drops shown < <(sed -n 's/^MPVDROPS vo=\([0-9-]*\) decoder=\([0-9-]*\) frames=\([0-9-]*\).*/\1 \2 \3/p' "$work/$who.log" |
                    awk -v t="$seconds" '{ d = $1 + $2; s = $3 - d; printf "%d %.1f\n", d, (s > 0 ? s : 0) / t } END { if (!NR) print "? ?" }')
                echo "$cpu $mem ${drops:-?} ${shown:-?} -" >>"$work/$mode.$who"
            done
          done
        done
        for mode in $cases; do
            for who in ${baseline:+baseline} ours ${preview:+preview} theirs matched; do
                label=$(case $who in ours) echo player ;; theirs) echo mpv ;; matched) echo mpv-srgb ;; *) echo "$who" ;; esac)
                # paired: the player (and a baseline) against mpv as it plays by
                # default, the preview program against the player.
                ratio=$(case $who in ours | baseline) paired "$mode.$who" "$mode.theirs" ;; preview) paired "$mode.preview" "$mode.ours" ;; *) echo - ;; esac)
                printf '%-18s %-10s %-7s %-8s %10s %10s %8s %8s %12s %6s %7s   (runs: %s)\n' "$name" "$size" "$mode" "$label" \
                    "$(cut -d' ' -f1 "$work/$mode.$who" | median)" "$(cut -d' ' -f2 "$work/$mode.$who" | median)" \
                    "$(cut -d' ' -f3 "$work/$mode.$who" | median)" "$(cut -d' ' -f4 "$work/$mode.$who" | median)" \
                    "$(cut -d' ' -f5 "$work/$mode.$who" | median)" \
                    "$(cut -d' ' -f1 /proc/loadavg)" "$ratio" "$(tr '\n' ';' <"$work/$mode.$who")"
            done
            # The change itself: this build's player against the baseline's, run by run.
            [ -z "$baseline" ] || printf '%-18s %-10s %-7s %-8s %10s %10s %8s %8s %12s %6s %7s\n' "$name" "$size" "$mode" \
                player/baseline - - - - - "$(cut -d' ' -f1 /proc/loadavg)" "$(paired "$mode.ours" "$mode.baseline")"
            # The controls' cost: the player with them shown against hidden, run by run.
            if [ "$mode" != hidden ] && [ -s "$work/hidden.ours" ]; then
                printf '%-18s %-10s %-7s %-8s %10s %10s %8s %8s %12s %6s %7s\n' "$name" "$size" "$mode" \
                    player/hidden - - - - - "$(cut -d' ' -f1 /proc/loadavg)" "$(paired "$mode.ours" hidden.ours)"
            fi
        done
    done
done
