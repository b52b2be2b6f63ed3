#!/usr/bin/env python3
"""Byte-level checks of the engine's connections, written apart from the engine's own stack.

Standard library only; loopback only. Each command prints "ok ..." lines and exits 0, or prints
"FAIL ..." and exits 1.

  echo PORT            plain and deflated echo checks against an echoing harness
  many PORT N          N clients at once, each must get exactly its own bytes back
  silent PORT SECONDS  connect, send nothing; print how long until the engine closes
  trickle PORT SECONDS send a byte every 300 ms for SECONDS; fail if the engine closes meanwhile
  receive [deflate]    listen on 127.0.0.1:0, print the port, take one connection, read to EOF and check
                       the numbered messages (see parse_messages)
"""
import socket
import struct
import sys
import threading
import time
import zlib

SYNC_MARK = b"\x00\x00\xff\xff"


def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            fail("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def check_plain(port):
    s = connect(port)
    for i, size in enumerate([1, 17, 4096, 100]):
        # A first byte that cannot start a zlib header keeps the stream plain.
        msg = bytes([ord("{")]) + bytes((i * 7 + j) % 256 for j in range(size - 1)) if i == 0 else \
            bytes((i * 7 + j) % 256 for j in range(size))
        s.sendall(msg)
        got = recv_exact(s, len(msg))
        if got != msg:
            fail("plain echo %d: expected %r..., got %r..." % (i, msg[:16], got[:16]))
    s.close()
    print("ok plain echo", flush=True)


def check_deflate(port, level):
    s = connect(port)
    comp = zlib.compressobj(level)
    inflater = zlib.decompressobj()
    raw_replies = b""
    messages = [b"hello " * 10, bytes(range(256)) * 40, b"x", b"{\"a\":1}" * 500]
    first = True
    for i, msg in enumerate(messages):
        data = comp.compress(msg) + comp.flush(zlib.Z_SYNC_FLUSH)
        if first:
            expected_header = {1: b"\x78\x01", 6: b"\x78\x9c"}[level]
            if data[:2] != expected_header:
                fail("python stream header %r" % data[:2])
            first = False
        s.sendall(data)
        # The echo arrives as one or more replies; each reply ends with a sync flush, so the message
        # comes out whole as soon as its last reply has arrived.
        out = b""
        while not (len(out) >= len(msg) and raw_replies.endswith(SYNC_MARK)):
            chunk = s.recv(65536)
            if not chunk:
                fail("deflate level %d: closed while waiting for message %d" % (level, i))
            raw_replies += chunk
            out += inflater.decompress(chunk)
            if len(out) > len(msg):
                fail("deflate level %d: message %d: %d bytes came back for %d sent" % (level, i, len(out), len(msg)))
        if out != msg:
            fail("deflate level %d: message %d expected %d bytes, got %d (%r...)" % (level, i, len(msg), len(out), out[:16]))
        if not raw_replies.endswith(SYNC_MARK):
            fail("deflate level %d: reply to message %d does not end with a sync flush" % (level, i))
    if raw_replies[:2] != b"\x78\x01":
        fail("deflate level %d: replies start with %r, expected 78 01" % (level, raw_replies[:2]))
    try:
        zlib.decompressobj(-15).decompress(raw_replies)
        fail("deflate level %d: raw deflate accepted the replies (expected the zlib wrapper)" % level)
    except zlib.error:
        pass
    s.close()
    print("ok deflate level %d" % level, flush=True)


def cmd_echo(port):
    check_plain(port)
    check_deflate(port, 1)
    check_deflate(port, 6)


def cmd_many(port, n):
    errors = []
    barrier = threading.Barrier(n)

    def one(k):
        try:
            s = connect(port)
            barrier.wait(timeout=30)
            msg = b"{" + (b"client %05d " % k) * (1 + k % 50)
            s.sendall(msg)
            got = recv_exact(s, len(msg))
            if got != msg:
                errors.append("client %d: got foreign or damaged bytes" % k)
            s.settimeout(0.2)
            try:
                extra = s.recv(10)
                if extra:
                    errors.append("client %d: %d extra bytes" % (k, len(extra)))
            except socket.timeout:
                pass
            s.close()
        except Exception as e:  # noqa: BLE001 - reported as a failure
            errors.append("client %d: %r" % (k, e))

    threads = [threading.Thread(target=one, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        fail("; ".join(errors[:5]))
    print("ok %d clients" % n, flush=True)


def cmd_silent(port, limit):
    s = connect(port)
    start = time.monotonic()
    s.settimeout(limit)
    try:
        data = s.recv(10)
    except socket.timeout:
        fail("not closed within %.1f s" % limit)
    except ConnectionResetError:
        data = b""
    if data:
        fail("unexpected bytes %r" % data)
    print("ok closed after %.2f s" % (time.monotonic() - start), flush=True)


def cmd_trickle(port, seconds):
    s = connect(port)
    end = time.monotonic() + seconds
    s.sendall(b"{")
    s.settimeout(0.3)
    while time.monotonic() < end:
        try:
            data = s.recv(100)
            if not data:
                fail("closed while the client was sending")
        except socket.timeout:
            pass
        s.sendall(b" ")
    s.close()
    print("ok open for %.1f s" % seconds, flush=True)


def payload(thread, seq, length):
    base = (thread * 131 + seq * 17) % 251
    pattern = bytes((base + i) % 251 for i in range(251))
    reps = length // 251 + 1
    return (pattern * reps)[:length]


def parse_messages(data):
    """Messages: thread, sequence and length as three little-endian 32-bit numbers, then the payload
    (see payload). Returns the list of (thread, seq, end offset) or fails."""
    out = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 12:
            fail("truncated header at %d" % pos)
        thread, seq, length = struct.unpack_from("<III", data, pos)
        pos += 12
        body = data[pos:pos + length]
        if len(body) != length:
            fail("truncated message thread %d seq %d" % (thread, seq))
        if body != payload(thread, seq, length):
            fail("damaged payload thread %d seq %d length %d" % (thread, seq, length))
        pos += length
        out.append((thread, seq, pos))
    return out


def cmd_receive(deflate):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    srv.settimeout(60)
    conn, _ = srv.accept()
    conn.settimeout(60)
    raw = b""
    plain = b""
    flush_points = set()
    inflater = zlib.decompressobj() if deflate else None
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            break
        if inflater is None:
            raw += chunk
            continue
        # Inflate up to every sync-flush marker separately, and remember how much had come out there.
        start = len(raw)
        raw += chunk
        search = max(0, start - 3)
        cut = start
        while True:
            i = raw.find(SYNC_MARK, search)
            if i < 0:
                break
            end = i + len(SYNC_MARK)
            plain += inflater.decompress(raw[cut:end])
            flush_points.add(len(plain))
            cut = end
            search = end
        plain += inflater.decompress(raw[cut:])
    conn.close()
    srv.close()
    if inflater is None:
        plain = raw
    elif raw[:2] != b"\x78\x01":
        fail("stream starts with %r, expected 78 01" % raw[:2])
    messages = parse_messages(plain)
    last = {}
    for thread, seq, end in messages:
        if seq != last.get(thread, -1) + 1:
            fail("thread %d: message %d after %d" % (thread, seq, last.get(thread, -1)))
        last[thread] = seq
        if inflater is not None and end not in flush_points:
            fail("thread %d message %d: no sync flush at its end" % (thread, seq))
    print("ok messages=%d raw=%d cooked=%d" % (len(messages), len(raw), len(plain)), flush=True)


def main(argv):
    cmd = argv[1]
    if cmd == "echo":
        cmd_echo(int(argv[2]))
    elif cmd == "many":
        cmd_many(int(argv[2]), int(argv[3]))
    elif cmd == "silent":
        cmd_silent(int(argv[2]), float(argv[3]))
    elif cmd == "trickle":
        cmd_trickle(int(argv[2]), float(argv[3]))
    elif cmd == "receive":
        cmd_receive(len(argv) > 2 and argv[2] == "deflate")
    else:
        fail("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
