#!/usr/bin/env python3
"""CPU use of the desktop shell at rest: tandrel-gui-demo with its three windows (the main window on the
stand-in page, the prompt and the nub as floating panels) and the tray icon, idle for a minute.

    bench/shell_idle/idle_cpu.py build/release [--seconds 60] [--settle 15]

Runs the program (under Xvfb and a private D-Bus bus when no display is present), lets it load and settle,
then counts the CPU time of the program and of every process it started (WebKit's web and network
processes) over the measured seconds, read from /proc. Prints one JSON line; "percent_of_one_core" is the
figure the README records (target: below 1).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    build = args[0]
    seconds = int(args[args.index("--seconds") + 1]) if "--seconds" in args else 60
    settle = int(args[args.index("--settle") + 1]) if "--settle" in args else 15
    program = os.path.join(build, "tools/gui_demo/tandrel-gui-demo")
    command = [program, "--panels", "--port", "5189", "--screenshot", os.path.join(build, "idle-bench.png"),
               "--seconds", str(seconds + settle + 30)]
    env = dict(os.environ)
    if not env.get("DISPLAY") and not env.get("WAYLAND_DISPLAY"):
        env.update(LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1")
        command = [shutil.which("xvfb-run"), "-a", "-s", "-screen 0 1280x900x24 -nolisten tcp",
                   shutil.which("dbus-run-session"), "--"] + command
    runner = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              start_new_session=True, text=True)
    # The program says where its picture went once the main window has loaded; helpers of the private
    # session may print before it.
    line = ""
    for _ in range(50):
        line = runner.stdout.readline()
        if not line or "Tandrel GUI demo" in line:
            break
    if "Tandrel GUI demo" not in line:
        os.killpg(runner.pid, signal.SIGTERM)
        print(json.dumps({"error": "the program did not start", "output": line}))
        return 1
    time.sleep(settle)
    pids = tree(runner.pid)
    before = {pid: cpu_seconds(pid) for pid in pids}
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    after = {pid: cpu_seconds(pid) for pid in tree(runner.pid)}
    per = {}
    for pid, value in after.items():
        per.setdefault(name(pid), 0.0)
        per[name(pid)] += value - before.get(pid, 0.0)
    os.killpg(runner.pid, signal.SIGTERM)
    runner.wait(timeout=30)
    # The X server and the bus are not the program's own work.
    own = {k: v for k, v in per.items() if k not in ("xvfb-run", "Xvfb", "dbus-daemon", "dbus-run-session")}
    total = sum(own.values())
    print(json.dumps({"seconds": round(wall, 1), "cpu_seconds": round(total, 3),
                      "percent_of_one_core": round(100.0 * total / wall, 3),
                      "by_process": {k: round(v, 3) for k, v in sorted(own.items())}}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
