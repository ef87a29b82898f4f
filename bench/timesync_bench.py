#!/usr/bin/env python3
"""Accuracy and drift measurements of the test build (timesync-recording) against
timesync-server on loopback. The test build records the clock targets it is handed
and never sets the clock.

  timesync_bench.py accuracy --recording P --server P [--runs N] [--parallel N]
                             [--form NAME=ARGS]...
  timesync_bench.py drift    --recording P --server P [--seconds N] [--server-args ARGS]
  timesync_bench.py permission --program P --server P --fake-timedated P
                             [--runs N] [--delays MS,MS...] [--listen ADDR:PORT]

Server and program share this machine's clock and zone (--zone local), so the true
service time at any moment is this machine's local time at that moment.

permission runs the real program (not the test build) with the clock capability
dropped (tests/osclock/without-clock-capability) under an Xvfb of its own, with
the system bus pointed at a private dbus-daemon that holds the tests' stand-in
timedated: polkit's answer comes after each delay, then the stand-in applies the
call as timedated does and records the clock it would have set. It clicks 确定
with xdotool only once it has seen that the program holds no CAP_SYS_TIME. The
program's service address is fixed at build time, so the server listens there
(--listen, default 127.0.0.1:8086); run it through bench/permission.sh, which
gives it a network namespace of its own.
"""
import argparse
import os
import random
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

NOT_FETCHED = "正在努力获取中"
SHOWN_RE = re.compile(r"(\d+) 年 (\d+) 月 (\d+) 日  (\d+) 时 (\d+) 分 (\d+) 秒$")
RECORD_RE = re.compile(r"^SetLocalTime (\d+) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) dow=\d+ real=(\d+)"
                       r"(?: .*?)?(?: taken=(\d+))?$")


def local_epoch(text, fmt):
    """Local date-time text -> seconds since the epoch (this machine's zone)."""
    return datetime.strptime(text, fmt).timestamp()


def shown_epoch(shown):
    m = SHOWN_RE.search(shown)
    if not m:
        return None
    y, mo, d, h, mi, s = map(int, m.groups())
    return datetime(y, mo, d, h, mi, s).timestamp()


def read_ticks(path):
    """[(steady s, real s, shown epoch s or None)] from a tick file."""
    ticks = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) < 3:
                    continue
                ticks.append((int(parts[0]) / 1e9, int(parts[1]) / 1e9, shown_epoch(parts[2])))
    except FileNotFoundError:
        pass
    return ticks


class Server:
    def __init__(self, binary, args, workdir, listen="127.0.0.1:0"):
        self.log = os.path.join(workdir, "server.log")
        self.proc = subprocess.Popen([binary, "--listen", listen, "--zone", "local", "--trust-local-clock", *args],
                                     stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        self.port = None
        for _ in range(100):
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", open(self.log).read())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if self.port is None:
            self.stop()
            sys.exit("timesync-server did not start: " + open(self.log).read())
        self.url = f"http://127.0.0.1:{self.port}/"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_program(binary, url, workdir):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LANG="zh_CN.UTF-8",
               TIMESYNC_SERVICE_URL=url + "do.asp",
               TIMESYNC_TICK_FILE=os.path.join(workdir, "ticks.txt"),
               TIMESYNC_RECORD_FILE=os.path.join(workdir, "record.txt"))
    env.pop("DISPLAY", None)
    run = os.path.join(workdir, "run")  # the program writes temp.txt here
    os.makedirs(run, exist_ok=True)
    return subprocess.Popen([binary], cwd=run, env=env, stdout=open(os.path.join(workdir, "program.log"), "w"),
                            stderr=subprocess.STDOUT)


