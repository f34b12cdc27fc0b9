#!/usr/bin/env python3
"""Bodies cut into small chunks against `qelvo serve`, for one or two programs
side by side (the second, say, an earlier build, as the reference): the
server's CPU time (user + system, from /proc/<pid>/stat) and the wall time
from the first byte of the request to the whole answer, for

  key       `ping` with one JSON key of 128 KiB and of 512 KiB, in the chunked
            coding with chunks of 1 and of 64 bytes (each chunk reaches the
            reader on its own however the socket delivers them);
  number    `upload_shot_image` with one number of 128 KiB digits in the byte
            array, in 1-byte chunks (refused as no byte, once it is read);
  form      `ping` as a form whose first part header line is 40,000 bytes
            long, in 1-byte chunks; and as a form whose boundary is 4,000
            dashes after a preamble of 64 MiB of dashes (every byte could
            begin the first boundary), sent whole;
  whole     the 512 KiB key sent with a Content-Length, the reference for
            what reading it costs at all.

Reading should cost about the same however the body is cut: compare each row
with `whole`, and each program with the other.

usage: bench/reading.py QELVO [REFERENCE_QELVO] [RUNS]
"""
import os
import socket
import sys
import tempfile
import time

from served import cpu_seconds, start

TOKEN = "bench-reading"
KIB = 1024


def chunked(body, size):
    out = bytearray()
    for at in range(0, len(body), size):
        part = body[at:at + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


def request(port, command, body, chunk=None, content_type="application/json"):
    framing = (b"Transfer-Encoding: chunked\r\n" if chunk
               else b"Content-Length: %d\r\n" % len(body))
    head = (b"POST /ipc/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Authorization: Bearer %s\r\nContent-Type: %s\r\nConnection: close\r\n"
            % (command.encode(), port, TOKEN.encode(), content_type.encode()))
    return head + framing + b"\r\n" + (chunked(body, chunk) if chunk else body)


def exchange(port, data):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(900)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        block = s.recv(65536)
        if not block:
            break
        got += block
    s.close()
    return got.split(b"\r\n", 1)[0].decode(errors="replace")


def cases(port):
    key = lambda n: b'{"' + b"k" * n + b'":1}'
    number = b'{"shotId":"s","filename":"a.png","bytes":[1' + b"0" * (128 * KIB) + b"]}"
    boundary = "b"
    form = (b"--b\r\nContent-Disposition: form-data; name=\"" + b"n" * 40000 +
            b"\"\r\n\r\nx\r\n--b\r\nContent-Disposition: form-data; name=\"args\"\r\n\r\n"
            b"{}\r\n--b--\r\n")
    form_type = "multipart/form-data; boundary=" + boundary
    dashes = "-" * 4000
    dashed = (b"-" * (64 << 20) + b"x\r\n--" + dashes.encode() +
              b"\r\nContent-Disposition: form-data; name=\"args\"\r\n\r\n{}\r\n--" +
              dashes.encode() + b"--\r\n")
    return [
        ("key 128 KiB, 1-byte chunks", request(port, "ping", key(128 * KIB), 1)),
        ("key 128 KiB, 64-byte chunks", request(port, "ping", key(128 * KIB), 64)),
        ("key 512 KiB, 1-byte chunks", request(port, "ping", key(512 * KIB), 1)),
        ("key 512 KiB, 64-byte chunks", request(port, "ping", key(512 * KIB), 64)),
        ("number 128 KiB, 1-byte chunks",
         request(port, "upload_shot_image", number, 1)),
        ("form header line 40,000 B, 1-byte chunks",
         request(port, "ping", form, 1, form_type)),
        ("form preamble 64 MiB of dashes, whole",
         request(port, "ping", dashed, None, "multipart/form-data; boundary=" + dashes)),
        ("whole: key 512 KiB, one length", request(port, "ping", key(512 * KIB))),
    ]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    programs = [("this", sys.argv[1])]
    if len(sys.argv) > 2:
        programs.append(("reference", sys.argv[2]))
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    print(f"machine: {os.cpu_count()} cores, load average "
          f"{' '.join(open('/proc/loadavg').read().split()[:3])}")
    with tempfile.TemporaryDirectory(prefix="qelvo-bench-reading.") as work:
        servers = {name: start(binary, work, TOKEN) for name, binary in programs}
        try:
            rows = {}
            requests = {name: cases(port) for name, (_, port) in servers.items()}
            # Taking turns case by case, so that both see the same machine.
            for run in range(runs):
                for index in range(len(requests["this"])):
                    for name, (proc, port) in servers.items():
                        label, data = requests[name][index]
                        before = cpu_seconds(proc.pid)
                        began = time.monotonic()
                        status = exchange(port, data)
                        wall = time.monotonic() - began
                        cpu = cpu_seconds(proc.pid) - before
                        rows.setdefault((label, name), []).append((cpu, wall, status))
            print(f"{'case':44} {'program':10} {'CPU s':>8} {'wall s':>8}  answer"
                  + ("  (median of %d)" % runs if runs > 1 else ""))
            for (label, name), got in rows.items():
                got.sort()
                cpu, wall, status = got[len(got) // 2]
                print(f"{label:44} {name:10} {cpu:8.2f} {wall:8.2f}  {status}")
        finally:
            for proc, _ in servers.values():
                proc.terminate()
                proc.wait()


if __name__ == "__main__":
    main()
