#pragma once

// The recording session's neighbours, registered with it: each recording's live transcript streams both
// lanes to the speech-to-text service, and a browser call's speaker names are read from the meeting page.

#include "shell/app.hpp"

namespace tandrel::lib {

void register_recording_collaborators(const shell::AppHandle& app);

}  // namespace tandrel::lib