def stop_program(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_fetched(ticks_path, proc, limit=15.0):
    end = time.monotonic() + limit
    while time.monotonic() < end and proc.poll() is None:
        if any(t[2] is not None for t in read_ticks(ticks_path)):
            return True
        time.sleep(0.02)
    return False


def one_run(recording, url, workdir, rng):
    """One confirm at a random moment. Returns a dict, or a dict with 'failure'."""
    proc = start_program(recording, url, workdir)
    ticks_path = os.path.join(workdir, "ticks.txt")
    record_path = os.path.join(workdir, "record.txt")
    try:
        if not wait_fetched(ticks_path, proc):
            return {"failure": "no service time shown within 15 s: " + open(os.path.join(workdir, "program.log")).read()}
        time.sleep(rng.uniform(0.5, 3.0))
        sent = time.time()
        proc.send_signal(signal.SIGUSR1)
        end = time.monotonic() + 5
        record = None
        while time.monotonic() < end and record is None:
            try:
                for line in open(record_path, encoding="utf-8"):
                    m = RECORD_RE.match(line.strip())
                    if m:
                        record = m
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        if record is None:
            return {"failure": "no clock target recorded within 5 s"}
        target = local_epoch(record.group(2), "%Y-%m-%d %H:%M:%S.%f")
        real = int(record.group(3)) / 1e9  # this machine's time when the target was handed over
        if record.group(4):  # the fields stood at taken: the clock would get them plus the time since
            target += (int(record.group(1)) - int(record.group(4))) / 1e9
        ticks = [t for t in read_ticks(ticks_path) if t[2] is not None]
        before = [t for t in ticks if t[1] <= real]
        result = {"error": target - real, "signal_to_call": real - sent}
        if before:
            last = before[-1]
            result["since_tick"] = real - last[1]        # s: time since the display last advanced
            result["phase"] = ticks[0][1] % 1.0          # where in the second the ticks fall
        return result
    finally:
        stop_program(proc)


def htpdate_offset(url):
    """htpdate in query mode only (-q): it reads the Date headers and sets nothing."""
    out = subprocess.run(["htpdate", "-q", "-d", "-4", url], capture_output=True, text=True, timeout=60)
    m = re.search(r"offset: (-?[0-9.]+)", out.stdout + out.stderr)
    return float(m.group(1)) if m else None


def percentile(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    k = (len(s) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def stats(values):
    if not values:
        return None
    return {"n": len(values), "min": min(values), "median": statistics.median(values),
            "mean": statistics.fmean(values), "max": max(values), "p95": percentile(values, 95),
            "p95abs": percentile([abs(v) for v in values], 95), "maxabs": max(abs(v) for v in values)}


def accuracy(args):
    forms = []
    for form_spec in args.form or ["plain=--plain", "best="]:
        name, _, form_args = form_spec.partition("=")
        forms.append((name, shlex.split(form_args)))
    rng = random.Random(args.seed)
    root = tempfile.mkdtemp(prefix="timesync-accuracy-")
    results = {}
    try:
        for name, form_args in forms:
            wdir = os.path.join(root, name)
            os.makedirs(wdir)
            server = Server(args.server, form_args, wdir)
            runs, failures, htp = [], [], []
            try:
                sample = subprocess.run(["curl", "-s", server.url + "do.asp"], capture_output=True).stdout
                print(f"form {name}: timesync-server {' '.join(form_args) or '(defaults)'}; answer "
                      f"{sample!r}", flush=True)
                done = 0
                batch_no = 0
                while done < args.runs:
                    size = min(args.parallel, args.runs - done)
                    out = [None] * size
                    seeds = [rng.random() for _ in range(size)]

                    def work(i):
                        d = os.path.join(wdir, f"run{done + i:03d}")
                        os.makedirs(d)
                        r = random.Random(seeds[i])
                        # Starts spread over a second: the runs of a batch then meet the
                        # second boundaries (and each other's start-up) at unrelated moments.
                        time.sleep(r.uniform(0.0, 1.0))
                        out[i] = one_run(args.recording, server.url, d, r)

                    threads = [threading.Thread(target=work, args=(i,)) for i in range(size)]
                    hq = {}
                    ht = threading.Thread(target=lambda: hq.setdefault("v", htpdate_offset(server.url)))
                    for t in threads:
                        t.start()
                    ht.start()
                    for t in threads:
                        t.join()
                    ht.join()
                    for r in out:
                        (failures if "failure" in r else runs).append(r)
                    if hq.get("v") is not None:
                        htp.append(hq["v"])
                    done += size
                    batch_no += 1
                    print(f"  {done}/{args.runs} runs", file=sys.stderr, flush=True)
            finally:
                server.stop()
            results[name] = (runs, failures, htp)
            for f in failures:
                print(f"  FAILED run: {f['failure']}")
    finally:
        if args.keep:
            print("runs kept in", root)
        else:
            shutil.rmtree(root, ignore_errors=True)

    def row(label, cells):
        print(f"{label:<28}" + "".join(f"{c:>14}" for c in cells))

    names = [n for n, _ in forms]
    print()
    print("error = clock target handed to the OS clock - true service time at that moment, in seconds")
    row("", names + [f"htpdate({n})" for n in names])
    columns = [stats([r["error"] for r in results[n][0]]) for n in names] + \
              [stats(results[n][2]) for n in names]
    for key in ["n", "min", "median", "mean", "max", "p95", "p95abs", "maxabs"]:
        label = {"p95": "p95", "p95abs": "p95 of |error|", "maxabs": "max |error|", "n": "runs"}.get(key, key)
        row(label, ["-" if c is None else (f"{c[key]:d}" if key == "n" else f"{c[key]:+.3f}") for c in columns])
    row("failed runs", [str(len(results[n][1])) for n in names] + ["" for _ in names])
    row("runs with |error| >= 1 s", [str(sum(abs(r["error"]) >= 1 for r in results[n][0])) for n in names] +
        [str(sum(abs(v) >= 1 for v in results[n][2])) for n in names])
    print()
    print("where the error comes from (over the runs; s = time from the last tick to the confirm,")
    print("phase = where in the second the ticks fall; error + s is what remains once the")
    print("tick-grid sawtooth is taken out: the answer's own error plus the confirm's second)")
    row("", names)

    def spread(key, fn=lambda r, k: r[k]):
        cells_mean, cells_range = [], []
        for n in names:
            v = [fn(r, key) for r in results[n][0] if key in r]
            cells_mean.append(f"{statistics.fmean(v):+.3f}" if v else "-")
            cells_range.append(f"{min(v):+.2f}..{max(v):+.2f}" if v else "-")
        return cells_mean, cells_range

    for key, label, fn in [("since_tick", "s", None), ("since_tick", "error + s", lambda r, k: r["error"] + r[k]),
                           ("phase", "tick phase", None), ("signal_to_call", "signal -> target taken", None)]:
        m, r = spread(key, fn) if fn else spread(key)
        row(label + " mean", m)
        row(label + " range", r)
    bad = any(results[n][1] for n in names)
    return 1 if bad else 0


def linear_fit(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return (sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx) if sxx else 0.0


def drift(args):
    root = tempfile.mkdtemp(prefix="timesync-drift-")
    try:
        server = Server(args.server, shlex.split(args.server_args), root)
        sample = subprocess.run(["curl", "-s", server.url + "do.asp"], capture_output=True).stdout
        print(f"timesync-server {args.server_args or '(defaults)'}; answer {sample!r}", flush=True)
        proc = start_program(args.recording, server.url, root)
        ticks_path = os.path.join(root, "ticks.txt")
        try:
            if not wait_fetched(ticks_path, proc):
                sys.exit("no service time shown within 15 s")
            begin = time.monotonic()
            loads = []
            while time.monotonic() - begin < args.seconds:
                if proc.poll() is not None:
                    sys.exit("the program ended early")
                time.sleep(1)
                loads.append(float(open("/proc/loadavg").read().split()[0]))
        finally:
            stop_program(proc)
            server.stop()
        all_ticks = read_ticks(ticks_path)
        ticks = [t for t in all_ticks if t[2] is not None]
        if len(ticks) < 2:
            sys.exit("too few ticks")
        # deviation = shown service time - true time when it was shown (whole seconds
        # shown, so it is a sawtooth within one second; what matters is that it does
        # not move over time).
        dev = [(t[2] - t[1]) * 1000 for t in ticks]
        elapsed = ticks[-1][0] - ticks[0][0]
        hours = [(t[0] - ticks[0][0]) / 3600 for t in ticks]
        slope = linear_fit(hours, dev)
        # tick lateness against the grid: steady time of each tick modulo 1 s,
        # relative to the first one.
        late = [((t[0] - ticks[0][0]) - round(t[0] - ticks[0][0])) * 1000 for t in ticks]
        steps = [round(b[2] - a[2]) for a, b in zip(ticks, ticks[1:])]
        # Grid points that passed without a tick: a tick handled more than a whole
        # period late lets the one due meanwhile go (at most one is ever pending).
        gaps = [(b[1], b[0] - a[0]) for a, b in zip(ticks, ticks[1:]) if round(b[0] - a[0]) > 1]
        lost = sum(round(iv) - 1 for _, iv in gaps)
        intervals = [b[0] - a[0] for a, b in zip(ticks, ticks[1:])]
        first_min = [d for t, d in zip(ticks, dev) if t[0] - ticks[0][0] < 60]
        last_min = [d for t, d in zip(ticks, dev) if ticks[-1][0] - t[0] < 60]
        print(f"ran {elapsed:.1f} s (steady clock) with the service time shown; ticks handled: "
              f"{len(ticks) - 1} after the first one ({len(all_ticks)} ticks in all, "
              f"{len(all_ticks) - len(ticks)} before the answer arrived)")
        print(f"shown service time advanced {ticks[-1][2] - ticks[0][2]:.0f} s over {elapsed:.3f} s elapsed; "
              f"steps between ticks: {sorted(set(steps))}")
        print("deviation = shown service time - true time at the tick, ms:")
        print(f"  start (first tick) {dev[0]:+.1f}   end (last tick) {dev[-1]:+.1f}")
        print(f"  first minute mean {statistics.fmean(first_min):+.1f}   last minute mean "
              f"{statistics.fmean(last_min):+.1f}")
        print(f"  min {min(dev):+.1f}   max {max(dev):+.1f}   linear fit slope {slope:+.2f} ms/hour")
        print(f"tick lateness against the 1 s grid of the first tick, ms: min {min(late):+.2f} "
              f"max {max(late):+.2f} mean {statistics.fmean(late):+.2f}")
        print(f"intervals between ticks, ms: min {min(intervals) * 1000:.1f} max {max(intervals) * 1000:.1f}; "
              f"grid points without a tick: {lost}")
        for at, iv in gaps:
            print(f"  {iv * 1000:.0f} ms between two ticks, ending {datetime.fromtimestamp(at).strftime('%H:%M:%S')}")
        print(f"load average (1 min) while it ran: max {max(loads):.2f}, mean {statistics.fmean(loads):.2f}")
        # Lost ticks aside, the deviation must stay where it started.
        kept = [d + 1000 * sum(round(iv) - 1 for at, iv in gaps if at <= t[1]) for t, d in zip(ticks, dev)]
        if lost:
            print(f"deviation with the lost ticks added back, ms: start {kept[0]:+.1f} end {kept[-1]:+.1f} "
                  f"slope {linear_fit(hours, kept):+.2f} ms/hour")
        ok = steps and all(s == 1 for s in steps) and abs(dev[-1] - dev[0]) < 50 and \
            len(ticks) - 1 == round(elapsed)
        print("no growth: " + ("yes" if ok else "NO"))
        return 0 if ok else 1
    finally:
        if args.keep:
            print("files kept in", root)
        else:
            shutil.rmtree(root, ignore_errors=True)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WITHOUT_CLOCK_CAPABILITY = os.path.join(ROOT, "tests", "osclock", "without-clock-capability")
CAP_SYS_TIME = 25
# 确定's centre in the window's client area (ui/windowtable.h: BtnOk at 333, 273, 75 x 25).
BTN_OK_CENTRE = (370, 285)


def holds_clock_capability(pid):
    """True unless CAP_SYS_TIME is out of the process's effective, permitted and bounding sets."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caps = {k: int(v, 16) for k, v in (line.split(":\t") for line in f if line.startswith("Cap"))}
    except (OSError, ValueError):
        return True
    return any(caps.get(k, 1 << CAP_SYS_TIME) >> CAP_SYS_TIME & 1 for k in ("CapEff", "CapPrm", "CapBnd"))


class PrivateBus:
    """A dbus-daemon of our own in a folder, with the stand-in timedated on it."""

    def __init__(self, folder, fake, delay_ms):
        os.makedirs(folder)
        conf = os.path.join(folder, "bus.conf")
        with open(conf, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={folder}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        self.daemon = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile",
                                        "--print-address=1"], stdout=subprocess.PIPE, text=True,
                                       stderr=open(os.path.join(folder, "daemon.log"), "w"))
        self.address = self.daemon.stdout.readline().strip()
        self.fake = subprocess.Popen([WITHOUT_CLOCK_CAPABILITY, fake, self.address, "accept", str(delay_ms)],
                                     stdout=subprocess.PIPE, text=True)
        if not self.address or self.fake.stdout.readline().strip() != "ready":
            self.stop()
            sys.exit("the private bus or the stand-in timedated did not start")

    def take_call(self, timeout):
        """The stand-in's line for the next SetTime, or None."""
        out = {}
        t = threading.Thread(target=lambda: out.setdefault("line", self.fake.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        line = out.get("line") or ""
        parts = line.split()
        if len(parts) != 8 or parts[0] != "SetTime":
            return None
        return {"usec": int(parts[1]), "relative": int(parts[2]), "received": int(parts[5]),
                "applied": None if parts[6] == "-" else int(parts[6]),
                "applied_at": None if parts[7] == "-" else int(parts[7])}

    def stop(self):
        for p in (self.fake, self.daemon):
            if p.poll() is None:
                p.terminate()
                p.wait()


def window_of(pid, env, limit=15.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "."], env=env,
                           capture_output=True, text=True)
        ids = r.stdout.split()
        if r.returncode == 0 and ids:
            return ids[0]
        time.sleep(0.05)
    return None


def permission_run(args, wdir, delay_ms, env, rng):
    bus = PrivateBus(os.path.join(wdir, "bus"), args.fake_timedated, delay_ms)
    run = os.path.join(wdir, "run")  # the program writes temp.txt here
    os.makedirs(run)
    proc = subprocess.Popen([WITHOUT_CLOCK_CAPABILITY, args.program], cwd=run,
                            env=dict(env, DBUS_SYSTEM_BUS_ADDRESS=bus.address),
                            stdout=open(os.path.join(wdir, "program.log"), "w"), stderr=subprocess.STDOUT)
    try:
        window = window_of(proc.pid, env)
        if window is None:
            return {"failure": "no window within 15 s"}
        # The launcher execs the program: this pid is the program itself.
        if os.path.realpath(f"/proc/{proc.pid}/exe") != os.path.realpath(args.program):
            return {"failure": "the launcher did not exec the program"}
        if holds_clock_capability(proc.pid):
            sys.exit(f"the program holds CAP_SYS_TIME: not clicking ({proc.pid})")
        # The answer arrives within tens of ms, the first tick shows it one second
        # after start; then a random wait, as a user's.
        time.sleep(1.5 + rng.uniform(0.5, 3.0))
        clicked = time.time()
        subprocess.run(["xdotool", "mousemove", "--window", window, *map(str, BTN_OK_CENTRE), "click", "1"],
                       env=env, check=True)
        call = bus.take_call(delay_ms / 1000 + 10)
        if call is not None and call["relative"] and call["usec"] == 0:  # timedated: nothing to do
            call["applied"] = call["applied_at"] = call["received"]
        if call is None or call["applied"] is None:
            return {"failure": f"no clock applied by the stand-in timedated ({call})"}
        return {"error": (call["applied"] - call["applied_at"]) / 1e6,
                # The same target sent as an instant (received + step), which timedated sets as sent:
                "error_as_instant": (call["received"] + call["usec"] - call["applied_at"]) / 1e6
                if call["relative"] else (call["applied"] - call["applied_at"]) / 1e6,
                "wait": (call["applied_at"] - call["received"]) / 1e6,
                "click_to_call": call["received"] / 1e6 - clicked,
                "relative": call["relative"]}
    finally:
        stop_program(proc)
        bus.stop()


def permission(args):
    delays = [int(d) for d in args.delays.split(",")]
    rng = random.Random(args.seed)
    root = tempfile.mkdtemp(prefix="timesync-permission-")
    display_file = os.path.join(root, "display")
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "xvfb.log"), "w"))
    os.close(wfd)
    display = os.read(rfd, 64).decode().strip()
    os.close(rfd)
    if not display:
        sys.exit("Xvfb did not start")
    env = dict(os.environ, DISPLAY=":" + display, QT_QPA_PLATFORM="xcb", LANG="zh_CN.UTF-8")
    for k in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "TIMESYNC_SERVICE_URL"):
        env.pop(k, None)
    server = Server(args.server, [], root, listen=args.listen)
    results = {d: [] for d in delays}
    failures = {d: [] for d in delays}
    try:
        sample = subprocess.run(["curl", "-s", server.url + "do.asp"], capture_output=True).stdout
        print(f"timesync-server --zone local --trust-local-clock on {args.listen}; answer {sample!r}", flush=True)
        for i in range(args.runs):
            for d in delays:  # alternate, so that both meet the same machine
                r = permission_run(args, os.path.join(root, f"d{d}-run{i:03d}"), d, env, rng)
                (failures[d] if "failure" in r else results[d]).append(r)
                print(f"  delay {d} ms run {i + 1}: " +
                      (r["failure"] if "failure" in r else
                       f"error {r['error']:+.3f} s, polkit wait {r['wait']:.3f} s, relative {r['relative']}"),
                      file=sys.stderr, flush=True)
    finally:
        server.stop()
        xvfb.terminate()
        xvfb.wait()
        if args.keep:
            print("runs kept in", root)
        else:
            shutil.rmtree(root, ignore_errors=True)

    def row(label, cells):
        print(f"{label:<30}" + "".join(f"{c:>16}" for c in cells))

    print()
    print("error = clock the stand-in timedated applies - true time when it applies it, in seconds")
    row("", [f"delay {d} ms" for d in delays])
    cols = [stats([r["error"] for r in results[d]]) for d in delays]
    for key in ["n", "min", "median", "mean", "max", "p95abs", "maxabs"]:
        label = {"p95abs": "p95 of |error|", "maxabs": "max |error|", "n": "runs"}.get(key, key)
        row(label, ["-" if c is None else (f"{c[key]:d}" if key == "n" else f"{c[key]:+.3f}") for c in cols])
    row("runs with |error| > 0.6 s", [str(sum(abs(r["error"]) > 0.6 for r in results[d])) for d in delays])
    row("failed runs", [str(len(failures[d])) for d in delays])
    row("had it been sent as an instant", [""] * len(delays))
    for key in ["min", "mean", "max"]:
        row("  " + key, [f"{c[key]:+.3f}" if c else "-"
                         for c in (stats([r["error_as_instant"] for r in results[d]]) for d in delays)])
    for key, label in [("wait", "polkit wait (received->apply)"), ("click_to_call", "click -> SetTime received")]:
        row(label, [f"{min(v):.3f}..{max(v):.3f}" if v else "-"
                    for v in ([r[key] for r in results[d]] for d in delays)])
    row("errors", [""] * len(delays))
    for i in range(max(len(results[d]) for d in delays)):
        row("", [f"{results[d][i]['error']:+.3f}" if i < len(results[d]) else "" for d in delays])
    for d in delays:
        for f in failures[d]:
            print(f"  FAILED run (delay {d} ms): {f['failure']}")
    return 1 if any(failures.values()) else 0



def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    a = sub.add_parser("accuracy")
    a.add_argument("--runs", type=int, default=100)
    a.add_argument("--parallel", type=int, default=8)
    a.add_argument("--form", action="append", help="NAME=SERVER ARGS (repeatable); "
                   "default: plain=--plain and best= (the server's defaults)")
    a.add_argument("--seed", type=int, default=None)
    d = sub.add_parser("drift")
    d.add_argument("--seconds", type=float, default=600)
    d.add_argument("--server-args", default="")
    for q in (a, d):
        q.add_argument("--recording", required=True)
    pm = sub.add_parser("permission")
    pm.add_argument("--program", required=True, help="the real timesync")
    pm.add_argument("--fake-timedated", required=True)
    pm.add_argument("--runs", type=int, default=10)
    pm.add_argument("--delays", default="0,3000", help="polkit's delays to compare, ms")
    pm.add_argument("--listen", default="127.0.0.1:8086", help="the program's built-in service address")
    pm.add_argument("--seed", type=int, default=None)
    for q in (a, d, pm):
        q.add_argument("--server", required=True)
        q.add_argument("--keep", action="store_true", help="keep the run folders")
    args = p.parse_args()
    args.server = os.path.abspath(args.server)
    if args.mode == "permission":
        args.program = os.path.abspath(args.program)
        args.fake_timedated = os.path.abspath(args.fake_timedated)
        return permission(args)
    args.recording = os.path.abspath(args.recording)
    return accuracy(args) if args.mode == "accuracy" else drift(args)


if __name__ == "__main__":
    sys.exit(main())
