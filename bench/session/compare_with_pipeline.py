#!/usr/bin/env python3
"""CPU of a recording made by the whole recording session, against the pipeline alone on the same media.

    bench/session/compare_with_pipeline.py build/release [--seconds 30] [--runs 3] [--audio] [--paced] [--size WxH]

Each run records the demo's simulated call (as video, or with --audio as audio only) for the given
simulated seconds through the session (session_bench record: capture on the simulated host, pipeline,
journal, the upload to the local service while the file grows, stop, finish, playback copy) and, started
at the same time, feeds the same media (the frames the host paints, the call's and the microphone's sound,
as long as the recording) to `encode_file --pipeline`; the run ends when both have. The media come from a
first recording that is not counted. The local service runs as a process of its own, so its work is not
counted on either side.

The session's figure counts every thread of the recording's process, the simulated host's included: its
painting of the frames (measured on its own by session_bench paint) stands for the system's capture and is
shown apart; "ratio" leaves it out, "ratio_with_host" keeps it. Prints one JSON line per run, then the
medians. --paced feeds the pipeline at real speed; --size gives the call's meeting window, and so the
recorded picture, another size than 1280x720 (1920x1080 for a full-HD recording).

The two run at once because libvpx's real-time mode picks its effort from the wall time its frames take:
one after the other on a machine whose load changes they would not be comparable, at once both see the
same machine. The audio-only comparison has no such feedback.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def option(args, name, default):
    return int(args[args.index(name) + 1]) if name in args else default


def start_service(build):
    service = subprocess.Popen([os.path.join(build, "tools/local_service/local_service"), "--quiet", "--create-session"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    found = {}
    while "session" not in found:
        line = service.stdout.readline()
        if not line:
            raise RuntimeError("the local service did not start")
        key, _, value = line.strip().partition(" ")
        found[key] = value
    return service, found["api"], json.loads(found["session"])


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    stream = json.loads(out)["streams"][0]
    return int(stream["width"]), int(stream["height"]), int(stream["nb_read_frames"])


def at_once(commands, folder):
    """Starts every command, then waits for all of them; returns what each printed. Their output goes to files,
    so that none can block on a full pipe while another is waited for; when one fails, the others are ended
    (a painter would wait for its reader for ever)."""
    started = []
    try:
        for name, command in commands:
            out = open(os.path.join(folder, name + ".out"), "w+")
            err = open(os.path.join(folder, name + ".err"), "w+")
            started.append((name, subprocess.Popen(command, stdout=out, stderr=err, text=True), out, err))
        # Whichever ends first is looked at first: a painter whose reader failed before opening the pipe would
        # never end, so waiting in the list's order could wait for ever.
        printed = {}
        while len(printed) < len(started):
            for name, process, out, err in started:
                if name in printed or process.poll() is None:
                    continue
                out.seek(0)
                err.seek(0)
                printed[name] = out.read()
                if process.returncode != 0:
                    raise RuntimeError(f"{name} failed ({process.returncode}): {err.read().strip()[-2000:]}")
            time.sleep(0.05)
        return printed
    finally:
        for _, process, out, err in started:
            if process.poll() is None:
                process.kill()
                process.wait()
            out.close()
            err.close()


def record_command(build, seconds, api, session, audio, size, folder):
    return ([os.path.join(build, "bench/session/session_bench"), "record", "--api", api,
             "--access", session["accessToken"], "--refresh", session["refreshToken"], "--seconds", str(seconds),
             "--kind", "audio" if audio else "video", "--dir", folder] + (["--size", size] if size else []))


def prepare(build, seconds, api, session, audio, size, folder):
    """A first recording, not counted, that leaves the media the measured runs feed to the pipeline: the call's
    two sounds for the recorded length, and the picture's size and number of frames."""
    recorded = json.loads(at_once([("record", record_command(build, seconds, api, session, audio, size, folder))],
                                  folder)["record"])
    width, height, frames, fps = 0, 0, 0, 0
    if not audio:
        width, height, frames = probe(recorded["kept_file"])
        fps = round(frames / recorded["recorded_seconds"])
    return {"app": os.path.join(folder, "app.f32"), "mic": os.path.join(folder, "mic.f32"),
            "width": width, "height": height, "frames": frames, "fps": fps}


def one_run(build, seconds, api, session, paced, audio, size, media):
    """The session's recording and the pipeline on the prepared media, started together and waited for together,
    so that both run under the same load over the same wall time."""
    bench = os.path.join(build, "bench/session/session_bench")
    with tempfile.TemporaryDirectory(prefix="session-bench-") as folder:
        commands = [("record", record_command(build, seconds, api, session, audio, size, os.path.join(folder, "session")))]
        video = []
        if not audio:
            picture = f"{media['width']}x{media['height']}"
            pipe = os.path.join(folder, "frames.i420")
            os.mkfifo(pipe)
            commands.append(("paint", [bench, "paint", "--size", picture, "--frames", str(media["frames"]), "--out", pipe]))
            video = ["--video", pipe, "--size", picture, "--fps", str(media["fps"])]
        commands.append(("pipeline", [os.path.join(build, "bench/encode_file/encode_file"), "--pipeline"] + video + [
            "--app", media["app"], "--mic", media["mic"], "--out", os.path.join(folder, "pipeline.webm")]
            + (["--paced"] if paced else [])))
        printed = at_once(commands, folder)
        recorded, encoded = json.loads(printed["record"]), json.loads(printed["pipeline"])
        width, height, frames = probe(recorded["kept_file"]) if not audio else (0, 0, 0)
        host_cpu = json.loads(printed["paint"])["paint_cpu_seconds"] if not audio else 0.0
    session_cpu = recorded["cpu_seconds"]
    return {
        "media_seconds": round(recorded["recorded_seconds"], 2), "size": f"{width}x{height}", "frames": frames,
        "fps": media["fps"], "session_wall": recorded["wall_seconds"], "pipeline_wall": encoded["wall_seconds"],
        "session_cpu": session_cpu, "host_paint_cpu": host_cpu, "pipeline_cpu": encoded["cpu_seconds"],
        "pipeline_frames": encoded["video_frames"], "session_dropped": recorded["dropped_video_frames"],
        "ratio": round((session_cpu - host_cpu) / encoded["cpu_seconds"], 3),
        "ratio_with_host": round(session_cpu / encoded["cpu_seconds"], 3),
    }


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        print(__doc__)
        return 2
    build = args[0]
    seconds = option(args, "--seconds", 30)
    runs = option(args, "--runs", 3)
    paced = "--paced" in args
    audio = "--audio" in args
    size = args[args.index("--size") + 1] if "--size" in args else None
    service, api, session = start_service(build)
    try:
        results = []
        with tempfile.TemporaryDirectory(prefix="session-bench-media-") as folder:
            media = prepare(build, seconds, api, session, audio, size, folder)
            for _ in range(runs):
                results.append(one_run(build, seconds, api, session, paced, audio, size, media))
                print(json.dumps(results[-1]), flush=True)
    finally:
        service.terminate()
        service.wait(timeout=30)
    print(json.dumps({"runs": runs, "median_ratio": statistics.median(r["ratio"] for r in results),
                      "median_ratio_with_host": statistics.median(r["ratio_with_host"] for r in results)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
