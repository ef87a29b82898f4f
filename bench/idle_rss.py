#!/usr/bin/env python3
"""Resident memory a server holds per idle keep-alive connection.

  idle_rss.py --port P --pids "PID..." [--connections 10000] [--tls]

Opens that many connections to 127.0.0.1:P, makes one GET /do.asp on each
(over TLS with --tls) and leaves them open; then prints the resident memory of
the given processes together (a server's master and workers) at the start,
per connection while they are open, and above the start after they closed.
One line: start_kib per_conn_kib after_close_kib.
"""
import argparse
import resource
import socket
import ssl
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pids", required=True)
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    pids = [int(p) for p in args.pids.split()]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.connections + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.connections + 100), hard))
    context = None
    if args.tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    time.sleep(1)
    start = rss_kib(pids)
    conns = []
    for i in range(args.connections):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=20)
        if context:
            s = context.wrap_socket(s)
        s.sendall(b"GET /do.asp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit(f"connection {i} closed before its answer")
            reply += chunk
        if not reply.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"connection {i}: {reply[:40]!r}")
        conns.append(s)
    time.sleep(1)
    held = rss_kib(pids)
    for s in conns:
        s.close()
    time.sleep(4)  # timesync-server hands freed memory back at most every 2 s
    after = rss_kib(pids)
    print(start, f"{(held - start) / args.connections:.1f}", after - start)


if __name__ == "__main__":
    main()
