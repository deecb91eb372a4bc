// The recording indicator: live level bars from "nub-level", grey while paused, orange after more than
// 3 s of silence; a click opens the main window, a drag moves the panel.
(function () {
  "use strict";
  var shell = window.__TANDREL__;
  var pill = document.getElementById("pill");
  if (!shell || !pill) return;
  var bars = Array.prototype.slice.call(pill.querySelectorAll(".bar"));

  var SHAPE = [0.7, 1, 0.7];
  var SILENCE_LEVEL = 0.0001;
  var SILENCE_MS = 3000;
  var DRAG_SQUARED = 9;

  // Each source's automatic gain: a peak that decays by 3 % per value, never below 0.006.
  var peaks = { system: 0.02, microphone: 0.02 };
  function gained(source, value) {
    peaks[source] = Math.max(0.006, peaks[source] * 0.97, value);
    return Math.min(1, value / peaks[source]);
  }

  var silentSince = null;
  function noteSilence(paused, system, microphone) {
    if (paused || system >= SILENCE_LEVEL || microphone >= SILENCE_LEVEL) {
      silentSince = null;
      pill.classList.remove("silent");
      return;
    }
    var now = Date.now();
    if (silentSince === null) silentSince = now;
    pill.classList.toggle("silent", now - silentSince > SILENCE_MS);
  }

  function level(value) {
    var number = Number(value);
    return isFinite(number) && number > 0 ? number : 0;
  }

  function show(payload) {
    payload = payload || {};
    var system = level(payload.system);
    var microphone = level(payload.microphone);
    var paused = payload.paused === true;
    var shown = Math.max(gained("system", system), gained("microphone", microphone));
    if (paused) shown = 0;
    pill.classList.toggle("paused", paused);
    noteSilence(paused, system, microphone);
    bars.forEach(function (bar, i) {
      var jitter = 0.6 + Math.random() * 0.4;
      bar.style.height = (4 + 16 * shown * jitter * SHAPE[i]).toFixed(1) + "px";
    });
  }

  shell.listen("nub-level", show).then(function () { document.documentElement.dataset.listening = "true"; });

  // A press that moves more than 3 pixels drags the panel; one that does not opens the main window.
  var press = null;
  pill.addEventListener("pointerdown", function (event) {
    if (event.button !== 0) return;
    press = { x: event.screenX, y: event.screenY, dragging: false };
  });
  window.addEventListener("pointermove", function (event) {
    if (press === null || press.dragging) return;
    var dx = event.screenX - press.x;
    var dy = event.screenY - press.y;
    if (dx * dx + dy * dy > DRAG_SQUARED) {
      press.dragging = true;
      shell.invoke("core:window|start_dragging", {}).catch(function () {});
    }
  });
  window.addEventListener("pointerup", function (event) {
    if (press === null || event.button !== 0) return;
    var was = press;
    press = null;
    if (!was.dragging) shell.invoke("nub_open", {}).catch(function () {});
  });
})();
