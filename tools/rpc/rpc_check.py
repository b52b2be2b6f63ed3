#!/usr/bin/env python3
"""Checks the RPC test server over loopback with JSON, one message per line (standard library only).

usage: rpc_check.py <path of rpc_test_server> [memory]
With "memory", runs only the checks of the server's peak memory under input it cannot take whole.
Prints one line per failed check and exits 1 when any failed.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import zlib

SERVER = sys.argv[1]
failures = []


def check(cond, what, expected=None, got=None):
    if not cond:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")


class Server:
    def __init__(self, *args, asan_options=""):
        # Under the address sanitizer freed memory waits in a quarantine (256 MiB by default) that would
        # show as the server's own peak; a small one keeps the memory checks about the server's data.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
                               + asan_options)
        self.proc = subprocess.Popen([SERVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline().split()
        assert line[0] == "port", line
        self.port = int(line[1])

    def stop(self):
        try:
            _, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return err


class Client:
    def __init__(self, port, compress_level=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.deflate = zlib.compressobj(compress_level) if compress_level is not None else None
        self.inflate = zlib.decompressobj() if compress_level is not None else None

    def send_raw(self, data):
        if self.deflate:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
        self.sock.sendall(data)

    def send(self, msg):
        self.send_raw(json.dumps(msg, separators=(",", ":")).encode() + b"\n")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.buf += self.inflate.decompress(chunk) if self.inflate else chunk
        return True

    def line(self):
        while b"\n" not in self.buf:
            if not self._fill():
                return None
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def message(self):
        line = self.line()
        return None if line is None else json.loads(line)

    def to_end(self):
        """All bytes until the server closes; True when it closed in order."""
        try:
            while self._fill():
                pass
            return True
        except ConnectionResetError:
            return False

    def close(self):
        self.sock.close()


def call(c, id_, method, args):
    c.send({"type": 1, "id": id_, "method": method, "args": args})
    return c.message()


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))


def memory_checks(srv):
    """Input the server cannot take whole leaves its peak memory (VmHWM) within 100 MiB of where it was."""
    base = peak_kib(srv.proc.pid)
    limit_mib = 100

    def check_peak(what):
        grown = (peak_kib(srv.proc.pid) - base) // 1024
        check(grown < limit_mib, f"peak memory bounded: {what}", f"under {limit_mib} MiB growth", grown)

    # A deflated call whose argument would inflate to 2 GiB closes the connection after about 16 MiB.
    c = Client(srv.port, compress_level=1)
    c.send_raw(b'{"type":1,"id":1,"method":"echo","args":{"s":"')
    piece = c.deflate.compress(b"a" * (1 << 20)) + c.deflate.flush(zlib.Z_SYNC_FLUSH)
    sent = 0
    closed = False
    try:
        for _ in range(2048):
            c.sock.sendall(piece)
            sent += 1
    except (BrokenPipeError, ConnectionResetError):
        closed = True
    if not closed:
        closed = c.to_end() is not None and c.buf == b""
    check(closed, "oversized call closes the connection", "closed without a reply",
          (closed, sent, c.buf[:50]))
    check_peak("2 GiB argument")
    c.close()

    # 1 GiB of deflated blanks between two calls: both are answered.
    c = Client(srv.port, compress_level=1)
    c.send({"type": 1, "id": 1, "method": "echo", "args": {"before": True}})
    blanks = b" " * (1 << 20)
    for _ in range(1024):
        c.sock.sendall(c.deflate.compress(blanks) + c.deflate.flush(zlib.Z_SYNC_FLUSH))
    c.send({"type": 1, "id": 2, "method": "echo", "args": {"after": True}})
    replies = [c.message(), c.message()]
    check(replies == [{"type": 2, "id": 1, "code": 0, "data": {"before": True}},
                      {"type": 2, "id": 2, "code": 0, "data": {"after": True}}],
          "calls around 1 GiB of blanks are answered", "both replies", replies)
    check_peak("1 GiB of blanks")
    c.close()

    # Pipelined calls from a client that reads nothing until it has sent them all (or the server stops
    # taking them): the server stops reading instead of queueing replies without end. The calls carry
    # 1 KiB each, so that replies queued without bound would pass the limit (the sanitizer build answers
    # about a thousand calls a second, which keeps the count low).
    count = int(os.environ.get("RPC_CHECK_PIPELINED", "20000"))
    pad = "q" * 1024
    c = Client(srv.port)
    c.sock.settimeout(60)
    data = b"".join(json.dumps({"type": 1, "id": i, "method": "echo", "args": {"n": i, "pad": pad}},
                               separators=(",", ":")).encode() + b"\n" for i in range(count))
    progress = {"sent": 0}

    def sender():
        view = memoryview(data)
        while progress["sent"] < len(data):
            progress["sent"] += c.sock.send(view[progress["sent"]:progress["sent"] + 65536])

    t = threading.Thread(target=sender)
    t.start()
    last = -1
    while t.is_alive() and progress["sent"] != last:
        last = progress["sent"]
        time.sleep(0.5)
    stalled = t.is_alive()
    check(stalled, "the server stops reading while replies wait unread", "the sender blocked",
          (progress["sent"], len(data)))
    check_peak(f"{count} unread replies")
    received = bytearray(c.buf)
    lines = 0
    while lines < count:
        chunk = c.sock.recv(1 << 20)
        if not chunk:
            break
        lines += chunk.count(b"\n")
        received += chunk
    ids = [json.loads(line)["id"] for line in bytes(received).split(b"\n")[:count] if line]
    t.join()
    check(ids == list(range(count)), "pipelined replies in order", f"0..{count - 1}", (len(ids), ids[:3]))
    c.close()


def pipelined_checks(srv, count):
    """Many small calls from a client that reads nothing until it has sent them all: the server's peak
    memory (VmHWM) stays within 100 MiB of where it was, and every reply arrives in order."""
    base = peak_kib(srv.proc.pid)
    c = Client(srv.port)
    c.sock.settimeout(120)
    data = b"".join(json.dumps({"type": 1, "id": i, "method": "echo", "args": {"n": i}},
                               separators=(",", ":")).encode() + b"\n" for i in range(count))
    progress = {"sent": 0}

    def sender():
        view = memoryview(data)
        while progress["sent"] < len(data):
            progress["sent"] += c.sock.send(view[progress["sent"]:progress["sent"] + 65536])

    t = threading.Thread(target=sender)
    t.start()
    last = -1
    while t.is_alive() and progress["sent"] != last:
        last = progress["sent"]
        time.sleep(0.5)
    grown = (peak_kib(srv.proc.pid) - base) // 1024
    check(grown < 100, f"peak memory bounded: {count} small calls unread", "under 100 MiB growth", grown)
    received = bytearray(c.buf)
    lines = 0
    while lines < count:
        chunk = c.sock.recv(1 << 20)
        if not chunk:
            break
        lines += chunk.count(b"\n")
        received += chunk
    t.join()
    replies = [json.loads(line) for line in bytes(received).split(b"\n")[:count] if line]
    check([r["id"] for r in replies] == list(range(count)), "pipelined replies in order", f"0..{count - 1}",
          len(replies))
    check(all(r["data"] == {"n": r["id"]} for r in replies), "pipelined replies whole", "echoed args",
          next((r for r in replies if r["data"] != {"n": r["id"]}), None))
    grown = (peak_kib(srv.proc.pid) - base) // 1024
    check(grown < 100, f"peak memory bounded: {count} small calls read", "under 100 MiB growth", grown)
    c.close()


def main():
    srv = Server()
    try:
        c = Client(srv.port)
        line = (c.send({"type": 1, "id": 1, "method": "version", "args": {"protocolVersion": 1}}), c.line())[1]
        want = (b'{"type":2,"id":1,"code":0,"data":{"idString":"VLEngine-test/1.0","maxMessageSize":16777216,'
                b'"maxMessageType":4,"protocolVersion":1}}')
        check(line == want, "version reply line", want, line)
        r = call(c, 2, "version", {"protocolVersion": 1, "maxMessageType": 3, "maxMessageSize": 1000})
        check(r and r["data"]["maxMessageType"] == 3 and r["data"]["maxMessageSize"] == 1000,
              "lowered version", "3 and 1000", r)
        r = call(c, 3, "progress", {"n": 2})
        check(r == {"type": 2, "id": 3, "code": 0, "data": {"done": True}}, "no statuses under type 3", "reply", r)
        c.close()

        c = Client(srv.port)
        r = call(c, 1, "version", {})
        check(r == {"type": 2, "id": 1, "code": 5,
                    "error": "logic error; probably an invalid argument (was: must specify protocolVersion)"},
              "version without protocolVersion", "code 5", r)
        r = call(c, 2, "version", {"protocolVersion": 1, "maxMessageSize": 255})
        check(r and r.get("error") == "logic error; probably an invalid argument (was: minimum maxMessageSize is 256)",
              "maxMessageSize 255", "code 5", r)
        r = call(c, 3, "nosuch", {})
        check(r == {"type": 2, "id": 3, "code": 2, "error": "method 'nosuch' was not found"}, "nosuch", "code 2", r)
        r = call(c, 4, "echo", [1])
        check(r == {"type": 2, "id": 4, "code": 1, "error": "method or args is missing or have incorrect type"},
              "args array", "code 1", r)
        r = call(c, 5, 7, {})
        check(r and r.get("code") == 1 and r.get("id") == 5, "numeric method", "code 1", r)
        for id_ in (17, "abc", {"x": [1, 2]}):
            r = call(c, id_, "echo", {"a": 1})
            check(r == {"type": 2, "id": id_, "code": 0, "data": {"a": 1}}, "id echoed", id_, r)
        c.send_raw(b"{}\n")
        check(c.line() == b"", "ping after a reply", "lone line feed", None)
        r = call(c, 6, "progress", {"n": 2})
        r2, r3 = c.message(), c.message()
        check([r, r2] == [{"type": 4, "id": 6, "data": {"step": 0}}, {"type": 4, "id": 6, "data": {"step": 1}}]
              and r3 and r3["type"] == 2, "progress statuses", "two statuses then the reply", [r, r2, r3])
        for n, fail in ((100000, 50000),):
            # Replies queued ahead of the failing one go out whole before the connection closes.
            ahead = [{"type": 1, "id": 100 + i, "method": "echo", "args": {"i": i}} for i in range(3)]
            stream = {"type": 1, "id": 7, "method": "stream", "args": {"n": n, "fail_after": fail}}
            c.send_raw(b"".join(json.dumps(m, separators=(",", ":")).encode() + b"\n" for m in ahead + [stream]))
            c.to_end()
            lines = c.buf.decode(errors="replace").split("\n")
            got_ahead = [json.loads(line) for line in lines[:3]] if len(lines) == 4 else lines[:3]
            check(got_ahead == [{"type": 2, "id": 100 + i, "code": 0, "data": {"i": i}} for i in range(3)],
                  "replies queued before a failing stream", "three echo replies", got_ahead)
            text = lines[-1]
            check(text.startswith('{"type":2,"id":7,"code":0,"data":"') and 1000 < len(text) < n,
                  "failing stream ends the connection after a prefix", "prefix then end", text[:80])
        c.close()

        c = Client(srv.port)
        c.send_raw(b"{}\n")
        r = call(c, 1, "echo", {})
        check(r == {"type": 2, "id": 1, "code": 0, "data": {}}, "ping before any reply is not answered", "reply", r)
        c.close()

        for bad in (b"not json\n", b"[1,2]\n", b'{"type":9,"id":2}\n'):
            c = Client(srv.port)
            c.send_raw(json.dumps({"type": 1, "id": 1, "method": "echo", "args": {}}).encode() + b"\n" + bad)
            r = c.message()
            c.to_end()
            check(r and r["id"] == 1 and c.buf == b"", f"bad input {bad!r}", "reply then close", (r, c.buf))
            c.close()
            c = Client(srv.port)
            r = call(c, 2, "echo", {"after": 1})
            check(r == {"type": 2, "id": 2, "code": 0, "data": {"after": 1}},
                  f"a new connection after bad input {bad!r} is served", "reply", r)
            c.close()

        c = Client(srv.port)
        batch = b"".join(json.dumps({"type": 1, "id": i, "method": "echo", "args": {"i": i}}).encode() + b"\n"
                         for i in range(1000))
        c.send_raw(batch)
        ids = [c.message()["id"] for _ in range(1000)]
        check(ids == list(range(1000)), "1000 pipelined calls in order", "0..999", ids[:5])
        one = json.dumps({"type": 1, "id": "slow", "method": "echo", "args": {"b": 2}}).encode() + b"\n"
        for b in one:
            c.send_raw(bytes([b]))
        r = c.message()
        check(r == {"type": 2, "id": "slow", "code": 0, "data": {"b": 2}}, "byte-at-a-time call", "reply", r)
        c.close()

        for level in (1, zlib.Z_DEFAULT_COMPRESSION):
            c = Client(srv.port, compress_level=level)
            for i in range(20):
                c.send({"type": 1, "id": i, "method": "echo", "args": {"text": "y" * (i * 100)}})
            ok = all(c.message() == {"type": 2, "id": i, "code": 0, "data": {"text": "y" * (i * 100)}}
                     for i in range(20))
            check(ok, f"deflated calls at level {level}", "20 replies", ok)
            c.close()

        # Calls back to the client.
        c = Client(srv.port)
        r = call(c, 1, "ask", {"method": "question", "args": {"q": 1}, "timeout": 5})
        msgs = [r, c.message()]
        question = next((m for m in msgs if m and m.get("type") == 1), None)
        check(question and question["method"] == "question" and question["args"] == {"q": 1}, "ask sends a call",
              "question", msgs)
        if question:
            c.send({"type": 2, "id": question["id"], "code": 9, "error": "T"})
            note = c.message()
            check(note == {"type": 3, "kind": "answer", "data": {"class": "comm::not_found_error", "text": "T"}},
                  "error reply raised as its class", "not_found_error T", note)
        r = call(c, 2, "ask", {"timeout": 1})
        msgs = [r, c.message()]
        t0 = time.time()
        note = c.message()
        check(note and note["data"]["class"] == "comm::call_timeout" and 0.5 < time.time() - t0 < 3,
              "unanswered call times out", "call_timeout after about 1 s", note)
        c.close()

        c = Client(srv.port)
        r = call(c, 1, "ask", {"timeout": 5})
        c.message()
        c.close()
        c = Client(srv.port)
        r = call(c, 1, "ask", {"timeout": 5})
        msgs = [r, c.message()]
        question = next((m for m in msgs if m and m.get("type") == 1), None)
        if question:
            c.send({"type": 2, "id": question["id"], "code": 0})
            c.to_end()
            check(b'"type":3' not in c.buf, "reply without data closes the connection", "close", c.buf)
        c.close()
        time.sleep(0.5)

    finally:
        err = srv.stop()
    outcomes = [l for l in err.splitlines() if l.startswith("ask outcome: ")]
    check(any('"class":"comm::unknown_error","text":"connection closed"' in o for o in outcomes),
          "closing the connection fails the call", "unknown_error connection closed", outcomes)
    check(sum('connection closed' in o for o in outcomes) >= 2, "malformed reply fails the call",
          "two connection-closed outcomes", outcomes)

    # Secrets stay out of the log, also at TRACE.
    srv = Server("--trace")
    try:
        c = Client(srv.port)
        call(c, 1, "echo", {"password": "hunter2-pass", "nested": {"secret": "hunter2-secret", "rsakey": "hunter2-key"}})
        c.close()
        time.sleep(0.3)
    finally:
        err = srv.stop()
    check("hunter2" not in err, "secret values never logged", "no trace",
          [l for l in err.splitlines() if "hunter2" in l][:3])
    check("received call[1]" in err, "trace log shows the call", "a received call line", err[-300:])

    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


def memory_main():
    srv = Server()
    try:
        memory_checks(srv)
    finally:
        err = srv.stop()
    check("exception during process_some: message exceeds the maximum message size" in err,
          "oversized call is a decoding failure", "the WARNING line", err[-500:])
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


def pipelined_main():
    # Allocation stacks are not recorded: the sanitizer build then answers several thousand calls a
    # second, which a hundred thousand calls need.
    srv = Server(asan_options=":malloc_context_size=0")
    try:
        pipelined_checks(srv, int(os.environ.get("RPC_CHECK_PIPELINED_SMALL", "100000")))
    finally:
        srv.stop()
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if len(sys.argv) > 2 and sys.argv[2] == "memory":
    memory_main()
elif len(sys.argv) > 2 and sys.argv[2] == "pipelined":
    pipelined_main()
else:
    main()
