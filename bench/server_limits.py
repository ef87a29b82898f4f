#!/usr/bin/env python3
"""timesync-server under clients that hold connections without asking.

  server_limits.py idle --server P [--connections 10000] [--seconds 10]
      opens that many connections that send nothing, then reports the server's
      resident memory, its CPU use over the given time, and the latency of
      normal requests made meanwhile.
  server_limits.py tls-idle --server P [--connections 2000]
      over TLS: resident memory per connection that sent nothing, per
      connection idle after one request, and after they all closed.
  server_limits.py drip --server P [--clients 1000] [--interval 2]
      clients that send one header byte every interval: reports when each was
      closed (from its first byte) and the latency of normal requests meanwhile.
"""
import argparse
import os
import re
import resource
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import time


def start_server(binary, *args):
    log = tempfile.NamedTemporaryFile(prefix="timesync-server-", suffix=".log", delete=False)
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--trust-local-clock",
                             "--max-connections-per-address", "100000", *args],
                            stdout=log, stderr=subprocess.STDOUT)
    for _ in range(200):
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", open(log.name).read())
        if found:
            return proc, int(found.group(1)), log.name
        time.sleep(0.05)
    sys.exit("timesync-server did not start: " + open(log.name).read())


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def request_ms(port):
    """One GET /do.asp on a new connection; the milliseconds to the whole answer."""
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"unexpected answer {reply[:40]!r}")
    return (time.perf_counter() - started) * 1000


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def raise_descriptors(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n), hard))


def idle(args):
    raise_descriptors(args.connections + 200)
    proc, port, _ = start_server(args.server, "--idle-timeout", "600")
    try:
        base = rss_kib(proc.pid)
        conns = []
        started = time.time()
        for _ in range(args.connections):
            conns.append(socket.create_connection(("127.0.0.1", port)))
        print(f"{len(conns)} idle connections opened in {time.time() - started:.1f} s", flush=True)
        time.sleep(1)
        cpu0, t0 = cpu_seconds(proc.pid), time.time()
        latencies = []
        while time.time() - t0 < args.seconds:
            latencies.append(request_ms(port))
            time.sleep(0.1)
        cpu = (cpu_seconds(proc.pid) - cpu0) / (time.time() - t0) * 100
        # The requests themselves cost some CPU: measured apart, without them.
        cpu1, t1 = cpu_seconds(proc.pid), time.time()
        time.sleep(args.seconds)
        quiet_cpu = (cpu_seconds(proc.pid) - cpu1) / (time.time() - t1) * 100
        print(f"resident memory: {rss_kib(proc.pid) / 1024:.1f} MiB (at start {base / 1024:.1f} MiB)")
        print(f"CPU with only the idle connections: {quiet_cpu:.2f} % of a core over {args.seconds} s")
        print(f"CPU with 10 requests/s beside them: {cpu:.2f} % of a core")
        print(f"requests: {len(latencies)}, p50 {percentile(latencies, 50):.2f} ms, "
              f"p99 {percentile(latencies, 99):.2f} ms, max {max(latencies):.2f} ms")
        for c in conns:
            c.close()
    finally:
        proc.terminate()
        proc.wait()


def tls_idle(args):
    raise_descriptors(args.connections + 200)
    folder = tempfile.mkdtemp(prefix="timesync-tls-")
    cert, key = f"{folder}/cert.pem", f"{folder}/key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    proc, port, _ = start_server(args.server, "--idle-timeout", "600", "--tls-cert", cert, "--tls-key", key,
                                 "--max-tls-connections", str(args.connections + 10))
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        n = args.connections
        base = rss_kib(proc.pid)
        silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
        time.sleep(1)
        before_first_byte = rss_kib(proc.pid)
        for c in silent:
            c.close()
        time.sleep(1)
        conns = []
        for _ in range(n):
            s = context.wrap_socket(socket.create_connection(("127.0.0.1", port)))
            s.sendall(b"GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = b""
            while b"\r\n\r\n" not in reply:
                reply += s.recv(4096)
            conns.append(s)
        time.sleep(1)
        after_request = rss_kib(proc.pid)
        for c in conns:
            c.close()
        time.sleep(4)  # the server hands freed memory back every 2 s
        after_close = rss_kib(proc.pid)
        print(f"{n} TLS connections, resident memory at start {base / 1024:.1f} MiB")
        print(f"  before their first byte: {(before_first_byte - base) / n:.1f} KiB per connection")
        print(f"  idle after one request:  {(after_request - base) / n:.1f} KiB per connection")
        print(f"  after they closed:       {(after_close - base) / 1024:.1f} MiB above the start")
    finally:
        proc.terminate()
        proc.wait()
        subprocess.run(["rm", "-rf", folder])


def drip(args):
    raise_descriptors(args.clients + 200)
    proc, port, _ = start_server(args.server)
    try:
        request = b"GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"d" * 200 + b"\r\n\r\n"
        sel = selectors.DefaultSelector()
        clients = []
        for i in range(args.clients):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            clients.append({"sock": s, "first": None, "closed": None, "sent": 0})
            sel.register(s, selectors.EVENT_READ, i)
        print(f"{args.clients} dripping clients, one byte each every {args.interval} s", flush=True)
        latencies = []
        started = time.time()
        next_drip = started
        open_count = len(clients)
        while open_count and time.time() - started < 60:
            now = time.time()
            if now >= next_drip:
                for c in clients:
                    if c["closed"] is None:
                        try:
                            c["sock"].send(request[c["sent"] % len(request):][:1])
                            c["sent"] += 1
                            if c["first"] is None:
                                c["first"] = time.time()
                        except OSError:
                            pass
                next_drip += args.interval
            for key, _ in sel.select(timeout=0.01):
                c = clients[key.data]
                try:
                    data = c["sock"].recv(4096)
                except OSError:
                    data = b""
                if not data or data.startswith(b"HTTP/1.1 408"):
                    c["closed"] = time.time()
                    sel.unregister(c["sock"])
                    c["sock"].close()
                    open_count -= 1
            latencies.append(request_ms(port))
        closed = [c["closed"] - c["first"] for c in clients if c["closed"] and c["first"]]
        print(f"closed: {len(closed)} of {len(clients)}; from each one's first byte: "
              f"min {min(closed):.2f} s, max {max(closed):.2f} s")
        print(f"normal requests meanwhile: {len(latencies)}, p50 {percentile(latencies, 50):.2f} ms, "
              f"p99 {percentile(latencies, 99):.2f} ms, max {max(latencies):.2f} ms")
    finally:
        proc.terminate()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("idle")
    p.add_argument("--server", required=True)
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--seconds", type=int, default=10)
    p.set_defaults(run=idle)
    p = sub.add_parser("tls-idle")
    p.add_argument("--server", required=True)
    p.add_argument("--connections", type=int, default=2000)
    p.set_defaults(run=tls_idle)
    p = sub.add_parser("drip")
    p.add_argument("--server", required=True)
    p.add_argument("--clients", type=int, default=1000)
    p.add_argument("--interval", type=float, default=2)
    p.set_defaults(run=drip)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
