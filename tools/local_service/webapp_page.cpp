/*
 * Holds one self-contained HTML page as a compile-time string and hands out a view of it. The
 * page's script looks for the bridge object window.__TANDREL__; without it, the script reports
 * that and stops before wiring any button. With it, data arrives by two routes that share the same
 * display functions: events subscribed to through listen, and the answers to commands sent through
 * invoke when a button is clicked. The capture id from the latest status is kept in the script,
 * because the control command has to send it back.
 */
#include "local_service/webapp_page.hpp"

namespace tandrel::local_service {

namespace {

// The raw string ends at the first )HTML" sequence, so the page must not contain one. Meter values
// are clamped to 0..1 before becoming a width: 0.256 gives 25.6%, 1.7 gives 100.0%, and a missing
// or non-finite value gives 0. Elapsed time is rounded down, so 61999 ms shows as 61 s. An empty
// status clears the capture id and both meters. Clicks landing on a select are ignored, so
// choosing an option does not send the command of the button around it. Names and transcript text
// are inserted as plain text, so markup in them is shown literally.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tandrel</title>
<style>
  body { font: 14px/1.4 sans-serif; margin: 16px 24px; color: #1d2430; background: #f6f7f9; }
  h1 { font-size: 20px; margin: 0 0 12px; }
  section { background: #fff; border: 1px solid #d9dde3; border-radius: 8px; padding: 10px 14px; margin: 0 0 12px; }
  h2 { font-size: 14px; margin: 0 0 8px; color: #4a5568; text-transform: uppercase; letter-spacing: .04em; }
  .meter { display: inline-block; width: 220px; height: 10px; background: #e5e8ec; border-radius: 5px; vertical-align: middle; }
  .meter > span { display: block; height: 100%; width: 0; background: #2f855a; border-radius: 5px; }
  button { margin: 0 6px 6px 0; }
  #answer { white-space: pre-wrap; font-family: monospace; font-size: 12px; color: #2d3748; }
  #lines div { margin: 2px 0; } #lines b { margin-right: 6px; }
  video { width: 320px; background: #000; }
</style>
</head>
<body>
<h1>Tandrel <small>(local stand-in of the web application)</small></h1>
<section>
  <h2>Session</h2>
  <div id="shell">Shell: <span id="shell-marker">none</span></div>
  <div id="session">No session was handed over.</div>
</section>
<section>
  <h2>Recording</h2>
  <div id="status">Not recording.</div>
  <div>System <span class="meter"><span id="level-system"></span></span></div>
  <div>Microphone <span class="meter"><span id="level-microphone"></span></span></div>
</section>
<section>
  <h2>Commands</h2>
  <button data-cmd="desktop_start_recording">Start (<select id="source"><option>screen</option><option>audio</option></select>)</button>
  <button data-cmd="desktop_recording">Recording</button>
  <button data-cmd="desktop_control_recording">Control (<select id="action"><option>pause</option><option>resume</option><option>stop</option></select>)</button>
  <button data-cmd="desktop_playback">Playback</button>
  <button data-cmd="desktop_sign_out">Sign out</button>
  <button data-cmd="desktop_live_transcript">Transcript</button>
  <button data-cmd="desktop_allow_speaker_names">Allow speaker names</button>
  <div id="answer"></div>
</section>
<section>
  <h2>Playback</h2>
  <video id="playback" controls preload="metadata"></video>
</section>
<section>
  <h2>Live transcript</h2>
  <div id="lines">No transcript yet.</div>
</section>
<script>
(function () {
  "use strict";
  var shell = window.__TANDREL__;
  var captureId = null;
  function text(id, value) { document.getElementById(id).textContent = value; }
  function level(id, value) {
    var v = typeof value === "number" && isFinite(value) ? Math.max(0, Math.min(1, value)) : 0;
    document.getElementById(id).style.width = (v * 100).toFixed(1) + "%";
  }
  text("shell-marker", document.documentElement.dataset.shell || "none");
  var handedOver = false;
  try { handedOver = !!window.localStorage.getItem("accessToken"); } catch (e) {}
  text("session", handedOver ? "A session was handed over." : "No session was handed over.");
  function showStatus(status) {
    if (!status) {
      captureId = null;
      text("status", "Not recording.");
      level("level-system", 0);
      level("level-microphone", 0);
      return;
    }
    captureId = status.captureId || null;
    var seconds = Math.floor((status.elapsedMs || 0) / 1000);
    text("status", (status.paused ? "Paused: " : "Recording: ") + (status.title || status.appName || "") +
      " (" + seconds + " s" + (status.meetingId ? ", meeting " + status.meetingId : "") + ")");
    var levels = status.levels || {};
    level("level-system", levels.system);
    level("level-microphone", levels.microphone);
  }
  function showPlayback(playback) {
    var video = document.getElementById("playback");
    if (playback && playback.url) { video.src = playback.url; } else { video.removeAttribute("src"); video.load(); }
  }
  function showTranscript(snapshot) {
    var box = document.getElementById("lines");
    if (!snapshot || !Array.isArray(snapshot.lines)) return;
    box.textContent = "";
    snapshot.lines.forEach(function (line) {
      var row = document.createElement("div");
      var who = document.createElement("b");
      who.textContent = line.name || line.speaker || "";
      row.appendChild(who);
      row.appendChild(document.createTextNode(line.text || ""));
      box.appendChild(row);
    });
  }
  if (!shell) {
    text("answer", "Not inside the desktop program.");
    return;
  }
  shell.listen("desktop-capture", showStatus);
  shell.listen("desktop-playback", showPlayback);
  shell.listen("desktop-transcript", showTranscript);
  Array.prototype.forEach.call(document.querySelectorAll("button[data-cmd]"), function (button) {
    button.addEventListener("click", function (event) {
      if (event.target.tagName === "SELECT") return;
      var cmd = button.dataset.cmd;
      var args = {};
      if (cmd === "desktop_start_recording") args = { source: document.getElementById("source").value };
      if (cmd === "desktop_control_recording") args = { captureId: captureId || "", action: document.getElementById("action").value };
      shell.invoke(cmd, args).then(function (value) {
        text("answer", cmd + ": " + JSON.stringify(value));
        if (cmd === "desktop_recording") showStatus(value);
        if (cmd === "desktop_playback") showPlayback(value);
        if (cmd === "desktop_live_transcript") showTranscript(value);
      }, function (error) {
        text("answer", cmd + " was refused: " + error);
      });
    });
  });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// The view refers to a string literal with static storage, so it stays valid for the whole run and
// callers neither copy nor free anything. Each call returns the same text; what differs between
// sessions is filled in by the page's script in the browser, from the bridge, the root element's
// data-shell attribute and local storage.
std::string_view webapp_page() { return kPage; }

}  // namespace tandrel::local_service
