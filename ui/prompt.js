// The meeting prompt's page: one card that renders each "prompt-view", hides on "prompt-hidden", and turns
// clicks, swipes and its own timer into the prompt's page commands. Everything it knows is reset by
// "prompt-hidden", so no showing inherits anything from the one before. It talks to the program only
// through the page bridge.
(function () {
  "use strict";

  var STIFFNESS = 300;
  var DAMPING = 30;
  var ENTER_ALPHA = 0.3;
  var SWIPE_ALPHA = 0.3;
  var DISMISS_DISTANCE = 100;
  var WHEEL_SETTLE_MS = 500;
  var DETECTED_TIMER_S = 20;
  var NOTICE_TIMER_S = 8;
  var MAX_STEP_S = 0.032;

  var NOTICES = {
    saved: { tone: "success", title: "Recording saved" },
    tooShort: { tone: "warning", title: "Recording was too short to save" },
    uploadFailed: { tone: "warning", title: "Upload failed, the file is kept on this Mac" },
    uploadPaused: { tone: "warning", title: "Upload will continue when the connection is back" },
    audioOnly: { tone: "info", title: "Recording audio only", subtitle: "Allow Screen Recording to record video" },
    needsMicrophone: { tone: "info", title: "Allow the microphone to record", subtitle: "Your voice is recorded with the call" },
    needsSystemAudio: { tone: "info", title: "Allow audio recording", subtitle: "So Tandrel can hear the call" },
    needsScreen: { tone: "info", title: "Allow Screen Recording", subtitle: "Then reopen Tandrel to record video" },
    noCallWindow: { tone: "info", title: "Open the call window to record it" },
    noPicture: { tone: "danger", title: "Could not capture the call window" }
  };

  var SVG = "http://www.w3.org/2000/svg";
  var GLYPHS = {
    success: ["M2.5 6.2l2.3 2.3 4.7-4.9"],
    info: ["M6 5.4v3.4", "M6 3.2v0.1"],
    warning: ["M6 2.8v3.8", "M6 8.9v0.1"],
    danger: ["M3.6 3.6l4.8 4.8", "M8.4 3.6l-4.8 4.8"],
    camera: ["M2.5 5.5h8a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-8a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z", "M11.5 8.2l3-1.9v5.4l-3-1.9"],
    microphone: ["M8 2.2a2 2 0 0 1 2 2v3.6a2 2 0 0 1-4 0V4.2a2 2 0 0 1 2-2z", "M4.4 7.6a3.6 3.6 0 0 0 7.2 0", "M8 11.2v2.6"]
  };

  var bridge = window.__TANDREL__;
  var card = document.getElementById("card");
  var closeButton = document.getElementById("close");
  var badge = document.getElementById("badge");
  var title = document.getElementById("title");
  var subtitle = document.getElementById("subtitle");
  var actions = document.getElementById("actions");
  var timer = document.getElementById("timer");
  var timerBar = document.getElementById("timer-bar");
  var reducedMotion = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;

  var state;

  function freshState() {
    return {
      visible: false,
      shownKind: null,
      swipeable: false,
      leaving: false,
      drag: null,
      restingX: 0,
      settleTimer: null,
      allowsSwipe: false,
      motion: { x: 0, vx: 0, alpha: 1, valpha: 0, targetX: 0, targetAlpha: 1, frame: null, last: null, done: null }
    };
  }

  function call(command, args) {
    if (!bridge) return;
    try {
      var answer = bridge.invoke(command, args || {});
      if (answer && typeof answer.catch === "function") answer.catch(function () {});
    } catch (e) {
      // The answer does not matter to the page.
    }
  }

  // ---- motion ----

  function draw() {
    card.style.transform = "translateX(" + state.motion.x + "px)";
    card.style.opacity = String(state.motion.alpha);
  }

  function stopMotion() {
    var m = state.motion;
    if (m.frame !== null) cancelAnimationFrame(m.frame);
    m.frame = null;
    m.last = null;
    m.done = null;
  }

  function finishMotion() {
    var m = state.motion;
    m.x = m.targetX;
    m.alpha = m.targetAlpha;
    m.vx = 0;
    m.valpha = 0;
    m.frame = null;
    m.last = null;
    draw();
    var done = m.done;
    m.done = null;
    if (done) done();
  }

  function step(now) {
    var m = state.motion;
    m.frame = null;
    var dt = m.last === null ? 0 : Math.min((now - m.last) / 1000, MAX_STEP_S);
    m.last = now;
    m.vx += (-STIFFNESS * (m.x - m.targetX) - DAMPING * m.vx) * dt;
    m.x += m.vx * dt;
    m.valpha += (-STIFFNESS * (m.alpha - m.targetAlpha) - DAMPING * m.valpha) * dt;
    m.alpha = Math.min(1, Math.max(0, m.alpha + m.valpha * dt));
    if (Math.abs(m.x - m.targetX) < 0.5 && Math.abs(m.vx) < 5 && Math.abs(m.alpha - m.targetAlpha) < 0.01) {
      finishMotion();
      return;
    }
    draw();
    m.frame = requestAnimationFrame(step);
  }

  // Springs the card to (x, alpha); `done` runs once it settles, unless another motion replaces it first.
  function animate(x, alpha, done) {
    var m = state.motion;
    m.targetX = x;
    m.targetAlpha = alpha;
    m.done = done || null;
    if (reducedMotion && reducedMotion.matches) {
      if (m.frame !== null) cancelAnimationFrame(m.frame);
      finishMotion();
      return;
    }
    if (m.frame === null) m.frame = requestAnimationFrame(step);
  }

  function jump(x, alpha) {
    stopMotion();
    var m = state.motion;
    m.x = x;
    m.alpha = alpha;
    m.targetX = x;
    m.targetAlpha = alpha;
    m.vx = 0;
    m.valpha = 0;
    draw();
  }

  // ---- timer bar ----

  function restartTimer(seconds) {
    timerBar.classList.remove("running");
    timerBar.style.animationDuration = "";
    if (!seconds) {
      timer.hidden = true;
      return;
    }
    timer.hidden = false;
    void timerBar.offsetWidth;  // a new animation, not the old one resumed
    timerBar.style.animationDuration = seconds + "s";
    timerBar.classList.add("running");
  }

  // ---- leaving ----

  function cancelSettle() {
    if (state.settleTimer !== null) clearTimeout(state.settleTimer);
    state.settleTimer = null;
  }

  function leave(byUser) {
    if (state.leaving || !state.visible) return;
    state.leaving = true;
    state.swipeable = false;
    cancelSettle();
    animate(card.offsetWidth, 0, function () {
      call("prompt_dismiss", { byUser: byUser });
    });
  }

  // ---- rendering ----

  function svg(names, viewBox) {
    var root = document.createElementNS(SVG, "svg");
    root.setAttribute("viewBox", viewBox);
    root.setAttribute("aria-hidden", "true");
    names.forEach(function (d) {
      var path = document.createElementNS(SVG, "path");
      path.setAttribute("d", d);
      root.appendChild(path);
    });
    return root;
  }

  function button(className, label, glyph, onClick) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = className;
    if (glyph) b.appendChild(svg(GLYPHS[glyph], "0 0 16 16"));
    else b.classList.add("only-text");
    var text = document.createElement("span");
    text.textContent = label;
    b.appendChild(text);
    b.addEventListener("click", onClick);
    return b;
  }

  function setBadge(tone) {
    badge.className = "badge";
    while (badge.firstChild) badge.removeChild(badge.firstChild);
    if (!tone) {
      badge.hidden = true;
      return;
    }
    badge.hidden = false;
    badge.classList.add(tone);
    if (GLYPHS[tone]) badge.appendChild(svg(GLYPHS[tone], "0 0 12 12"));
  }

  function setSubtitle(text) {
    subtitle.hidden = !text;
    subtitle.textContent = text || "";
  }

  // Fills the card for the view; answers its timer in seconds (0 for none) and whether it may be swiped.
  function fill(view) {
    while (actions.firstChild) actions.removeChild(actions.firstChild);
    setSubtitle(null);
    title.classList.remove("tabular");
    card.dataset.view = view.kind === "message" && view.allow ? "ask" : view.kind;

    if (view.kind === "detected") {
      var name = String(view.appName);
      setBadge(null);
      title.textContent = "Meeting detected";
      setSubtitle(name + " is using your microphone");
      var row = document.createElement("div");
      row.className = "row";
      row.appendChild(button("action primary", "Record video", "camera", function () {
        call("prompt_record", { appId: view.appId, kind: "video" });
      }));
      row.appendChild(button("action secondary", "Record audio", "microphone", function () {
        call("prompt_record", { appId: view.appId, kind: "audio" });
      }));
      actions.appendChild(row);
      var silence = button("quiet", "Don't ask for " + name, null, function () {
        call("prompt_silence", { appId: view.appId });
      });
      silence.classList.remove("only-text");
      silence.title = "Don't ask for " + name;
      actions.appendChild(silence);
      return { timer: DETECTED_TIMER_S, swipe: true };
    }
    if (view.kind === "autoStopCountdown") {
      setBadge("live");
      title.textContent = "Recording stops in " + view.secondsLeft + "s";
      title.classList.add("tabular");
      setSubtitle("The call seems to be over");
      actions.appendChild(button("action primary", "Keep recording", null, function () {
        call("prompt_keep_recording");
      }));
      return { timer: 0, swipe: false };
    }
    var notice = NOTICES[view.notice] || { tone: "info", title: "" };
    setBadge(notice.tone);
    title.textContent = notice.title;
    setSubtitle(notice.subtitle || null);
    if (view.allow) {
      var permission = view.allow;
      actions.appendChild(button("action primary", "Allow", null, function () {
        call("prompt_allow", { permission: permission });
      }));
      return { timer: DETECTED_TIMER_S, swipe: true };
    }
    return { timer: NOTICE_TIMER_S, swipe: true };
  }

  function render(view) {
    if (!view || typeof view.kind !== "string") return;
    var shown = fill(view);
    actions.hidden = actions.childElementCount === 0;
    closeButton.hidden = !shown.swipe;
    state.allowsSwipe = shown.swipe;

    var fresh = !state.visible || state.shownKind !== view.kind;
    state.shownKind = view.kind;
    if (fresh) restartTimer(shown.timer);

    if (!state.visible) {
      state.visible = true;
      state.leaving = false;
      state.swipeable = false;
      state.restingX = 0;
      card.hidden = false;
      jump(card.offsetWidth, ENTER_ALPHA);
      animate(0, 1, function () {
        if (state.allowsSwipe && !state.leaving) state.swipeable = true;
      });
    } else {
      state.swipeable = shown.swipe && !state.leaving;
    }
  }

  function reset() {
    if (state) {
      stopMotion();
      cancelSettle();
    }
    state = freshState();
    card.classList.remove("dragging");
    card.hidden = true;
    card.style.transform = "";
    card.style.opacity = "";
    timer.hidden = true;
    timerBar.classList.remove("running");
  }

  // ---- gestures ----

  function gesturesAllowed() {
    return state.visible && state.swipeable && !state.leaving && state.drag === null;
  }

  function scheduleSettle() {
    cancelSettle();
    state.settleTimer = setTimeout(function () {
      state.settleTimer = null;
      if (state.leaving || state.drag !== null) return;
      state.restingX = 0;
      animate(0, 1);
    }, WHEEL_SETTLE_MS);
  }

  function onWheel(event) {
    event.preventDefault();
    if (!gesturesAllowed()) return;
    var dx = event.deltaX;
    if (dx < 0) {
      state.restingX = Math.min(DISMISS_DISTANCE, state.restingX - dx);
      if (state.restingX >= DISMISS_DISTANCE) {
        leave(true);
        return;
      }
      animate(state.restingX, SWIPE_ALPHA);
    } else if (dx > 0 && state.restingX > 0) {
      state.restingX = Math.max(0, state.restingX - dx);
      animate(state.restingX, 1);
    } else {
      return;
    }
    scheduleSettle();
  }

  function onPointerDown(event) {
    if (event.button !== 0 || !gesturesAllowed()) return;
    if (event.target.closest && event.target.closest("button")) return;
    cancelSettle();
    stopMotion();
    state.drag = { id: event.pointerId, startX: event.clientX, startOffset: state.motion.x };
    card.classList.add("dragging");
    if (card.setPointerCapture) {
      try { card.setPointerCapture(event.pointerId); } catch (e) { /* the pointer is gone already */ }
    }
  }

  function onPointerMove(event) {
    var drag = state.drag;
    if (drag === null || event.pointerId !== drag.id) return;
    jump(Math.max(0, drag.startOffset + event.clientX - drag.startX), 1);
  }

  function onPointerEnd(event) {
    var drag = state.drag;
    if (drag === null || event.pointerId !== drag.id) return;
    state.drag = null;
    card.classList.remove("dragging");
    state.restingX = 0;
    if (state.motion.x > DISMISS_DISTANCE) {
      leave(true);
    } else {
      animate(0, 1);
    }
  }

  // ---- wiring ----

  reset();
  closeButton.addEventListener("click", function () { leave(true); });
  timerBar.addEventListener("animationend", function () { leave(false); });
  card.addEventListener("wheel", onWheel, { passive: false });
  window.addEventListener("wheel", function (event) { event.preventDefault(); }, { passive: false });
  card.addEventListener("pointerdown", onPointerDown);
  card.addEventListener("pointermove", onPointerMove);
  card.addEventListener("pointerup", onPointerEnd);
  card.addEventListener("pointercancel", onPointerEnd);

  if (bridge) {
    // An event reaches the page only once it listens, and the program may have sent the prompt before the
    // page loaded. So once both listeners are in place the page asks which view it shows, and takes no
    // event until the answer: the program answers between two sends, with the state the sends before the
    // answer left, so those events are in it and every later one comes after it. Then the page is marked.
    var caughtUp = false;
    Promise.all([
      bridge.listen("prompt-view", function (view) { if (caughtUp) render(view); }),
      bridge.listen("prompt-hidden", function () { if (caughtUp) reset(); })
    ]).then(function () {
      return bridge.invoke("prompt_current_view").then(null, function () { return null; });
    }).then(function (view) {
      caughtUp = true;
      if (view) render(view);
      document.documentElement.dataset.listening = "true";
    }, function () {});
  }
})();
