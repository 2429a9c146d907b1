#!/bin/bash
# Plays every damaged copy of the fixtures with corpus_play (the engine, opened
# the way the player core opens a file), Debian's ffmpeg and Debian's mpv, and
# prints per damage kind, per container and per kind and container the share
# of files that open and the share of their intact seconds that play; the
# rows go to a CSV.
#
#   bench/corpus/corpus_report.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR defaults to ./build (corpus_play in BUILD_DIR/bench, fixtures in
# BUILD_DIR/fixtures); OUT_DIR (default BUILD_DIR/damage-corpus) receives the
# corpus (bench/corpus/make-damaged-corpus), results.csv and report.txt.
# QX_CORPUS_TIMEOUT (seconds, default 30) bounds every run of every program;
# QX_CORPUS_JOBS (default 3) files are played at once.
#
# Opens, per program:
#   ours    corpus_play's demuxer open (with its repairs) found a video or audio stream
#   ffmpeg  `ffmpeg -i F -f framemd5 -` wrote its stream header (input opened, streams mapped)
#   mpv     playback started (--term-playing-msg printed) and mpv did not end
#           with "Errors when loading file"
# Played seconds, per program, the longer of the first video and the first audio track
# ("plays"), and the video track's alone ("video", the files with video; damage
# to the video alone hides behind the sound in "plays"):
#   ours    the union of decoded picture and PCM spans (see CorpusPlay.cpp)
#   ffmpeg  the union of [pts, pts + duration) of the decoded frames framemd5 lists
#           (video: of its video stream)
#   mpv     the longer of: the advance of its time position between status
#           updates (one a picture; a step over 0.5 s, or over 1.5 times
#           the median of the others, jumps over lost pictures or a hole and
#           is left out; plus one last step; this alone is its video) and
#           the PCM it wrote (ao=pcm, 48 kHz stereo s16; the null audio
#           output's position lags its buffer)
# Kind "none" is the undamaged control; "all damaged" leaves it out.
# A file's played seconds count up to its intact seconds (make-damaged-corpus
# documents those); shares are totals over the files of a row.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
out=${2:-$build/damage-corpus}
timeout_s=${QX_CORPUS_TIMEOUT:-30}
jobs=${QX_CORPUS_JOBS:-3}
play=$build/bench/corpus_play

command -v ffmpeg >/dev/null || { echo "corpus_report: ffmpeg missing (Debian package ffmpeg)" >&2; exit 1; }
command -v mpv >/dev/null || { echo "corpus_report: mpv missing (Debian package mpv)" >&2; exit 1; }
[ -x "$play" ] || { echo "corpus_report: $play missing (build the bench targets)" >&2; exit 1; }

corpus=$out/corpus
rm -rf "$corpus" "$out/raw"
mkdir -p "$corpus" "$out/raw"
"$here/make-damaged-corpus" "$build/fixtures" "$corpus" >&2

run_one() {
    local file=$1 corpus=$2 raw=$3 play=$4 t=$5
    local f=$corpus/$file
    timeout -k 5 "$t" "$play" --limit-ms $(( (t - 2) * 1000 )) "$f" >"$raw/$file.ours" 2>/dev/null || true
    timeout -k 5 "$t" ffmpeg -nostdin -v error -i "$f" -map '0:v:0?' -map '0:a:0?' -fps_mode passthrough \
        -f framemd5 - >"$raw/$file.ffmpeg" 2>/dev/null || true
    timeout -k 5 "$t" mpv --no-config --vo=null --ao=pcm --ao-pcm-file="$raw/$file.pcm" --ao-pcm-waveheader=no \
        --audio-format=s16 --audio-channels=stereo --audio-samplerate=48000 --untimed --no-input-terminal \
        --term-playing-msg='QXOPENED' --term-status-msg='QXPOS=${=time-pos}' "$f" \
        >"$raw/$file.mpv" 2>&1 </dev/null || true
    echo "QXPCM=$(stat -c %s "$raw/$file.pcm" 2>/dev/null || echo 0)" >>"$raw/$file.mpv"
    rm -f "$raw/$file.pcm"
}
export -f run_one

tail -n +2 "$corpus/corpus.csv" | cut -d, -f1 |
    xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$corpus" "$out/raw" "$play" "$timeout_s"

python3 - "$corpus/corpus.csv" "$out/raw" "$out/results.csv" <<'PY' | tee "$out/report.txt"
import csv, re, sys
from fractions import Fraction

index, raw, results = sys.argv[1:]

def union(spans):
    total, cur = 0.0, None
    for s, e in sorted(spans):
        if e <= s:
            continue
        if cur is None or s > cur[1]:
            if cur:
                total += cur[1] - cur[0]
            cur = [s, e]
        else:
            cur[1] = max(cur[1], e)
    return total + (cur[1] - cur[0] if cur else 0.0)

