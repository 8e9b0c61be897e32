#!/usr/bin/env python3
"""Start-up of the program against the bare GTK + WebKitGTK reference
(bench/reference/bare_webview.cpp), side by side under one virtual X server.

The programs start in turns (in one order in one round, in the reverse order
in the next), each with a fresh HOME, for --runs rounds. For every start
it takes the time from the process start to the first painted entry page with
its version (both programs report it the same way, from the page script of
src/shell/startup_report.js), and the proportional set size (PSS, from
/proc/PID/smaps_rollup) summed over the process and every process below it
(the web processes), 2 s after that paint. RSS sums would count the shared
pages of the web processes several times; PSS shares them out. PSS also
shares a library's pages with every other process on the machine that maps
them, so it moves with whatever else runs (other web views, test runs); the
unique set size (USS: the private pages alone) does not, and is printed
beside it.

Prints min, median and max of each figure for both programs, and the ratios
program / reference (of the medians, and the range and median of the
per-round ratios, which hold up better while the machine's load changes).

    bench/startup_measure.py [--program build/velmoranquist]
        [--reference build/bench/bench_bare_webview] [--before OLD-BUILD] [--runs 10]
        [--renderer machine|default|no-dmabuf] [--json out.json] [--screenshot out.png]

--before adds an earlier build of the program to the same rounds, so that
before and after are measured side by side against the same reference.

--renderer: "machine" leaves the choice to each program (the program and the
reference both leave out WebKit's DMABUF renderer when the machine has no GPU
render node); "default" keeps WebKit's default renderer for both
(WEBKIT_DISABLE_DMABUF_RENDERER=0); "no-dmabuf" switches it off for both (=1).
Run it inside a D-Bus session (dbus-run-session) as the program normally is.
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
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def memory_kib(pid):
    """(PSS, USS) of the process in KiB; USS counts only its private pages."""
    pss = uss = 0
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                uss += int(line.split()[1])
    except OSError:
        pass
    return pss, uss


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


def loadavg():
    return Path("/proc/loadavg").read_text().split()[0]


def free_display():
    for n in range(90, 200):
        if not Path(f"/tmp/.X{n}-lock").exists() and not Path(f"/tmp/.X11-unix/X{n}").exists():
            return n
    raise SystemExit("no free X display number")


def start_xvfb():
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if Path(f"/tmp/.X11-unix/X{display}").exists():
            return xvfb, display
        time.sleep(0.05)
    xvfb.terminate()
    raise SystemExit("Xvfb did not start")


def wait_gone(pids, timeout):
    until = time.time() + timeout
    while time.time() < until:
        alive = [p for p in pids if Path(f"/proc/{p}").exists()]
        if not alive:
            return []
        time.sleep(0.05)
    return [p for p in pids if Path(f"/proc/{p}").exists()]


def one_start(program, display, renderer, screenshot=None):
    """Starts `program` once with a fresh HOME; returns (paint ms, fcp ms or None,
    {pid: (name, PSS KiB)}, report)."""
    home = Path(tempfile.mkdtemp(prefix="vq-bench-"))
    try:
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
                   XDG_STATE_HOME=str(home / ".local/state"), XDG_CONFIG_HOME=str(home / ".config"),
                   XDG_CACHE_HOME=str(home / ".cache"), XDG_DATA_DIRS=str(home / "system-share"),
                   DISPLAY=f":{display}", VQ_STARTUP_REPORT="1")
        env.pop("WEBKIT_DISABLE_DMABUF_RENDERER", None)
        if renderer == "default":
            env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "0"
        elif renderer == "no-dmabuf":
            env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
        start_ms = time.time() * 1000
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True, text=True)
        found = threading.Event()
        holder = {}

        def drain():
            # Reads the standard error stream to its end, so that the program
            # never blocks on a full pipe.
            for line in proc.stderr:
                if not found.is_set() and line.startswith("startup-report "):
                    holder["report"] = json.loads(line[len("startup-report "):])
                    found.set()
            found.set()

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        found.wait(60)
        report = holder.get("report")
        try:
            if not report or "painted_at_ms" not in report:
                raise SystemExit(f"{program}: no start-up report: {report}")
            paint_ms = report["painted_at_ms"] - start_ms
            fcp = report.get("fcp_at_ms")
            fcp_ms = fcp - start_ms if fcp else None
            for key in ("navigation_at_ms", "response_end_at_ms", "dom_ready_at_ms"):
                if report.get(key):
                    report[key.replace("_at_ms", "_ms")] = report[key] - start_ms
            # Memory 2 s after the paint.
            time.sleep(max(0.0, (report["painted_at_ms"] + 2000 - time.time() * 1000) / 1000))
            procs = [proc.pid] + descendants(proc.pid)
            memory = {p: (comm(p), *memory_kib(p)) for p in procs}
            if screenshot:
                shot = subprocess.run(["xwd", "-root", "-silent", "-display", f":{display}"], capture_output=True,
                                      check=True)
                subprocess.run(["convert", "xwd:-", "-crop", "1600x1000+0+0", screenshot], input=shot.stdout,
                               check=True)
        finally:
            procs = [proc.pid] + descendants(proc.pid)
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
            for p in wait_gone(procs, 10):
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            reader.join(timeout=5)
        return paint_ms, fcp_ms, memory, report
    finally:
        shutil.rmtree(home, ignore_errors=True)


def spread(values):
    return min(values), statistics.median(values), max(values)


def fmt(values, unit, scale=1.0):
    lo, mid, hi = (v * scale for v in spread(values))
    return f"min {lo:7.1f}  median {mid:7.1f}  max {hi:7.1f} {unit}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=str(ROOT / "build/velmoranquist"))
    ap.add_argument("--reference", default=str(ROOT / "build/bench/bench_bare_webview"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--before", help="an earlier build of the program, started in the same rounds as a third entry")
    ap.add_argument("--renderer", choices=["machine", "default", "no-dmabuf"], default="machine")
    ap.add_argument("--json", help="write every start's figures to this file")
    ap.add_argument("--screenshot", help="save the screen of the program's first start (needs xwd and convert)")
    a = ap.parse_args()
    if a.runs < 1:
        raise SystemExit("--runs must be at least 1")

    names = {"program": a.program, "reference": a.reference}
    if a.before:
        names["before"] = a.before
    results = {k: {"paint": [], "fcp": [], "pss": [], "uss": [], "procs": []} for k in names}
    loads = [loadavg()]
    render_nodes = sorted(p.name for p in Path("/dev/dri").glob("renderD*")) if Path("/dev/dri").exists() else []
    print(f"renderer: {a.renderer}; GPU render nodes: {', '.join(render_nodes) or 'none'}; "
          f"processors: {os.cpu_count()}; load average at start: {loads[0]}")
    xvfb, display = start_xvfb()
    try:
        for i in range(a.runs):
            order = list(names) if i % 2 == 0 else list(reversed(names))
            for who in order:
                shot = a.screenshot if (i == 0 and who == "program") else None
                paint, fcp, memory, report = one_start(names[who], display, a.renderer, shot)
                total = sum(kib for (_, kib, _) in memory.values())
                private = sum(kib for (_, _, kib) in memory.values())
                r = results[who]
                r["paint"].append(paint)
                if fcp is not None:
                    r["fcp"].append(fcp)
                r["pss"].append(total)
                r["uss"].append(private)
                r["procs"].append({f"{n}[{p}]": [kib, own] for p, (n, kib, own) in memory.items()})
                parts = ", ".join(f"{n} {kib / 1024:.1f}" for (n, kib, _) in memory.values())
                fcp_text = f"{fcp:.0f}" if fcp is not None else "-"
                steps = " ".join(f"{k[:-3]} {report[k]:.0f}" for k in ("navigation_ms", "response_end_ms",
                                                                        "dom_ready_ms") if k in report)
                print(f"round {i + 1:2d} {who:9s}: paint {paint:6.0f} ms (fcp {fcp_text}; {steps}); "
                      f"PSS {total / 1024:6.1f} MiB ({parts}), USS {private / 1024:6.1f}; load {loadavg()}", flush=True)
            loads.append(loadavg())
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)

    print()
    for who in names:
        r = results[who]
        print(f"{who:9s} first paint: {fmt(r['paint'], 'ms')}")
        if r["fcp"]:
            print(f"{who:9s} first contentful paint: {fmt(r['fcp'], 'ms')}")
        print(f"{who:9s} PSS total:   {fmt(r['pss'], 'MiB', 1 / 1024)}")
        print(f"{who:9s} USS total:   {fmt(r['uss'], 'MiB', 1 / 1024)}")
    q = results["reference"]
    for who in [n for n in names if n != "reference"]:
        p = results[who]
        pair_paint = [x / y for x, y in zip(p["paint"], q["paint"])]
        pair_pss = [x / y for x, y in zip(p["pss"], q["pss"])]
        pair_uss = [x / y for x, y in zip(p["uss"], q["uss"])]
        print(f"ratio {who} / reference, first paint: "
              f"{statistics.median(p['paint']) / statistics.median(q['paint']):.3f}"
              f" of the medians (per round {min(pair_paint):.3f} to {max(pair_paint):.3f},"
              f" median {statistics.median(pair_paint):.3f})")
        print(f"ratio {who} / reference, PSS:         {statistics.median(p['pss']) / statistics.median(q['pss']):.3f}"
              f" of the medians (per round {min(pair_pss):.3f} to {max(pair_pss):.3f},"
              f" median {statistics.median(pair_pss):.3f})")
        print(f"ratio {who} / reference, USS:         {statistics.median(p['uss']) / statistics.median(q['uss']):.3f}"
              f" of the medians (per round {min(pair_uss):.3f} to {max(pair_uss):.3f},"
              f" median {statistics.median(pair_uss):.3f})")
    print(f"load average (1 min) per round: {' '.join(loads)}")
    if a.json:
        Path(a.json).write_text(json.dumps({"renderer": a.renderer, "loads": loads, "results": results}, indent=1))


if __name__ == "__main__":
    sys.exit(main())
