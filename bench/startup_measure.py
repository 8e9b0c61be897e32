#!/usr/bin/env python3
"""Measures the program's start-up under a virtual X server: the time from
process start to the first painted page (the entry page showing the version),
and the resident memory of the program and of its web processes a moment
after start. Prints the medians of several runs; optionally saves a
screenshot of the screen (needs xwd and ImageMagick's convert).

    bench/startup_measure.py [--program build/velmoranquist] [--runs 5] [--screenshot out.png]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def rss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(root):
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        for c in children.get(pid, []):
            out.append(c)
            todo.append(c)
    return out


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def free_display():
    for n in range(90, 200):
        if not Path(f"/tmp/.X{n}-lock").exists() and not Path(f"/tmp/.X11-unix/X{n}").exists():
            return n
    raise SystemExit("no free X display number")


def one_run(program, screenshot=None):
    home = Path(tempfile.mkdtemp(prefix="vq-bench-"))
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if Path(f"/tmp/.X11-unix/X{display}").exists():
                break
            time.sleep(0.05)
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
                   XDG_STATE_HOME=str(home / ".local/state"), XDG_DATA_DIRS=str(home / "system-share"),
                   DISPLAY=f":{display}", VQ_STARTUP_REPORT="1")
        start_ms = time.time() * 1000
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True, text=True)
        report = None
        deadline = time.time() + 60
        while time.time() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            if line.startswith("startup-report "):
                report = json.loads(line[len("startup-report "):])
                break
        if not report or "painted_at_ms" not in report:
            raise SystemExit(f"no start-up report: {report}")
        paint_ms = report["painted_at_ms"] - start_ms
        time.sleep(2.0)  # settled after start
        procs = [proc.pid] + descendants(proc.pid)
        memory = {p: (comm(p), rss_kib(p)) for p in procs}
        if screenshot:
            shot = subprocess.run(["xwd", "-root", "-silent", "-display", f":{display}"], capture_output=True, check=True)
            subprocess.run(["convert", "xwd:-", "-crop", "1600x1000+0+0", screenshot], input=shot.stdout, check=True)
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)
        panic = home / ".local/state/es.marlowquendisvar.velmoranquist/velmoranquist-panic.log"
        db = home / ".local/share/es.marlowquendisvar.velmoranquist/velmoranquist.sqlite"
        return paint_ms, memory, report, panic.exists(), db.exists()
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=str(Path(__file__).resolve().parent.parent / "build/velmoranquist"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--screenshot")
    a = ap.parse_args()
    paints, program_rss, web_rss, total_rss = [], [], [], []
    for i in range(a.runs):
        paint, memory, report, panic, db = one_run(a.program, a.screenshot if i == 0 else None)
        own = memory[min(memory)][1]
        others = sum(kib for (_, kib) in list(memory.values())[1:])
        paints.append(paint)
        program_rss.append(own)
        web_rss.append(others)
        total_rss.append(own + others)
        names = ", ".join(f"{n} {k // 1024} MiB" for (n, k) in memory.values())
        print(f"run {i + 1}: first paint {paint:.0f} ms; {names}; database {'yes' if db else 'NO'}; "
              f"panic log {'YES' if panic else 'no'}; page: {report.get('text', '').strip()!r}")
    print(f"median time to first painted page: {statistics.median(paints):.0f} ms")
    print(f"median resident memory: program {statistics.median(program_rss) / 1024:.1f} MiB, "
          f"web processes {statistics.median(web_rss) / 1024:.1f} MiB, "
          f"total {statistics.median(total_rss) / 1024:.1f} MiB")


if __name__ == "__main__":
    sys.exit(main())
