#!/usr/bin/python3
"""A loopback HTTP server standing in for the servers the engine's HTTP client talks to. Each request is
parsed by h11 in the server role (a request h11 refuses is answered 400 and counted in /_errors); replies
are written as raw bytes, so their exact form is chosen by the path:

  /echo...            200 JSON {"method", "target", "headers": [[name, value], ...] in order, "body",
                      "conn": connection number, "index": request number on that connection (from 1)}
  /delay/<ms>...      the echo after ms milliseconds
  /len/<text>         200 with Content-Length
  /chunked            200 chunked: an extension, upper-case digits and trailers
  /close              200 without length: the head in one segment, the body later, then the close
  /pair               200 whose body (the connection number) is held back and sent in one segment
                      with the whole reply to the next request on the connection
  /head               Content-Length 10 and no body (for HEAD)
  /continue           "100 Continue", then the echo
  /extra              a reply followed by bytes nobody asked for
  /bytewise           the echo, one byte per segment
  /status/<n>         status n with a short body
  /redirect/<n>/<url-encoded location>   status n with that Location ("-" for none)
  /chain/<k>          302 to /chain/<k-1>; /chain/0 is 200 "done"
  /connclose          the echo with Connection: close, then the close
  /never              no answer; the connection stays open
  /_errors            the number of requests h11 refused

usage: http_standin.py [--bind ADDRESS] [--tls CERT KEY]   prints "port N" and serves on 127.0.0.1 until its standard input
closes (on ADDRESS instead with --bind, IPv4 or IPv6); with --tls, over TLS with that certificate chain and key."""

import json
import ssl
import socket
import sys
import threading
import time
import urllib.parse

import h11

lock = threading.Lock()
counters = {"conn": 0, "errors": 0}


def reply(status, body, headers=(), reason=None):
    reason = reason or {200: "OK", 100: "Continue", 404: "Not Found"}.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for k, v in headers:
        head += "%s: %s\r\n" % (k, v)
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + (body or b"")


def handle(sock):
    with lock:
        counters["conn"] += 1
        conn_no = counters["conn"]
    data = b""
    index = 0
    held = [b""]

    def send(b):
        # Bytes held back from the previous reply go out in the same segment as this one.
        sock.sendall(held[0] + b)
        held[0] = b""

    while True:
        conn = h11.Connection(our_role=h11.SERVER)
        if data:
            conn.receive_data(data)
        req = None
        body = b""
        try:
            while True:
                ev = conn.next_event()
                if ev is h11.NEED_DATA:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    conn.receive_data(chunk)
                    continue
                if isinstance(ev, h11.Request):
                    req = ev
                elif isinstance(ev, h11.Data):
                    body += ev.data
                elif isinstance(ev, h11.EndOfMessage):
                    break
                elif isinstance(ev, h11.ConnectionClosed):
                    return
        except h11.RemoteProtocolError:
            with lock:
                counters["errors"] += 1
            send(reply(400, b"bad request", [("Connection", "close")]))
            return
        data = conn.trailing_data[0]
        index += 1
        target = req.target.decode()
        path = target.split("?")[0]
        echo = json.dumps({
            "method": req.method.decode(), "target": target,
            "headers": [[k.decode(), v.decode()] for k, v in req.headers.raw_items()],
            "body": body.decode("latin-1"), "conn": conn_no, "index": index}).encode()
        ctype = [("Content-Type", "application/json")]
        parts = path.split("/")
        if path.startswith("/echo"):
            send(reply(200, echo, ctype))
        elif path.startswith("/delay/"):
            time.sleep(int(parts[2]) / 1000.0)
            send(reply(200, echo, ctype))
        elif path.startswith("/len/"):
            send(reply(200, parts[2].encode(), [("Content-Type", "text/plain")]))
        elif path == "/chunked":
            send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
                 b"5;x=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: 1\r\nU: 2\r\n\r\n")
        elif path == "/close":
            send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
            time.sleep(0.2)
            send(b"until the end")
            sock.shutdown(socket.SHUT_WR)
            return
        elif path == "/pair":
            body = str(conn_no).encode()
            send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body))
            held[0] = body
        elif path == "/head":
            send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n\r\n")
        elif path == "/continue":
            send(b"HTTP/1.1 100 Continue\r\n\r\n")
            time.sleep(0.05)
            send(reply(200, echo, ctype))
        elif path == "/extra":
            send(reply(200, b"ok", [("Content-Type", "text/plain")]) + b"HTTP/1.1 200 OK\r\n\x01\xc3")
        elif path == "/bytewise":
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for b in reply(200, echo, ctype):
                send(bytes([b]))
                time.sleep(0.0005)
        elif path.startswith("/status/"):
            send(reply(int(parts[2]), b"status body", [("Content-Type", "text/plain")]))
        elif path.startswith("/redirect/"):
            location = urllib.parse.unquote(parts[3]) if len(parts) > 3 else "-"
            headers = [] if location == "-" else [("Location", location)]
            send(reply(int(parts[2]), b"", headers, reason="Redirect"))
        elif path.startswith("/chain/"):
            k = int(parts[2])
            if k == 0:
                send(reply(200, b"done", [("Content-Type", "text/plain")]))
            else:
                send(reply(302, b"", [("Location", "/chain/%d" % (k - 1))], reason="Found"))
        elif path == "/connclose":
            send(reply(200, echo, ctype + [("Connection", "close")]))
            sock.close()
            return
        elif path == "/never":
            while sock.recv(65536):
                pass
            return
        elif path == "/_errors":
            send(reply(200, str(counters["errors"]).encode(), [("Content-Type", "text/plain")]))
        else:
            send(reply(404, b"no such path", [("Content-Type", "text/plain")]))


def serve(listener, tls):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        def run(s=sock):
            try:
                if tls:
                    s = tls.wrap_socket(s, server_side=True)
                handle(s)
            except (OSError, ssl.SSLError):
                pass
            finally:
                try:
                    s.close()
                except OSError:
                    pass
        threading.Thread(target=run, daemon=True).start()


def main():
    args = sys.argv[1:]
    address = "127.0.0.1"
    if len(args) >= 2 and args[0] == "--bind":
        address = args[1]
        args = args[2:]
    listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 0))
    listener.listen(64)
    tls = None
    if len(args) == 3 and args[0] == "--tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.set_ciphers("DEFAULT:@SECLEVEL=1")
        tls.load_cert_chain(args[1], args[2])
    threading.Thread(target=serve, args=(listener, tls), daemon=True).start()
    print("port %d" % listener.getsockname()[1], flush=True)
    sys.stdin.read()
    listener.close()


if __name__ == "__main__":
    main()
