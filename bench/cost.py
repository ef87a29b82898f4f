#!/usr/bin/env python3
"""Cost of the program: start-up (launch -> window shown, and -> service time
shown), peak resident memory, and idle CPU, side by side with a minimal Qt
program of our own that shows one empty window; and the Windows build under
Wine against a minimal Win32 window of our own. Prints figures; not a test.

Usage: bench/cost.py [--runs N] [--idle SECONDS] [--linux-build DIR] [--windows-build DIR]
Both programs run under one Xvfb on the real X11 platform (xcb); "shown" is the
moment the program's window is first mapped, seen from outside with xdotool,
the same way for every program measured.
"""
import argparse, os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_display():
    for n in range(120, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise SystemExit("no free X display")


def start_server(build):
    proc = subprocess.Popen([f"{build}/server/timesync-server", "--listen", "127.0.0.1:0", "--zone", "local", "--trust-local-clock"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", line).group(1))
    # Keep draining its request log.
    subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
    return proc, port


def window_visible(pid, env):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.returncode == 0 and r.stdout.strip() != b""


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def wakeups(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def launch(cmd, env, cwd, tick_file=None, timeout=30.0):
    """Starts cmd; returns (proc, seconds to window shown, seconds to service time shown)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown = fetched = None
    while time.monotonic() - t0 < timeout:
        now = time.monotonic() - t0
        if shown is None and window_visible(proc.pid, env):
            shown = now
        if tick_file and fetched is None and os.path.exists(tick_file):
            with open(tick_file, encoding="utf-8", errors="replace") as f:
                if any("年" in line.split(" ", 2)[2] for line in f if line.count(" ") >= 2):
                    fetched = now
        if shown is not None and (tick_file is None or fetched is not None):
            break
        time.sleep(0.002)
    return proc, shown, fetched


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def fmt(values, scale=1000.0, unit="ms"):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return f"median {statistics.median(values) * scale:7.1f} {unit} (min {min(values) * scale:.1f}, max {max(values) * scale:.1f}, n={len(values)})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--linux-build", default=f"{ROOT}/build/linux")
    ap.add_argument("--windows-build", default=f"{ROOT}/build/windows")
    args = ap.parse_args()
    lb, wb = args.linux_build, args.windows_build

    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    server, port = start_server(lb)
    work = tempfile.mkdtemp(prefix="timesync-cost-")
    env = dict(os.environ, DISPLAY=f":{display}", QT_QPA_PLATFORM="xcb", LANG="zh_CN.UTF-8",
               TIMESYNC_SERVICE_URL=f"http://127.0.0.1:{port}/do.asp",
               TIMESYNC_RECORD_FILE=f"{work}/record.txt")
    try:
        prog = f"{lb}/ui/qt/timesync-recording"
        mini = f"{lb}/bench/minimal_qt"
        res = {"prog": [], "mini": []}
        # One warm-up run of each (font and shader caches, the page cache), not counted.
        for cmd in ([prog], [mini]):
            p, _, _ = launch(cmd, dict(env, TIMESYNC_TICK_FILE=f"{work}/warm.txt"), work, f"{work}/warm.txt" if cmd == [prog] else None)
            stop(p)
        for i in range(args.runs):  # alternate, so that both see the same machine
            tick = f"{work}/ticks-{i}.txt"
            p, shown, fetched = launch([prog], dict(env, TIMESYNC_TICK_FILE=tick), work, tick)
            time.sleep(0.2)
            res["prog"].append((shown, fetched, vm_hwm_kib(p.pid)))
            stop(p)
            m, mshown, _ = launch([mini], env, work)
            time.sleep(0.2)
            res["mini"].append((mshown, None, vm_hwm_kib(m.pid)))
            stop(m)

        ps = [r[0] for r in res["prog"] if r[0] is not None]
        ms = [r[0] for r in res["mini"] if r[0] is not None]
        print(f"Linux, Qt on Xvfb, {args.runs} alternating runs each")
        print(f"  timesync  launch -> window shown:        {fmt(ps)}")
        print(f"  timesync  launch -> service time shown:  {fmt([r[1] for r in res['prog']])}")
        print(f"  minimal   launch -> window shown:        {fmt(ms)}")
        pm = statistics.median([r[2] for r in res["prog"]])
        mm = statistics.median([r[2] for r in res["mini"]])
        print(f"  peak RSS  timesync {pm / 1024:.1f} MiB, minimal {mm / 1024:.1f} MiB")
        print(f"  ratios    start-up {statistics.median(ps) / statistics.median(ms):.2f} x, "
              f"memory {pm / mm:.2f} x")

        # Idle: CPU time and wake-ups over args.idle seconds with the window open after the fetch.
        tick = f"{work}/ticks-idle.txt"
        p, _, fetched = launch([prog], dict(env, TIMESYNC_TICK_FILE=tick), work, tick)
        time.sleep(2.0)
        c0, w0, t0 = cpu_seconds(p.pid), wakeups(p.pid), time.monotonic()
        time.sleep(args.idle)
        c1, w1, t1 = cpu_seconds(p.pid), wakeups(p.pid), time.monotonic()
        stop(p)
        span = t1 - t0
        print(f"  idle      {span:.0f} s after the fetch: CPU {c1 - c0:.2f} s = {(c1 - c0) / span * 100:.3f} % of one core, "
              f"{(w1 - w0) / span:.2f} context switches/s (all threads)")

        exe = f"{wb}/ui/win32/TimeSync.exe"
        mwin = f"{wb}/bench/minimal_win32.exe"
        if os.path.exists(exe) and os.path.exists(mwin):
            print(f"\nWindows build: TimeSync.exe {os.path.getsize(exe) / 1024:.0f} KiB "
                  f"(statically linked), minimal_win32.exe {os.path.getsize(mwin) / 1024:.0f} KiB")
            prefix = f"{work}/wineprefix"
            shutil.copytree(f"{wb}/wineprefix", prefix, symlinks=True)
            wenv = dict(env, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree=d;mshtml=d")
            # One wineserver for all runs, started first, as on a desktop where Wine is already up.
            keep = subprocess.Popen(["wineserver", "-p", "-f"], env=wenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            subprocess.run(["wine", "cmd", "/c", "exit"], env=wenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tw, tm = [], []
            for i in range(max(3, args.runs // 2)):
                p, shown, _ = launch(["wine", exe], wenv, work, timeout=60)
                tw.append(shown)
                stop(p)
                subprocess.run(["pkill", "-f", "TimeSync.exe"], stdout=subprocess.DEVNULL)
                time.sleep(0.5)
                m, mshown, _ = launch(["wine", mwin], wenv, work, timeout=60)
                tm.append(mshown)
                stop(m)
                subprocess.run(["pkill", "-f", "minimal_win32.exe"], stdout=subprocess.DEVNULL)
                time.sleep(0.5)
            print(f"  TimeSync.exe  launch -> window shown: {fmt(tw)}")
            print(f"  minimal_win32 launch -> window shown: {fmt(tm)}")
            tw2, tm2 = [t for t in tw if t], [t for t in tm if t]
            if tw2 and tm2:
                print(f"  ratio start-up {statistics.median(tw2) / statistics.median(tm2):.2f} x")
            subprocess.run(["wineserver", "-k"], env=wenv)
            keep.wait(10)
    finally:
        stop(server)
        xvfb.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
