#!/usr/bin/env python3
"""`qelvo serve` as Python's http.client meets it: a request without a body
length, a chunked body, a refusal before a large body, a malformed length,
refused heads, assets, and a token holder's kept-alive connection among a
crowd of reconnecting peers without the token, with the server limited to
1,024 open files.

usage: bridge_edges_test.py QELVO [CASE...]
  CASE: a case's name, or `edges` (every case but the crowd) or `crowd`.
  Exit 0: every case passed; 1: a case failed; 77: none failed, but a case
  was skipped.
"""
import http.client
import json
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "edges-token"
AUTH = {"Authorization": "Bearer " + TOKEN}


class Serve:
    """`qelvo serve` on a private data folder; ended by its pid."""

    def __init__(self, binary, open_files=None, stack=None):
        self.data = tempfile.mkdtemp(prefix="qelvo-edges-")

        def limit():
            if open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
            if stack is not None:
                resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))

        self.binary = binary
        self.proc = subprocess.Popen(
            [binary, "serve", "--port", "0", "--token", TOKEN, "--data-dir", self.data],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=limit)
        line = self.proc.stdout.readline().decode()
        if "127.0.0.1:" not in line:
            self.close()
            raise RuntimeError("no READY line: %r" % line)
        self.port = int(line.split("127.0.0.1:")[1].split("/")[0])
        self.host = "127.0.0.1:%d" % self.port

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.data, ignore_errors=True)


def connection(serve, timeout=30.0):
    return http.client.HTTPConnection("127.0.0.1", serve.port, timeout=timeout)


def reply(c):
    r = c.getresponse()
    return r.status, r.read(), r


# Each case takes the server and returns a list of faults (empty: passed).

def post_without_length(serve):
    c = connection(serve)
    c.putrequest("POST", "/ipc/ping", skip_accept_encoding=True)
    c.putheader("Authorization", "Bearer " + TOKEN)
    c.endheaders()
    try:
        status, body, _ = reply(c)
    except OSError as e:
        return ["no answer: %r" % e]
    faults = []
    if (status, body) != (200, b'"pong"'):
        faults.append("answered %d %r" % (status, body))
    # The connection goes on.
    c.request("POST", "/ipc/ping", body="{}", headers=AUTH)
    if reply(c)[:2] != (200, b'"pong"'):
        faults.append("the next request on the connection failed")
    c.close()
    return faults


def chunked_then_more(serve):
    faults = []
    c = connection(serve)
    for i in range(3):
        try:
            c.request("POST", "/ipc/ping", body=iter([b"{", b"}"]), headers=AUTH,
                      encode_chunked=True)
            status, body, _ = reply(c)
            if (status, body) != (200, b'"pong"'):
                faults.append("chunked request %d: %d %r" % (i, status, body))
            c.request("POST", "/ipc/ping", body="{}", headers=AUTH)
            status, body, _ = reply(c)
            if (status, body) != (200, b'"pong"'):
                faults.append("request after chunked %d: %d %r" % (i, status, body))
        except OSError as e:
            faults.append("round %d: %r" % (i, e))
            c.close()
    c.close()
    return faults


def refusal_before_large_body(serve):
    body = b"[" + b"7," * (13 << 19) + b"7]"  # 13 MB
    cases = [
        ("wrong token", {"Authorization": "Bearer wrong"}, 401),
        ("foreign Origin", dict(AUTH, Origin="http://evil.example"), 403),
        ("foreign Host", dict(AUTH, Host="evil.example"), 403),
    ]
    faults = []
    for name, headers, want in cases:
        c = connection(serve)
        try:
            c.request("POST", "/ipc/ping", body=body, headers=headers)
            status, _, _ = reply(c)
            if status != want:
                faults.append("%s: %d" % (name, status))
        except OSError as e:
            faults.append("%s: %r" % (name, e))
        c.close()
    return faults


def malformed_length(serve):
    faults = []
    for value in ["-1", "abc", "1x", "+2", "0x10", " "]:
        c = connection(serve)
        c.putrequest("POST", "/ipc/ping", skip_accept_encoding=True)
        c.putheader("Authorization", "Bearer " + TOKEN)
        c.putheader("Content-Length", value)
        c.endheaders(b"{}")
        try:
            status, body, r = reply(c)
            text = json.loads(body)
            if status != 400 or "Content-Length" not in text or "malformed" not in text:
                faults.append("%r: %d %r" % (value, status, body))
            if r.getheader("Connection") != "close":
                faults.append("%r: the reply does not say the connection closes" % value)
        except (OSError, ValueError) as e:
            faults.append("%r: %r" % (value, e))
        c.close()
    return faults


