#!/usr/bin/env python3
"""Large command calls sent together to `qelvo serve`, for one or two programs
side by side (the second, say, an earlier build, as the reference). Each case
starts a fresh server, sends its calls at once on connections of their own,
and gives the server's peak resident set over its resident set when idle
(VmHWM against VmRSS, MB), the answers by status, the time until the last
answer, and for create_project the projects made against the 200 answers.

  ping      `{"pad":"eee…"}`: one JSON string of the given size
  number    `{"pad":0.111…}`: one JSON number of that many digits
  create    create_project with a script of that size (its reply echoes it)

The single calls give what one call costs as a multiple of its text (the
factor the bridge's memory budget is sized from); the crowds, whether the
budget holds: the README promises 256 MB over idle at most.

usage: bench/body_memory.py [--quick] QELVO [REFERENCE_QELVO]
       (--quick: the single calls only)
"""
import json
import select
import socket
import sys
import tempfile
import threading
import time

import served
from served import status_kb

TOKEN = "bench-body-memory"
MIB = 1 << 20
WORK = None

SINGLES = [("ping", 1, 15 * MIB), ("number", 1, 15_000_000), ("create", 1, 15 * MIB),
           ("ping", 1, 16 * MIB - 64), ("create", 1, 16 * MIB - 64)]
CROWDS = [("ping", 8, 15 * MIB), ("ping", 32, 15 * MIB), ("ping", 64, 15 * MIB),
          ("create", 16, 15 * MIB), ("number", 16, 15_000_000)]


def start(binary):
    return served.start(binary, WORK, TOKEN)


def body(kind, size, index):
    if kind == "ping":
        head = b'{"pad":"'
        return head, b"e", size - len(head) - 2, b'"}'
    if kind == "number":
        head = b'{"pad":0.'
        return head, b"1", size - 2, b"}"
    head = b'{"body":{"name":"bench-%d","script":"' % index
    return head, b"s", size - len(head) - 3, b'"}}'


def call(port, kind, size, index, answers):
    """Sends one call, watching for its answer while it sends (a refused body
    is not read further), and notes the answer's status."""
    head, fill, count, tail = body(kind, size, index)
    target = "/ipc/ping" if kind != "create" else "/ipc/create_project"
    length = len(head) + count + len(tail)
    request = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Authorization: Bearer {TOKEN}\r\nContent-Length: {length}\r\n\r\n"
               ).encode() + head
    block = fill * MIB
    got = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=300)
        pieces = [request]
        left = count
        while left > 0:
            pieces.append(block[:min(left, MIB)])
            left -= min(left, MIB)
        pieces.append(tail)
        for piece in pieces:
            view = memoryview(piece)
            while view:
                readable, writable, _ = select.select([s], [s], [], 300)
                if readable:
                    break
                view = view[s.send(view):]
            else:
                continue
            break
        s.settimeout(300)
        while b"\r\n\r\n" not in got or len(got) < answer_end(got):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            got += chunk
        s.close()
    except OSError:
        pass
    line = got.split(b"\r\n", 1)[0].decode(errors="replace")
    status = line.split(" ")[1] if line.startswith("HTTP/1.1 ") else "none"
    text = got.split(b"\r\n\r\n", 1)[1][:120].decode(errors="replace") if b"\r\n\r\n" in got else ""
    answers.append((status, text))


def answer_end(got):
    head, _, rest = got.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(head) + 4 + int(line.split(b":")[1])
    return len(got) + 1


def projects(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=300)
    s.sendall((f"POST /ipc/list_projects HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Authorization: Bearer {TOKEN}\r\nContent-Length: 2\r\n\r\n{{}}").encode())
    got = b""
    while b"\r\n\r\n" not in got or len(got) < answer_end(got):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    s.close()
    listed = json.loads(got.split(b"\r\n\r\n", 1)[1])
    return sum(1 for p in listed if p["name"].startswith("bench-"))


def run_case(binary, kind, n, size):
    proc, port = start(binary)
    time.sleep(0.5)
    idle = status_kb(proc.pid, "VmRSS")
    answers = []
    began = time.monotonic()
    threads = [threading.Thread(target=call, args=(port, kind, size, i, answers))
               for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    peak = status_kb(proc.pid, "VmHWM")
    made = projects(port) if kind == "create" and proc.poll() is None else None
    alive = proc.poll() is None
    proc.kill()
    proc.wait()
    counts = {}
    for status, _ in answers:
        counts[status] = counts.get(status, 0) + 1
    over = (peak - idle) / 1024
    text = f"+{over:.0f} MB ({over * MIB / 1e6 / (size / 1e6) / n:.1f}x of the text per call)"
    summary = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()))
    line = f"peak {text}; {summary}; {took:.1f} s"
    if made is not None:
        line += f"; projects made {made}"
    if not alive:
        line += "; THE SERVER DIED"
    return line


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    binaries = [a for a in args if a != "--quick"]
    if not binaries:
        print(__doc__)
        return 2
    global WORK
    cases = SINGLES + ([] if quick else CROWDS)
    with tempfile.TemporaryDirectory(prefix="qelvo-bench-body-memory.") as WORK:
        for kind, n, size in cases:
            print(f"{n} x {kind} of {size / MIB:.2f} MiB", flush=True)
            for binary in binaries:
                print(f"  {binary}: {run_case(binary, kind, n, size)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
