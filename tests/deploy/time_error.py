#!/usr/bin/env python3
"""Time error of the answers of a time service: asks URL for /do.asp over one
keep-alive connection, reads line 1 (the service must answer UTC with
milliseconds and no shift: --zone UTC --shift 0) and compares it with this
machine's clock at the middle of the round trip.

  time_error.py URL [--seconds S] [--interval S] [--max-error-ms MS]

Prints the sample count, failed requests and the error in ms (median, p95 of
its size, largest size), and the round trip; with --max-error-ms exits 1 when
any answer was off by more or any request failed."""
import argparse
import datetime
import http.client
import statistics
import sys
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--interval", type=float, default=0.1)
    parser.add_argument("--max-error-ms", type=float)
    args = parser.parse_args()
    url = urllib.parse.urlsplit(args.url)
    connection = None
    errors, rtts, failed = [], [], 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        try:
            if connection is None:
                connection = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
            t0 = time.time()
            connection.request("GET", url.path)
            response = connection.getresponse()
            body = response.read()
            t1 = time.time()
            if response.status != 200:
                raise ValueError(f"status {response.status}")
            line = body.split(b"\r\n")[0].split(b"\n")[0].decode("ascii")
            served = datetime.datetime.strptime(line, "%Y-%m-%d %H:%M:%S.%f")
            served = served.replace(tzinfo=datetime.timezone.utc).timestamp()
            errors.append((served - (t0 + t1) / 2) * 1000)
            rtts.append((t1 - t0) * 1000)
        except (OSError, http.client.HTTPException, ValueError) as e:
            failed += 1
            print(f"time_error: request failed: {e}", file=sys.stderr)
            connection = None
        time.sleep(args.interval)
    if not errors:
        print(f"samples 0 failed {failed}")
        return 1
    sizes = sorted(abs(e) for e in errors)
    p95 = sizes[min(len(sizes) - 1, int(len(sizes) * 0.95))]
    print(f"samples {len(errors)} failed {failed} error_ms median {statistics.median(errors):.2f} "
          f"p95_abs {p95:.2f} max_abs {sizes[-1]:.2f} rtt_ms median {statistics.median(rtts):.2f}")
    if args.max_error_ms is not None and (failed or sizes[-1] > args.max_error_ms):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
