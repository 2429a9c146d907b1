#!/usr/bin/env bash
# Quality and speed of frame interpolation against a plain blend and Debian
# ffmpeg's minterpolate (mi_mode=blend and mi_mode=mci).
#
#   bench/interpolate/interpolate_quality.sh [BUILD_DIR] [WxH] [SECONDS]
#        BUILD_DIR defaults to ./build (its bench/interpolate_frames and
#        bench/interpolate_bench are used); WxH defaults to 1280x720;
#        SECONDS per scene defaults to 2.
#
# Four 50 fps scenes made by ffmpeg from static blurred textures: a
# pan, an object crossing the background, a still, and a scene cut. Every
# second frame is the 25 fps source; the frames between are the truth. Each
# method makes the midpoints of the source pairs, and ffmpeg's psnr and ssim
# filters compare them with the truth (in yuv420p, as minterpolate works).
# Then the time per pair: ours at 720p, 1080p and 4K with llvmpipe on 8 and
# 2 threads (interpolate_bench), and minterpolate's per output frame.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build}
size=${2:-1280x720}
seconds=${3:-2}
w=${size%x*}
h=${size#*x}
frames=$build/bench/interpolate_frames
bench=$build/bench/interpolate_bench
command -v ffmpeg >/dev/null || { echo "interpolate_quality: ffmpeg missing (Debian package ffmpeg)" >&2; exit 1; }
[ -x "$frames" ] || { echo "interpolate_quality: $frames missing (build the bench targets)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# A static texture twice the picture's size, so a pan has room.
# (Hashed from the pixel position, so every frame holds the same texture.)
texture="nullsrc=s=$((w * 2))x$((h * 2)):d=$seconds:r=50,geq=lum='30+0.5*mod(X*X*37+Y*Y*71+X*Y*13,251)+50*(1+sin(X/19+2*sin(Y/29)))':cb=128:cr=128,gblur=sigma=1.5,format=yuv420p"
texture2="nullsrc=s=${w}x${h}:d=$seconds:r=50,geq=lum='mod(X*X*53+Y*Y*29+X*Y*7,241)':cb='100+mod(X*11+Y*Y*5,60)':cr=128,gblur=sigma=2,format=yuv420p"
declare -A scenes=(
    [pan]="$texture,crop=$w:$h:x='t*240':y='t*90'"
    [crossing]="$texture,crop=$w:$h:0:0[bg];$texture2,crop=$((w / 4)):$((h / 3)):0:0[fg];[bg][fg]overlay=x='$((w / 8))+t*$((w / 3))':y=$((h / 3))"
    [still]="$texture,crop=$w:$h:$((w / 3)):$((h / 5))"
    [cut]="$texture,crop=$w:$h:0:0,trim=end_frame=$((seconds * 25 + 1))[a];$texture2,trim=end_frame=$((seconds * 25 - 1))[b];[a][b]concat=n=2:v=1"
)

measure() {  # measure NAME RAW_RGBA64 TRUTH_Y4M -> "psnr ssim"
    local psnr ssim
    psnr=$(ffmpeg -hide_banner -f rawvideo -pix_fmt rgba64le -s "$size" -r 25 -i "$2" -i "$3" \
        -lavfi "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr" -f null - 2>&1 |
        sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1)
    ssim=$(ffmpeg -hide_banner -f rawvideo -pix_fmt rgba64le -s "$size" -r 25 -i "$2" -i "$3" \
        -lavfi "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]ssim" -f null - 2>&1 |
        sed -n 's/.*SSIM.* All:\([0-9.]*\).*/\1/p' | tail -1)
    echo "$psnr $ssim"
}

printf '%-9s %-18s %8s %7s\n' scene method PSNR SSIM
for name in pan crossing still cut; do
    ff -f lavfi -i "${scenes[$name]}" -frames:v $((seconds * 50)) -pix_fmt yuv420p "$work/$name.y4m"
    # Source: even frames; truth: the odd frames between two sources.
    ff -i "$work/$name.y4m" -vf "select='not(mod(n\,2))',setpts=N/25/TB" -r 25 "$work/$name-src.y4m"
    ff -i "$work/$name.y4m" -vf "select='mod(n\,2)',setpts=N/25/TB" -r 25 "$work/$name-truth-all.y4m"
    nsrc=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/$name-src.y4m")
    ff -i "$work/$name-truth-all.y4m" -frames:v $((nsrc - 1)) "$work/$name-truth.y4m"
    ff -i "$work/$name-src.y4m" -f rawvideo -pix_fmt rgba64le "$work/$name-src.rgba"
    "$frames" "$w" "$h" <"$work/$name-src.rgba" >"$work/$name-ours.rgba" 2>"$work/$name-ours.log"
    "$frames" "$w" "$h" --blend <"$work/$name-src.rgba" >"$work/$name-blend.rgba" 2>/dev/null
    printf '%-9s %-18s %8s %7s\n' "$name" ours $(measure "$name" "$work/$name-ours.rgba" "$work/$name-truth.y4m")
    printf '%-9s %-18s %8s %7s\n' "$name" blend $(measure "$name" "$work/$name-blend.rgba" "$work/$name-truth.y4m")
    for mode in blend mci; do
        start=$(date +%s.%N)
        ff -i "$work/$name-src.y4m" -vf "minterpolate=fps=50:mi_mode=$mode,select='mod(n\,2)',setpts=N/25/TB" \
            -r 25 -frames:v $((nsrc - 1)) -f rawvideo -pix_fmt rgba64le "$work/$name-mi-$mode.rgba"
        end=$(date +%s.%N)
        printf '%-9s %-18s %8s %7s\n' "$name" "minterpolate $mode" \
            $(measure "$name" "$work/$name-mi-$mode.rgba" "$work/$name-truth.y4m")
        echo "$mode $(awk -v s="$start" -v e="$end" -v n="$nsrc" 'BEGIN { printf "%.1f", (e - s) * 1000 / (n - 1) }')" \
            >>"$work/mi-times-$name"
    done
    echo "          ours: $(sed -n 's/.*pairs, //p' "$work/$name-ours.log")" >&2
done

echo
echo "minterpolate at ${size}, ms per interpolated frame (including decode and conversion):"
cat "$work"/mi-times-* | awk '{ t[$1] += $2; n[$1]++ } END { for (m in t) printf "  %s %.1f\n", m, t[m] / n[m] }'
for size4 in 1280x720 1920x1080 3840x2160; do
    ff -f lavfi -i "$(echo "$texture" | sed "s/s=$((w * 2))x$((h * 2))/s=${size4}/"),trim=end_frame=9" -pix_fmt yuv420p \
        "$work/t-$size4.y4m"
    start=$(date +%s.%N)
    ff -i "$work/t-$size4.y4m" -vf "scroll=h=0.004,minterpolate=fps=50:mi_mode=mci" -f null -
    end=$(date +%s.%N)
    echo "  minterpolate mci $size4: $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", (e - s) * 1000 / 19 }') ms per output frame"
done
if [ -x "$bench" ]; then
    for threads in 8 2; do
        echo "ours on llvmpipe, LP_NUM_THREADS=$threads:"
        LP_NUM_THREADS=$threads "$bench" --benchmark_format=console 2>/dev/null | grep BM_
    done
fi
