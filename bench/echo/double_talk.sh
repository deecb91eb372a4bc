#!/bin/sh
# The echo canceller under double talk: two espeak-ng voices, the far side's through a synthetic echo
# path into the microphone, the user speaking for 15 s while the far side speaks.
# usage: bench/echo/double_talk.sh BUILD_DIR [--all]
set -eu
build=${1:?usage: double_talk.sh BUILD_DIR [--all]}
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

espeak-ng -v en-us -s 165 -w "$dir/far.wav" \
  "The quarterly planning meeting will cover three topics today. First, we will review the results of the \
last release and the feedback we received from customers. Second, we need to agree on the schedule for \
the next two milestones, including the testing period and the documentation. Finally, I would like to \
hear from each team about the risks they see and what help they need."
espeak-ng -v en-gb -s 165 -w "$dir/near.wav" \
  "Thanks, that sounds good to me. On our side the migration is almost done, but we still wait for the \
security review, which could take another week. I can send the details after the call."
for voice in far near; do
  ffmpeg -v error -y -i "$dir/$voice.wav" -ar 48000 -ac 1 -f f32le "$dir/$voice.f32"
done
"$build/bench/echo/double_talk_bench" --far "$dir/far.f32" --near "$dir/near.f32" "$@"
