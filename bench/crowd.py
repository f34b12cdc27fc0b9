#!/usr/bin/env python3
"""Peers without the token against `qelvo serve`, for one or two programs side
by side (the second, say, an earlier build, as the reference):

  heads   four connections each send 50 MB of header lines; the figure is the
          server's peak resident set over its resident set before (MB).
  crowd   1,100 connections send a request line and then a header line every
          two seconds, with the server limited to 1,024 open files; `ping`
          with the token on a new connection every half second, each given
          10 s: answered/asked and the slowest answer; and `ping` every 50 ms
          on one kept-alive connection: answered/asked.

usage: bench/crowd.py QELVO [REFERENCE_QELVO]
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import http.client

TOKEN = "bench-crowd"
# Every server's data folder lies in one folder, removed when the run ends.
WORK = None


def start(binary, files=None):
    data = tempfile.mkdtemp(prefix="data.", dir=WORK)

    def limit():
        if files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

    proc = subprocess.Popen([binary, "serve", "--port", "0", "--token", TOKEN,
                             "--data-dir", data], stdout=subprocess.PIPE,
                            preexec_fn=limit)
    line = proc.stdout.readline().decode()
    port = int(line.split("127.0.0.1:")[1].split("/")[0])
    return proc, port


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def ping(port, timeout=10.0):
    began = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("POST", "/ipc/ping", body="{}",
                  headers={"Authorization": "Bearer " + TOKEN})
        r = c.getresponse()
        ok = r.status == 200 and r.read() == b'"pong"'
        c.close()
    except OSError:
        ok = False
    return ok, time.monotonic() - began


def heads(binary):
    proc, port = start(binary)
    time.sleep(0.5)
    before = rss_mb(proc.pid)
    peak = before
    lines = b"".join(b"X-Field-%d: %s\r\n" % (i, b"v" * 50) for i in range(1024))
    done = []

    def flood():
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(20)
        sent = 0
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            while sent < 50 << 20:
                s.sendall(lines)
                sent += len(lines)
        except OSError:
            pass
        done.append(sent)
        s.close()

    threads = [threading.Thread(target=flood) for _ in range(4)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_mb(proc.pid))
        time.sleep(0.02)
    peak = max(peak, rss_mb(proc.pid))
    answered, _ = ping(port)
    proc.kill()
    proc.wait()
    return (f"rss {before:.0f} -> peak {peak:.0f} MB (+{peak - before:.0f}); "
            f"sent per peer {min(done) / 1e6:.1f}-{max(done) / 1e6:.1f} MB; "
            f"ping after: {'yes' if answered else 'no'}")


def crowd(binary, count=1100, seconds=12):
    proc, port = start(binary, files=1024)
    request = b"POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.sendall(request)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            pass
    stop = time.monotonic() + seconds
    kept = {"asked": 0, "answered": 0}

    def keep_pinging():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        while time.monotonic() < stop:
            kept["asked"] += 1
            try:
                c.request("POST", "/ipc/ping", body="{}",
                          headers={"Authorization": "Bearer " + TOKEN})
                r = c.getresponse()
                kept["answered"] += r.status == 200 and r.read() == b'"pong"'
            except OSError:
                c.close()
            time.sleep(0.05)
        c.close()

    keeper = threading.Thread(target=keep_pinging)
    keeper.start()
    results = []
    next_drip = 0.0
    n = 0
    while time.monotonic() < stop:
        if time.monotonic() >= next_drip:
            next_drip = time.monotonic() + 2
            for s in socks:
                try:
                    s.send(b"X-Drip-%d: 1\r\n" % n)
                except OSError:
                    pass
            n += 1
        results.append(ping(port))
        time.sleep(0.5)
    keeper.join()
    for s in socks:
        s.close()
    proc.kill()
    proc.wait()
    answered = [t for ok, t in results if ok]
    slowest = f"{max(answered) * 1000:.0f} ms" if answered else "-"
    return (f"{len(socks)} connected; ping answered {len(answered)}/{len(results)}, "
            f"slowest answer {slowest}; kept-alive ping answered "
            f"{kept['answered']}/{kept['asked']}")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    global WORK
    with tempfile.TemporaryDirectory(prefix="qelvo-bench-crowd.") as WORK:
        for binary in sys.argv[1:]:
            print(binary)
            print("  heads:", heads(binary), flush=True)
            print("  crowd:", crowd(binary), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