def refused_heads(serve):
    line = "X-Pad: " + "p" * 9000
    cases = [
        ("a request line of 9 KB", "/ipc/ping?" + "q" * 9000, [], 414, "request line"),
        ("a header line of 9 KB", "/ipc/ping", [line], 431, "header line"),
        ("101 header lines", "/ipc/ping", ["X-F%d: 1" % i for i in range(101)], 431, "lines"),
        ("70 KB of header lines", "/ipc/ping", ["X-F%d: %s" % (i, "v" * 7000) for i in range(10)],
         431, "bytes"),
    ]
    faults = []
    for name, target, lines, want, word in cases:
        c = connection(serve)
        try:
            c.putrequest("POST", target, skip_accept_encoding=True, skip_host=True)
            c.putheader("Host", serve.host)
            c.putheader("Authorization", "Bearer " + TOKEN)
            for h in lines:
                k, v = h.split(": ", 1)
                c.putheader(k, v)
            c.putheader("Content-Length", "2")
            c.endheaders(b"{}")
            status, body, r = reply(c)
            text = json.loads(body) if body else None
            if status != want or not isinstance(text, str) or word not in text:
                faults.append("%s: %d %r" % (name, status, body[:100]))
            if r.getheader("Content-Type", "").split(";")[0] != "application/json":
                faults.append("%s: Content-Type %r" % (name, r.getheader("Content-Type")))
            # No reply may be framed, a refusal as much as a page.
            if (r.getheader("Content-Security-Policy") != "frame-ancestors 'none'"
                    or r.getheader("X-Frame-Options") != "DENY"):
                faults.append("%s: may be framed" % name)
        except (OSError, ValueError) as e:
            faults.append("%s: %r" % (name, e))
        c.close()
    return faults


def assets_without_ranges(serve):
    # A stored medium: the first frame of an upload.
    c = connection(serve)
    c.request("POST", "/ipc/create_project", body=json.dumps({"body": {"name": "edges"}}),
              headers=AUTH)
    status, body, _ = reply(c)
    if status != 200:
        return ["create_project: %d %r" % (status, body)]
    project = json.loads(body)["id"]
    c.request("POST", "/ipc/add_shot", body=json.dumps({"projectId": project, "body": {}}),
              headers=AUTH)
    shot = json.loads(reply(c)[1])["id"]
    png = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                        "1f15c4890000000d49444154789c6360000002000100e221bc330000000049454e44ae426082")
    c.request("POST", "/ipc/upload_shot_image",
              body=json.dumps({"shotId": shot, "filename": "a.png", "bytes": list(png)}),
              headers=AUTH)
    status, body, _ = reply(c)
    if status != 200:
        return ["upload_shot_image: %d %r" % (status, body)]
    key = json.loads(body)["storage_key"]
    faults = []
    for method in ["GET", "HEAD"]:
        for extra in [{}, {"Range": "bytes=0-9"}]:
            c.request(method, "/qelvo-asset/" + key, headers=dict(AUTH, **extra))
            status, got, r = reply(c)
            name = "%s %s" % (method, extra)
            if status != 200:
                faults.append("%s: %d" % (name, status))
            if r.getheader("Accept-Ranges") is not None:
                faults.append("%s: Accept-Ranges: %s" % (name, r.getheader("Accept-Ranges")))
            if method == "GET" and got != png:
                faults.append("%s: %d bytes" % (name, len(got)))
    c.close()
    return faults


def long_lines_under_any_stack_limit(serve):
    """The longest request path and Range header a head may hold, with and
    without the token, against a server started under an unlimited stack
    limit (where threads get a small stack unless the server sets one): the
    requests are answered and the server lives on."""
    own = Serve(serve.binary, stack=resource.RLIM_INFINITY)
    faults = []
    try:
        cases = [
            ("a command path of 8,000 bytes", "POST", "/ipc/" + "a" * 8000,
             dict(AUTH, **{"Content-Length": "2"}), 400),
            ("a Range of 8,100 bytes without the token", "GET", "/",
             {"Range": "bytes=" + "0-1," * 2025}, 401),
            ("a Range of 8,100 bytes with the token", "GET", "/qelvo-asset/none.png",
             dict(AUTH, **{"Range": "bytes=" + "0-1," * 2025}), 404),
        ]
        for name, method, target, headers, want in cases:
            c = connection(own)
            try:
                c.request(method, target, body=b"{}" if method == "POST" else None,
                          headers=headers)
                status = reply(c)[0]
                if status != want:
                    faults.append("%s: %d" % (name, status))
            except OSError as e:
                faults.append("%s: %r" % (name, e))
            c.close()
            if own.proc.poll() is not None:
                faults.append("%s: the server ended (%d)" % (name, own.proc.returncode))
                break
    finally:
        own.close()
    return faults


