#pragma once

// Driving the running program from outside, for the tests and the demo that run `tandrel` as a child
// process on this system's simulated machine (development builds only, with the switch "--drive"; on the
// headless shell, or on the desktop one where a display is present). One JSON object a line on standard input, one answer a line on standard output, in
// order:
//   {"op": "invoke", "window": "prompt", "command": "prompt_record", "args": {...}}
//       -> {"ok": true, "value": ...} or {"ok": false, "error": "..."} (a page call from that window's page)
//   {"op": "play", "scenario": "FILE.json"}          the simulated machine plays a scenario from now
//   {"op": "voice", "pid": 700, "file": "F.f32"}     what a process plays (mono 48 kHz 32-bit floats)
//   {"op": "device_voice", "uid": "BuiltInMic", "file": "F.f32"}   what a microphone hears
//   {"op": "tone", "pid": 700, "frequency": 440} / {"op": "device_tone", "uid": ..., "frequency": ...}
//   {"op": "screen", "granted": true}                 the screen-recording permission
//   {"op": "events", "window": "prompt"}              -> {"ok": true, "value": [{"event", "payload"}...]}
//   {"op": "events", "window": "main", "since": 40}   -> {"next": 57, "missed": 0, "events": [...]}: those
//                                                     delivered from the 40th on (the shell keeps only the
//                                                     newest); headless only, the desktop shell keeps no record
//   {"op": "windows"}                                 -> [{"label", "visible", "focused"}...], in order of creation
//   {"op": "tray"}                                    -> the tray menu's item labels
//   {"op": "dialogs"}                                 -> the dialogs shown, with their ids
//   {"op": "answer_dialog", "id": 0, "confirmed": true}
//   {"op": "picture", "of": "main", "file": "F.png"}  a window's page, "screen", or "tray_menu" (the screen
//                                                     with the tray's menu open); desktop shell only
//   {"op": "close", "window": "main"}                the user closes the window with its close button
//   {"op": "press", "window": "prompt", "button": "Record video"}   -> true when the page showed a button with
//                                                     that text and it was clicked, false when it showed none;
//                                                     desktop shell only
//   {"op": "quit"} / {"op": "sleep"} / {"op": "power_off"}   the user's quit; the machine sleeps, powers off
//   {"op": "meet_page", ...} / {"op": "accessibility", ...}   a browser's meeting page and the trust to read it
//                                                     (drive_meeting.hpp)
// Nothing it reads changes a command, a path the program writes, or an address the program talks to.

#include "platform/sim/host.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

#include <memory>

namespace tandrel::lib {

// Starts reading standard input on a thread of its own; the thread ends at the end of the input.
void drive(const shell::AppHandle& app, shell::Backend& backend, std::shared_ptr<platform::sim::Host> host);

}  // namespace tandrel::lib
