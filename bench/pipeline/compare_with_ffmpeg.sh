#!/usr/bin/env bash
# The whole recording pipeline (echo cancelling, mixing, Opus, VP8 1080p20, muxing) against ffmpeg encoding
# the same input with the same settings, both started at the same time and waited for; then, with --paced,
# a real-time run of the given length, alone, that must drop no frame while its memory stays flat after the
# first minute.
#
# The two encode at the same time because libvpx's real-time mode picks its speed from the wall-clock time
# each frame took: one after the other on a machine whose load changes they would not be comparable, at
# the same time both see the same machine.
#
#   bench/pipeline/compare_with_ffmpeg.sh BUILD_DIR [SECONDS] [--paced PACED_SECONDS]
set -euo pipefail

build=${1:?usage: compare_with_ffmpeg.sh BUILD_DIR [SECONDS] [--paced PACED_SECONDS]}
seconds=${2:-30}
paced=0
if [[ ${3:-} == --paced ]]; then paced=${4:-600}; fi
encode_file="$build/bench/encode_file/encode_file"
work=$(mktemp -d)
# A run that stops early ends what still runs in the background before its folder goes.
trap 'kill $(jobs -p) 2>/dev/null || true; wait; rm -rf "$work"' EXIT

ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=20" -t "$seconds" -pix_fmt yuv420p -f rawvideo "$work/video.yuv"
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=$seconds" -ac 2 -ar 48000 -f f32le "$work/app.f32"
ffmpeg -v error -f lavfi -i "anoisesrc=d=$seconds:a=0.05" -ac 2 -ar 48000 -f f32le "$work/mic.f32"

# "CPU_SECONDS WALL_SECONDS" of a command.
cpu_of() { /usr/bin/time -f "%U %S %e" "$@" 2>&1 >/dev/null | tail -1 | awk '{ print $1 + $2, $3 }'; }

"$encode_file" --pipeline --video "$work/video.yuv" --size 1920x1080 --fps 20 \
  --app "$work/app.f32" --mic "$work/mic.f32" --out "$work/pipeline.webm" >"$work/pipeline.json" &
pipeline_pid=$!
ffmpeg_times=$(cpu_of ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 20 -i "$work/video.yuv" \
  -f f32le -ar 48000 -ac 2 -i "$work/app.f32" -f f32le -ar 48000 -ac 2 -i "$work/mic.f32" \
  -filter_complex "[1:a][2:a]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]" \
  -c:v libvpx -deadline realtime -cpu-used 8 -threads 2 -b:v 1500k -minrate 1500k -maxrate 1500k \
  -lag-in-frames 0 -g 200 -c:a libopus -b:a 96k -application audio "$work/ffmpeg.webm")
wait "$pipeline_pid"
read -r ffmpeg_cpu ffmpeg_wall <<<"$ffmpeg_times"
pipeline_json=$(cat "$work/pipeline.json")
pipeline_cpu=$(sed -E 's/.*"cpu_seconds":([0-9.]+).*/\1/' <<<"$pipeline_json")
realtime=$(sed -E 's/.*"realtime_factor":([0-9.]+).*/\1/' <<<"$pipeline_json")
echo "pipeline: $pipeline_json"
echo "ffmpeg cpu seconds: $ffmpeg_cpu, wall seconds: $ffmpeg_wall"
status=0
awk -v p="$pipeline_cpu" -v f="$ffmpeg_cpu" -v r="$realtime" 'BEGIN {
  printf "cpu ratio %.2f (limit 1.20), real-time factor %.2f (limit 1.50)\n", p / f, r
  exit !(p / f <= 1.2 && r > 1.5) }' || status=1

if (( paced > 0 )); then
  mkfifo "$work/video.fifo" "$work/app.fifo" "$work/mic.fifo"
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=20" -t "$paced" -pix_fmt yuv420p -f rawvideo -y "$work/video.fifo" &
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=$paced" -ac 2 -ar 48000 -f f32le -y "$work/app.fifo" &
  ffmpeg -v error -f lavfi -i "anoisesrc=d=$paced:a=0.05" -ac 2 -ar 48000 -f f32le -y "$work/mic.fifo" &
  "$encode_file" --pipeline --paced --video "$work/video.fifo" --size 1920x1080 --fps 20 \
    --app "$work/app.fifo" --mic "$work/mic.fifo" --out "$work/paced.webm" >"$work/paced.json" &
  feeder=$!
  : >"$work/rss"
  while kill -0 "$feeder" 2>/dev/null; do
    awk '/VmRSS/ { print $2 }' "/proc/$feeder/status" 2>/dev/null >>"$work/rss" || true
    sleep 10
  done
  wait "$feeder"
  echo "paced: $(cat "$work/paced.json")"
  # Resident memory sampled every 10 s: the largest after the first minute against the one at a minute.
  awk 'NR == 7 { minute = $1 } NR > 7 && $1 > peak { peak = $1 }
       END { printf "rss at 1 min %d KiB, largest after %d KiB\n", minute, peak; exit !(peak <= minute * 1.1) }' "$work/rss" || status=1
  grep -q '"dropped_video_frames":0,' "$work/paced.json" || status=1
fi
exit $status