def crowd_keeps_the_token_holder(serve, peers=1100, seconds=12.0, longest=180.0):
    """The token holder pings every 50 ms on one kept-alive connection while
    `peers` connections without the token keep coming back: each connects,
    sends part of a head, a whole tokenless request or nothing, and connects
    again whenever the server closes it. The crowd presses for `seconds`, and
    on (up to `longest`) until the server has closed some of it and answered
    a few pings, which a busy machine only makes slower."""
    sel = selectors.DefaultSelector()
    target = ("127.0.0.1", serve.port)
    kinds = [
        b"",
        ("POST /ipc/ping HTTP/1.1\r\nHost: %s\r\n" % serve.host).encode(),
        ("POST /ipc/ping HTTP/1.1\r\nHost: %s\r\nContent-Length: 2\r\n\r\n{}" % serve.host).encode(),
        ("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % serve.host).encode(),
    ]
    counts = {"connects": 0, "closed": 0}

    def open_peer(i):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(target)
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        counts["connects"] += 1
        sel.register(s, selectors.EVENT_WRITE, i)

    stop = threading.Event()
    pings = {"asked": 0, "answered": 0, "lost": [], "idled": 0}

    def pinger():
        c = connection(serve)
        last = time.monotonic()
        while not stop.is_set():
            pings["asked"] += 1
            # Since the last request went out: the server's keep-alive clock
            # cannot have started before it, whenever this thread ran.
            now = time.monotonic()
            idle, last = now - last, now
            try:
                c.request("POST", "/ipc/ping", body="{}", headers=AUTH)
                status, body, _ = reply(c)
                if (status, body) == (200, b'"pong"'):
                    pings["answered"] += 1
                else:
                    pings["lost"].append("%d %r" % (status, body))
            except socket.timeout as e:
                # No answer at all is lost, however long the connection idled.
                pings["lost"].append("no answer within %.0f s: %r" % (c.timeout, e))
                c.close()
            except OSError as e:
                # A connection left idle past the server's keep-alive time
                # (5 s) is closed by right: on a machine so busy that this
                # thread waited that long before asking, that is no fault.
                if idle >= 4.5:
                    pings["idled"] += 1
                else:
                    pings["lost"].append(repr(e))
                c.close()  # reopened by the next request
            stop.wait(0.05)
        c.close()

    for i in range(peers):
        open_peer(i)
    thread = threading.Thread(target=pinger)
    thread.start()
    began = time.monotonic()

    def pressing():
        now = time.monotonic() - began
        if now < seconds:
            return True
        return now < longest and (counts["closed"] == 0 or pings["answered"] < 5)

    try:
        while pressing():
            for key, events in sel.select(timeout=0.1):
                s, i = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        sel.unregister(s)
                        s.close()
                        counts["closed"] += 1
                        open_peer(i)
                        continue
                    try:
                        s.send(kinds[i % len(kinds)])
                    except OSError:
                        pass
                    sel.modify(s, selectors.EVENT_READ, i)
                    continue
                try:
                    more = s.recv(65536)
                except OSError:
                    more = b""
                if not more:
                    sel.unregister(s)
                    s.close()
                    counts["closed"] += 1
                    open_peer(i)
    finally:
        stop.set()
        thread.join(timeout=60)
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
    faults = []
    # Slow answers are no fault on a busy machine; a lost one is.
    if pings["lost"]:
        faults.append("%d of %d pings lost, first: %s" % (len(pings["lost"]), pings["asked"],
                                                          pings["lost"][0]))
    if pings["answered"] < 5:
        faults.append("only %d pings answered" % pings["answered"])
    # The crowd really pressed on the limit: the server closed peers.
    if counts["closed"] == 0:
        faults.append("the server closed no peer of the crowd")
    print("  crowd: %d connects, %d closed by the server; pings %d/%d (%d after idling)"
          % (counts["connects"], counts["closed"], pings["answered"], pings["asked"],
             pings["idled"]))
    return faults


EDGES = [post_without_length, chunked_then_more, refusal_before_large_body, malformed_length,
         refused_heads, assets_without_ranges, long_lines_under_any_stack_limit]
CROWD = crowd_keeps_the_token_holder
# Names that stand for several cases.
GROUPS = {"edges": [case.__name__ for case in EDGES], "crowd": [CROWD.__name__]}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    only = set()
    for name in sys.argv[2:]:
        only.update(GROUPS.get(name, [name]))
    known = set(GROUPS["edges"] + GROUPS["crowd"])
    if only - known:
        print("unknown case: %s" % ", ".join(sorted(only - known)))
        return 2
    failed = passed = skipped = 0

    def run(case, serve):
        nonlocal failed, passed
        began = time.monotonic()
        try:
            faults = case(serve)
        except Exception as e:  # a case that breaks is a failed case
            faults = ["raised %r" % e]
        took = time.monotonic() - began
        if faults:
            failed += 1
            print("FAIL %s (%.1f s)" % (case.__name__, took))
            for f in faults:
                print("  " + f)
        else:
            passed += 1
            print("ok   %s (%.1f s)" % (case.__name__, took))
        sys.stdout.flush()

    edges = [case for case in EDGES if not only or case.__name__ in only]
    if edges:
        serve = Serve(binary)
        try:
            for case in edges:
                run(case, serve)
        finally:
            serve.close()

    if not only or CROWD.__name__ in only:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 1500:
            skipped += 1
            print("skip crowd_keeps_the_token_holder: needs 1,500 open files, the limit is %d"
                  % hard)
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            serve = Serve(binary, open_files=1024)
            try:
                run(CROWD, serve)
            finally:
                serve.close()
    print("%d passed, %d failed" % (passed, failed) + (", %d skipped" % skipped if skipped else ""))
    if failed:
        return 1
    # A case that did not run is never reported as passed.
    return 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
