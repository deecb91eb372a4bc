#!/usr/bin/env python3
"""CPU use of the program at rest: `tandrel` on the desktop shell, signed in, with its three windows (the
main window on the service's stand-in page, the prompt and the nub, both hidden until needed) and the tray,
idle for a minute.

    bench/shell_idle/idle_cpu.py build/release-loopback [--seconds 60] [--settle 30] [--runs 1] [--threads]

The build must talk to the local service on port 37767 (the `release-loopback` preset, or a development
build). Each run starts, in a folder of its own: a virtual X server when no display is present, a private
D-Bus bus with an unlocked keyring, the local service on port 37767 (under /tmp/tandrel-37767.lock, the
port is shared) holding a fresh session that is stored in the keyring as a sign-in would, and the program.
Once it has settled, the CPU time of the program and of every process it started (WebKit's web and network
processes) is counted over the measured seconds, read from /proc. Prints one JSON line per run, then the
median; "percent_of_one_core" is the figure the README records (target: below 1). --threads adds the CPU
seconds of each of the program's own threads, by name.
"""
import fcntl
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
PORT = 37767
KEYRING_PASSWORD = "tandrel-bench-keyring"


def option(args, name, default):
    return int(args[args.index(name) + 1]) if name in args else default


def stat_fields(path):
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()


def tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            children.setdefault(int(stat_fields(f"/proc/{entry}/stat")[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_seconds(path):
    try:
        fields = stat_fields(path)
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def comm(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def threads(pid):
    out = {}
    try:
        entries = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in entries:
        out[int(tid)] = (comm(f"/proc/{pid}/task/{tid}/comm"), cpu_seconds(f"/proc/{pid}/task/{tid}/stat"))
    return out


def read_line_with(stream, prefix, limit=50):
    for _ in range(limit):
        line = stream.readline()
        if not line:
            return None
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    return None


class Run:
    """The program and what it needs around it, ended in reverse order."""

    def __init__(self, build, folder):
        self.build = build
        self.folder = folder
        self.processes = []
        self.env = dict(os.environ)
        for sub in ("home", "data", "run"):
            os.makedirs(os.path.join(folder, sub), mode=0o700)
        self.env.update(HOME=os.path.join(folder, "home"), XDG_DATA_HOME=os.path.join(folder, "data"),
                        XDG_RUNTIME_DIR=os.path.join(folder, "run"))

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def display(self):
        if self.env.get("DISPLAY") or self.env.get("WAYLAND_DISPLAY"):
            return
        read, write = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                   pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise RuntimeError("Xvfb gave no display")
        # A virtual framebuffer has no GPU: WebKit draws in software there.
        self.env.update(DISPLAY=f":{number}", LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                        NO_AT_BRIDGE="1")

    def keyring(self):
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                         stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        keyring = self.start(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        keyring.stdin.write(KEYRING_PASSWORD)
        keyring.stdin.close()

    def service(self):
        service = self.start([os.path.join(self.build, "tools/local_service/local_service"), "--port", str(PORT),
                              "--quiet", "--create-session"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
        session = read_line_with(service.stdout, "session ")
        if session is None:
            raise RuntimeError("the local service did not start")
        return session

    def sign_in(self, session):
        # The entry the program's keychain store reads: its schema, service and account.
        for _ in range(100):
            stored = subprocess.run(["secret-tool", "store", "--label=Tandrel session", "xdg:schema",
                                     "com.tandrel.desktop.Session", "service", "com.tandrel.desktop", "account",
                                     "session"], env=self.env, input=session, text=True, capture_output=True)
            if stored.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError(f"could not store the session: {stored.stderr.strip()}")

    def program(self):
        self.env["TANDREL_WEBAPP_URL"] = f"http://localhost:{PORT}/app"
        log = open(os.path.join(self.folder, "tandrel.log"), "w")
        return self.start([os.path.join(self.build, "src/lib/tandrel")], stdin=subprocess.DEVNULL, stdout=log,
                          stderr=subprocess.STDOUT)

    def end(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def measure(build, seconds, settle, with_threads):
    with tempfile.TemporaryDirectory(prefix="shell-idle-") as folder:
        run = Run(build, folder)
        try:
            run.display()
            run.keyring()
            run.sign_in(run.service())
            program = run.program()
            time.sleep(settle)
            if program.poll() is not None:
                with open(os.path.join(folder, "tandrel.log")) as log:
                    return {"error": "the program ended", "log": log.read()[-2000:]}
            pids = tree(program.pid)
            names = {pid: comm(f"/proc/{pid}/comm") for pid in pids}
            before = {pid: cpu_seconds(f"/proc/{pid}/stat") for pid in pids}
            threads_before = threads(program.pid)
            start = time.monotonic()
            time.sleep(seconds)
            wall = time.monotonic() - start
            after = {pid: cpu_seconds(f"/proc/{pid}/stat") for pid in tree(program.pid)}
            threads_after = threads(program.pid)
        finally:
            run.end()
    per = {}
    for pid, value in after.items():
        name = names.get(pid, comm(f"/proc/{pid}/comm"))
        per[name] = per.get(name, 0.0) + value - before.get(pid, 0.0)
    total = sum(per.values())
    result = {"seconds": round(wall, 1), "cpu_seconds": round(total, 3),
              "percent_of_one_core": round(100.0 * total / wall, 3),
              "by_process": {k: round(v, 3) for k, v in sorted(per.items())}}
    if with_threads:
        by_thread = {}
        for tid, (name, value) in threads_after.items():
            by_thread[name] = by_thread.get(name, 0.0) + value - threads_before.get(tid, (name, 0.0))[1]
        result["program_threads"] = {k: round(v, 3) for k, v in sorted(by_thread.items(), key=lambda kv: -kv[1]) if v > 0}
    return result


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("--"):
        print(__doc__)
        return 2
    build = args[0]
    seconds = option(args, "--seconds", 60)
    settle = option(args, "--settle", 30)
    runs = option(args, "--runs", 1)
    figures = []
    with open("/tmp/tandrel-37767.lock", "w") as lock:
        for _ in range(runs):
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                result = measure(build, seconds, settle, "--threads" in args)
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
            result["load"] = round(os.getloadavg()[0], 1)
            print(json.dumps(result), flush=True)
            if "error" in result:
                return 1
            figures.append(result["percent_of_one_core"])
    if runs > 1:
        print(json.dumps({"runs": runs, "median_percent_of_one_core": round(statistics.median(figures), 3),
                          "min": min(figures), "max": max(figures)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
