#!/usr/bin/env bash
# Encodes the same raw 1920x1080 20 fps test pattern and stereo audio twice, with encode_file (the
# recording's own encoders and WebM writer) and with ffmpeg at the same codec settings (libvpx
# realtime, cpu-used 8, 2 threads, 1500 kbit/s CBR, no lag, key frame at most every 200 frames;
# libopus 96 kbit/s "audio"), side by side at the same time on the same input, and prints the CPU
# seconds per media second of each, their ratio and the real-time factors.
#
# They run at the same time because libvpx's real-time mode picks its speed from the wall-clock time
# each frame took: two runs one after the other on a machine whose load changes are not comparable,
# two runs side by side see the same machine.
#
#   bench/media/compare_with_ffmpeg.sh [path/to/encode_file] [seconds]
set -euo pipefail

encode_file=${1:-build/release/bench/encode_file/encode_file}
seconds=${2:-20}
work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=20" -t "$seconds" \
  -pix_fmt yuv420p -f rawvideo "$work/video.yuv"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
  -ac 2 -f f32le "$work/audio.f32"

"$encode_file" --video "$work/video.yuv" --size 1920x1080 --fps 20 --audio "$work/audio.f32" \
  --out "$work/ours.webm" > "$work/ours.json" &
ours_pid=$!

theirs=$(ffmpeg -nostdin -hide_banner -benchmark -y \
  -f rawvideo -pix_fmt yuv420p -s 1920x1080 -framerate 20 -i "$work/video.yuv" \
  -f f32le -ar 48000 -ac 2 -i "$work/audio.f32" \
  -c:v libvpx -deadline realtime -cpu-used 8 -threads 2 -b:v 1500k -minrate 1500k -maxrate 1500k \
  -lag-in-frames 0 -g 200 -auto-alt-ref 0 \
  -c:a libopus -b:a 96k -application audio -frame_duration 20 \
  -f webm "$work/ffmpeg.webm" 2>&1 | grep '^bench: utime' || true)
wait "$ours_pid"
ours=$(cat "$work/ours.json")

python3 - "$ours" "$theirs" "$seconds" <<'PY'
import json, re, sys
ours = json.loads(sys.argv[1])
m = re.search(r"utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s", sys.argv[2])
if not m:
    sys.exit("could not read ffmpeg's -benchmark line")
media = float(sys.argv[3])
ff_cpu = float(m.group(1)) + float(m.group(2))
ff_wall = float(m.group(3))
ours_per = ours["cpu_seconds"] / ours["media_seconds"]
ff_per = ff_cpu / media
print(json.dumps({
    "media_seconds": ours["media_seconds"],
    "ours": {"cpu_per_media_second": round(ours_per, 4), "realtime_factor": ours["realtime_factor"]},
    "ffmpeg": {"cpu_per_media_second": round(ff_per, 4), "realtime_factor": round(media / ff_wall, 3)},
    "cpu_ratio_ours_to_ffmpeg": round(ours_per / ff_per, 3),
}))
PY