def ours(path):
    try:
        text = open(path).read()
    except OSError:
        return False, 0.0, 0.0
    m = dict(re.findall(r"(\w+)=(\S+)", text))
    return m.get("opened") == "1", float(m.get("played", 0)), float(m.get("video", 0))

def ffmpeg(path):
    tb, spans, opened, video = {}, {}, False, None
    for line in open(path, errors="replace"):
        if line.startswith("#tb"):
            opened = True
            k, v = line[3:].split(":")
            tb[int(k)] = float(Fraction(v.strip()))
        elif line.startswith("#media_type") and line.split(":")[1].strip() == "video":
            video = int(line[len("#media_type"):].split(":")[0])
        elif line and not line.startswith("#"):
            f = [x.strip() for x in line.split(",")]
            if len(f) >= 4 and int(f[0]) in tb:
                base = tb[int(f[0])]
                pts, dur = int(f[2]) * base, int(f[3]) * base
                spans.setdefault(int(f[0]), []).append((pts, pts + dur))
    seconds = {k: union(v) for k, v in spans.items()}
    return opened, max(seconds.values(), default=0.0), seconds.get(video, 0.0)

def mpv(path):
    text = open(path, errors="replace").read()
    pos = [float(x) for x in re.findall(r"QXPOS=(-?[0-9.]+)", text)]
    steps = sorted(b - a for a, b in zip(pos, pos[1:]) if 0 < b - a <= 0.5)
    video = 0.0
    if steps:
        median = steps[len(steps) // 2]
        video = sum(s for s in steps if s <= 1.5 * median) + median
    pcm = re.findall(r"QXPCM=([0-9]+)", text)
    played = max(video, int(pcm[-1]) / 192000.0 if pcm else 0.0)
    return "QXOPENED" in text and "Errors when loading file" not in text, played, video

rows = []
for r in csv.DictReader(open(index)):
    intact = float(r["intact_seconds"])
    intact_video = float(r["intact_video_seconds"] or 0)
    row = dict(r)
    for name, fn in (("ours", ours), ("ffmpeg", ffmpeg), ("mpv", mpv)):
        opened, played, video = fn(f"{raw}/{r['file']}.{name}")
        row[f"{name}_opened"] = int(opened)
        row[f"{name}_played"] = f"{played:.3f}"
        row[f"{name}_video"] = f"{video:.3f}" if r["intact_video_seconds"] else ""
        row[f"{name}_counted"] = min(played, intact)
        row[f"{name}_counted_video"] = min(video, intact_video)
    rows.append(row)

with open(results, "w", newline="") as f:
    fields = list(rows[0].keys()) if rows else []
    fields = [k for k in fields if "_counted" not in k]
    w = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore")
    w.writeheader()
    w.writerows(rows)

damaged = [r for r in rows if r["kind"] != "none"]

def table(title, key, source, width=13):
    groups = {}
    for r in source:
        groups.setdefault(key(r), []).append(r)
    groups["all damaged"] = damaged
    programs = ("ours", "ffmpeg", "mpv")
    print(f"\n{title:<{width}} {'files':>5} | {'opens: ours':>11} {'ffmpeg':>7} {'mpv':>7} | {'plays: ours':>11} {'ffmpeg':>7} {'mpv':>7}"
          f" | {'video: ours':>11} {'ffmpeg':>7} {'mpv':>7}")
    for g, rs in groups.items():
        intact = sum(float(r["intact_seconds"]) for r in rs)
        intact_video = sum(float(r["intact_video_seconds"] or 0) for r in rs)
        opens = [100.0 * sum(r[f"{p}_opened"] for r in rs) / len(rs) for p in programs]
        plays = [100.0 * sum(r[f"{p}_counted"] for r in rs) / intact if intact else 0.0 for p in programs]
        line = f"{g:<{width}} {len(rs):>5} | {opens[0]:>10.0f}% {opens[1]:>6.0f}% {opens[2]:>6.0f}% | {plays[0]:>10.0f}% {plays[1]:>6.0f}% {plays[2]:>6.0f}%"
        if intact_video:
            video = [100.0 * sum(r[f"{p}_counted_video"] for r in rs) / intact_video for p in programs]
            line += f" | {video[0]:>10.0f}% {video[1]:>6.0f}% {video[2]:>6.0f}%"
        else:
            line += f" | {'-':>11} {'-':>7} {'-':>7}"
        print(line)

table("damage", lambda r: r["kind"], rows)
table("container", lambda r: r["container"], damaged)
table("damage / container", lambda r: f"{r['kind']} / {r['container']}",
      sorted(damaged, key=lambda r: (r["kind"], r["container"])), 24)
print(f"\nrows: {results}")
PY
