#pragma once

// encode_file --pipeline: the same raw inputs fed through the recording's MediaPipeline as capture would
// feed it (call audio, microphone and frames stamped on one clock), so the whole road (echo cancelling,
// mixing, encoding, muxing) can be timed and its output judged from outside.

namespace tandrel::bench {

// Parses the --pipeline options (argv holds them all) and runs; answers the process's exit status.
int run_pipeline(int argc, char** argv);

}  // namespace tandrel::bench
