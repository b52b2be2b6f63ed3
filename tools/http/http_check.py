#!/usr/bin/python3
"""Checks the engine's HTTP server against the loopback test server (http_test_server) with clients
written apart from it: curl, raw sockets, and h11 reading every reply in the client role. Run with
Debian's interpreter (/usr/bin/python3), which sees python3-h11.

usage: http_check.py <http_test_server binary>
Exits 0 when every check passes; prints one line per failed check."""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import h11

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


class Server:
    def __init__(self, binary, *flags):
        self.proc = subprocess.Popen([binary, *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"port (\d+)", line)
        if not m:
            raise RuntimeError("no port line: %r" % line)
        self.port = int(m.group(1))

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            FAILURES.append("server did not stop")

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return s

    def calls(self):
        s = self.connect()
        s.sendall(b"GET /calls HTTP/1.1\r\nHost: localhost\r\n\r\n")
        r = read_replies(s, ["GET"])[0]
        s.close()
        return json.loads(r["body"])


def read_replies(sock, methods, data=b""):
    """Reads one reply per request method from the socket, in order, each through its own h11 client
    connection; bytes left after a reply go to the next one."""
    replies = []
    for method in methods:
        conn = h11.Connection(our_role=h11.CLIENT)
        conn.send(h11.Request(method=method, target="/", headers=[("Host", "localhost")]))
        conn.send(h11.EndOfMessage())
        reply = {"body": b""}
        if data:
            conn.receive_data(data)
            data = b""
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                chunk = sock.recv(65536)
                conn.receive_data(chunk)
                if not chunk:
                    raise RuntimeError("connection closed before the reply ended")
                continue
            if isinstance(event, h11.InformationalResponse):
                continue
            if isinstance(event, h11.Response):
                reply["status"] = event.status_code
                reply["reason"] = event.reason.decode()
                reply["headers"] = [(k.decode(), v.decode()) for k, v in event.headers.raw_items()]
            elif isinstance(event, h11.Data):
                reply["body"] += event.data
            elif isinstance(event, h11.EndOfMessage):
                break
            elif isinstance(event, h11.ConnectionClosed):
                raise RuntimeError("connection closed")
        data = conn.trailing_data[0]
        replies.append(reply)
    return replies


def header(reply, name):
    for k, v in reply["headers"]:
        if k.lower() == name.lower():
            return v
    return None


def request_bytes(method, target, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: localhost"]
    lines += ["%s: %s" % h for h in headers]
    if body and not any(h[0].lower() in ("content-length", "transfer-encoding") for h in headers):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def one(server, method, target, headers=(), body=b""):
    s = server.connect()
    s.sendall(request_bytes(method, target, headers, body))
    r = read_replies(s, [method])[0]
    s.close()
    return r


def closes_silently(server, data, what, keep_sending=None):
    """The connection ends with no reply byte, promptly."""
    s = server.connect()
    s.settimeout(5)
    got = b""
    try:
        s.sendall(data)
        if keep_sending:
            deadline = time.time() + 30
            while time.time() < deadline:
                s.sendall(keep_sending)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        check(False, "%s: connection still open after 5 s" % what)
    except (ConnectionResetError, BrokenPipeError):
        pass
    s.close()
    check(got == b"", "%s: expected no reply byte, got %r" % (what, got[:80]))


def error_page(status, reason, code, message):
    return ("<html><head><title>%d %s</title></head>\n<body><h1>%s</h1>\n<p><code>%d</code> %s</p>\n"
            "</body></html>\n" % (status, reason, reason, code, message)).encode()


def check_curl_get(server):
    url = "http://127.0.0.1:%d/getThing?id=5&name=%%22x%%22&flag" % server.port
    out = subprocess.run(["curl", "-si", url], capture_output=True, timeout=30).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    check(lines[0] == "HTTP/1.1 200 OK", "curl status line: %r" % lines[0])
    names = [l.split(":", 1)[0] for l in lines[1:]]
    check(names == ["Cache-Control", "Connection", "Content-Length", "Content-Type", "Date", "Keep-Alive",
                    "Server"], "curl header order: %r" % names)
    values = dict(l.split(": ", 1) for l in lines[1:])
    check(values.get("Cache-Control") == "no-cache", "Cache-Control")
    check(values.get("Connection") == "keep-alive", "Connection")
    check(values.get("Content-Length") == str(len(body)), "Content-Length %r" % values.get("Content-Length"))
    check(values.get("Content-Type") == "application/json", "Content-Type")
    check(values.get("Keep-Alive") == "300", "Keep-Alive")
    check(values.get("Server") == "Corvantis, Inc.", "Server")
    check(re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       r"\d{4} \d\d:\d\d:\d\d GMT", values.get("Date", "")), "Date %r" % values.get("Date"))
    v = json.loads(body)
    args = v["args"]
    check(v["method"] == "getThing", "method %r" % v["method"])
    check(args.get("id") == 5 and args.get("name") == "x" and args.get("flag") is True, "args %r" % args)
    check(args.get("HTTP-Method") == "GET", "HTTP-Method")
    check(isinstance(args.get("HTTP-Headers"), dict) and "Host" in args["HTTP-Headers"], "HTTP-Headers")
    check("HTTP-Path" not in args, "no HTTP-Path")


def check_mapping(server):
    form = [("Content-Type", "application/x-www-form-urlencoded")]
    js = [("Content-Type", "application/json")]
    rows = [
        ("GET", "//a//b", [], b"", "a", {"HTTP-Path": "/b"}),
        ("GET", "/a/b%20c?x=1", [], b"", "a", {"x": 1, "HTTP-Path": "b%20c"}),
        ("GET", "/a?p=1?q=2", [], b"", "a?p=1", {"q": 2}),
        ("GET", "/a?x=1&x=2", [], b"", "a", {"x": 2}),
        ("GET", "/a?x=1&&y=2", [], b"", "a", {"x": 1, "y": 2}),
        ("GET", "/a?", [], b"", "a", {"": True}),
        ("GET", "/a+b", [], b"", "a b", {}),
        ("GET", "/a%20b", [], b"", "a b", {}),
        ("GET", "/a%2Eb", [], b"", "a.b", {}),
        ("GET", "/a?HTTP-Method=1", [], b"", "a", {}),
        ("POST", "/m", js, b'{"a": 1}', "m", {"a": 1, "HTTP-Content": {"a": 1}}),
        ("POST", "/m", js, b"[1, 2]", "m", {"HTTP-Content": [1, 2]}),
        ("POST", "/m", [("Content-Type", "application/json; charset=utf-8")], b'{"a": 1}', "m",
         {"HTTP-Content": '{"a": 1}'}),
        ("POST", "/m?x=1", form, b"y=2&z", "m?x=1", {"y": 2, "z": True}),
        ("PUT", "/p/q", [("Content-Type", "text/plain")], b"abc", "p", {"HTTP-Content": "abc", "HTTP-Path": "q"}),
        ("DELETE", "/d?x=1", [], b"", "d?x=1", {}),
    ]
    for method, target, headers, body, want_method, want_args in rows:
        what = "%s %s" % (method, target)
        r = one(server, method, target, headers, body)
        check(r["status"] == 200, "%s: status %r" % (what, r["status"]))
        if r["status"] != 200:
            continue
        v = json.loads(r["body"])
        check(v["method"] == want_method, "%s: method %r" % (what, v["method"]))
        args = dict(v["args"])
        check(args.pop("HTTP-Method") == method, "%s: HTTP-Method" % what)
        hdrs = args.pop("HTTP-Headers")
        check(hdrs.get("User-Agent") == "Mozilla/5.0", "%s: default User-Agent in HTTP-Headers" % what)
        check(args == want_args, "%s: args %r, expected %r" % (what, args, want_args))
    r = one(server, "POST", "/m", js, b"not json")
    check(r["status"] == 400, "POST non-JSON: status %r" % r["status"])


def check_error_pages(server):
    before = server.calls()
    s = server.connect()
    s.sendall(request_bytes("GET", "/a?x=abc"))
    r = read_replies(s, ["GET"])[0]
    check(r["status"] == 400 and r["reason"] == "Bad Request", "bad args: %r" % r.get("status"))
    check(header(r, "Content-Type") == "text/html", "bad args: Content-Type")
    check(r["body"] == error_page(400, "Bad Request", 1, "method or args is missing or have incorrect type"),
          "bad args page %r" % r["body"])
    s.sendall(request_bytes("OPTIONS", "/x"))
    r = read_replies(s, ["OPTIONS"])[0]
    check(r["status"] == 405 and r["body"] == error_page(405, "Method Not Allowed", 2, "method not found"),
          "OPTIONS: %r %r" % (r["status"], r["body"]))
    s.sendall(request_bytes("get", "/x"))
    r = read_replies(s, ["GET"])[0]
    check(r["status"] == 405, "lower-case get: %r" % r["status"])
    s.sendall(request_bytes("GET", "/missing"))
    r = read_replies(s, ["GET"])[0]
    check(r["status"] == 405 and b"<p><code>2</code> method 'missing' was not found</p>" in r["body"],
          "missing method: %r" % r["body"])
    s.sendall(request_bytes("GET", "/notfound"))
    r = read_replies(s, ["GET"])[0]
    check(r["status"] == 404 and b"<code>9</code>" in r["body"], "not_found_error: %r" % r["status"])
    s.close()
    check(server.calls() == before + 2, "only missing and notfound reached the endpoint")


def check_chunked_post(server):
    with tempfile.NamedTemporaryFile("wb", suffix=".json", delete=False) as f:
        f.write(json.dumps({"k": "v" * 5000, "n": [1, 2, 3]}).encode())
        name = f.name
    try:
        outs = []
        for extra in (["-H", "Transfer-Encoding: chunked"], []):
            out = subprocess.run(["curl", "-s", *extra, "-H", "Content-Type: application/json", "--data-binary",
                                  "@" + name, "http://127.0.0.1:%d/post" % server.port],
                                 capture_output=True, timeout=30).stdout
            v = json.loads(out)
            v["args"].pop("HTTP-Headers")
            outs.append(v)
        check(outs[0] == outs[1], "chunked and counted POST differ")
        check(outs[0]["args"].get("n") == [1, 2, 3], "chunked POST args")
    finally:
        os.unlink(name)


def check_pipelining(server):
    s = server.connect()
    s.sendall(request_bytes("GET", "/delayed?ms=300") + request_bytes("GET", "/echo?i=2") +
              request_bytes("GET", "/notfound"))
    rs = read_replies(s, ["GET", "GET", "GET"])
    check([r["status"] for r in rs] == [200, 200, 404], "pipelined statuses %r" % [r["status"] for r in rs])
    check(json.loads(rs[0]["body"]) == {"delayed": 300}, "pipelined first reply %r" % rs[0]["body"])
    check(json.loads(rs[1]["body"])["args"]["i"] == 2, "pipelined second reply")
    s.sendall(request_bytes("GET", "/never") + request_bytes("GET", "/echo?i=3"))
    rs = read_replies(s, ["GET", "GET"])
    check(rs[0]["status"] == 504 and rs[0]["reason"] == "Gateway Timeout", "never answered: %r" % rs[0]["status"])
    check(rs[0]["body"] == error_page(504, "Gateway Timeout", 12, "call interrupted"), "504 page")
    check(rs[1]["status"] == 200 and json.loads(rs[1]["body"])["args"]["i"] == 3, "after 504")
    # A head split across writes, and a body in pieces.
    data = request_bytes("POST", "/split", [("Content-Type", "application/json")], b'{"a": [1, 2, 3]}')
    for i in range(0, len(data), 7):
        s.sendall(data[i:i + 7])
        time.sleep(0.002)
    r = read_replies(s, ["POST"])[0]
    check(json.loads(r["body"])["args"]["a"] == [1, 2, 3], "split request")
    s.close()


def check_keep_alive(server):
    out = subprocess.run(["curl", "-si", "--http1.0", "http://127.0.0.1:%d/x" % server.port],
                         capture_output=True, timeout=30).stdout
    check(b"\r\nConnection: close\r\n" in out and b"Keep-Alive" not in out, "HTTP/1.0 gets Connection: close")
    s = server.connect()
    s.sendall(b"GET /x HTTP/1.0\r\nHost: localhost\r\n\r\n")
    data = b""
    s.settimeout(5)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    check(data.startswith(b"HTTP/1.1 200 OK"), "HTTP/1.0 request closes after its reply")
    s.close()
    u = "http://127.0.0.1:%d/" % server.port
    err = subprocess.run(["curl", "-sv", "-o", "/dev/null", "-o", "/dev/null", u + "a", u + "b"],
                         capture_output=True, timeout=30).stderr
    check(b"Re-using existing connection" in err or b"Reusing existing connection" in err,
          "two URLs in one curl run reuse the connection")


def check_malformed(server):
    before = server.calls()
    rows = [
        ("header without colon", b"GET /x HTTP/1.1\r\nHost: localhost\r\nNoColon\r\n\r\n"),
        ("HTTP/2.0", b"GET / HTTP/2.0\r\nHost: localhost\r\n\r\n"),
        ("Content-Length -1", b"POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n"),
        ("Content-Length +5", b"POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: +5\r\n\r\nabcde"),
        ("chunk size zz", b"POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
        ("over-long line", b"GET /" + b"a" * 70000),
        ("too many header lines", b"GET /x HTTP/1.1\r\n" + b"".join(b"X%d: 1\r\n" % i for i in range(300))),
        ("over-large body", b"POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20000000\r\n\r\n"),
        ("bad escape in the method", b"GET /a%zz HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    ]
    for what, data in rows:
        closes_silently(server, data, what)
    closes_silently(server, b"POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "endless chunked body", keep_sending=b"8000\r\n" + b"x" * 0x8000 + b"\r\n")
    check(server.calls() == before, "malformed requests made no call (%d)" % (server.calls() - before))


def check_head(server):
    s = server.connect()
    s.sendall(request_bytes("HEAD", "/x") + request_bytes("GET", "/echo?i=9"))
    rs = read_replies(s, ["HEAD", "GET"])
    check(rs[0]["status"] == 405 and rs[0]["body"] == b"", "HEAD: 405 without body")
    check(header(rs[0], "Content-Length") == str(len(error_page(405, "Method Not Allowed", 2, "method not found"))),
          "HEAD: Content-Length of the page %r" % header(rs[0], "Content-Length"))
    check(rs[1]["status"] == 200 and json.loads(rs[1]["body"])["args"]["i"] == 9, "after HEAD")
    s.close()


def check_picture(server):
    r = one(server, "GET", "/picture?n=70000")
    check(r["status"] == 200 and header(r, "Content-Type") == "image/jpeg", "picture headers")
    check(header(r, "Content-Length") == "70000" and r["body"] == bytes(i % 251 for i in range(70000)),
          "picture body")
    check(header(r, "Content") is None, "no Content header")


def check_host_rule(binary):
    server = Server(binary, "--host-check")
    try:
        p = server.port
        refused = [
            [("Host", "evil.example")],
            [("Host", "localhost:%d" % p), ("Origin", "http://evil.example")],
            [("Host", "localhost:%d" % p), ("Origin", "null")],
            [("Host", "127.0.0.1:%d" % p), ("Sec-Fetch-Site", "cross-site")],
            [("Host", "127.0.0.1:%d" % p), ("Sec-Fetch-Site", "same-site")],
            [("Host", "localhost.evil.example")],
            [("Host", "127.0.0.1.evil.example")],
        ]
        before = server.calls()
        s = server.connect()
        for headers in refused:
            lines = ["GET /x HTTP/1.1"] + ["%s: %s" % h for h in headers]
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            r = read_replies(s, ["GET"])[0]
            check(r["status"] == 403 and r["reason"] == "Forbidden", "%r: status %r" % (headers, r["status"]))
            check(b"<p><code>3</code> permission denied</p>" in r["body"], "%r: page" % headers)
        check(server.calls() == before, "refused requests made no call")
        served = [
            [("Host", "localhost:%d" % p), ("Origin", "http://localhost:8080"), ("Sec-Fetch-Site", "same-origin")],
            [("Host", "127.0.0.2")],
            [("Host", "[::1]:%d" % p)],
            [("Host", "LOCALHOST")],
        ]
        for headers in served:
            lines = ["GET /x HTTP/1.1"] + ["%s: %s" % h for h in headers]
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            r = read_replies(s, ["GET"])[0]
            check(r["status"] == 200, "%r: status %r" % (headers, r["status"]))
        s.close()
    finally:
        server.stop()


def main():
    binary = sys.argv[1]
    check_host_rule(binary)
    server = Server(binary)
    try:
        r = one(server, "GET", "/x", [("Host", "evil.example")])
        check(r["status"] == 200, "rule off: Host evil.example served")
        for step in (check_curl_get, check_mapping, check_error_pages, check_chunked_post, check_pipelining,
                     check_keep_alive, check_head, check_picture, check_malformed):
            try:
                step(server)
            except Exception as e:  # a check that breaks is a failure, the others still run
                check(False, "%s raised %r" % (step.__name__, e))
    finally:
        server.stop()
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
