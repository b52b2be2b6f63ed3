#!/usr/bin/env python3
"""Photo transfer throughput between two real engines in one network namespace, on the direct path and on
the relay path, beside references measured in the same run (started by bench/transfer_bench.sh inside the
rig's namespace; needs root).

    transfer_bench.py ENGINE WORKDIR [COUNT [MEGABYTES]]

A's library holds COUNT photos (100) of MEGABYTES (2) each, a small JPEG followed by random bytes (which no
compression of a link shrinks), in an album that A shares with B's account. For each path, B starts with
an empty library; its user starts the transfer of the album ("transferStart") and the figure is MB/s from
that call to the last file in B's library root (thumbnails, exchange and blocks included). The relay path
has A registered at an address other than its own, so that B finds no direct path to it.

References, on the same files:
- cp: `cp` of the files into a folder of the same file system;
- tls stream: one process sends the files' bytes over one TLS connection to another, which writes them
  to files, with the engine's TLS settings (TLS 1.2, security level 1, the engines' 1024-bit keys and
  certificates from the test authority);
- tls ping-pong: the same connection in the protocol's own shape: a small request, a reply of up to 16384
  bytes of the file, one request in flight, each block written as it arrives.

The goal: the direct path at least half the ping-pong's throughput. Each figure is printed with the
load average of the machine.
"""
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(HERE), "tools")
sys.path.insert(0, TOOLS)
import transfer_rig as rig  # noqa: E402

BLOCK = rig.BLOCK


def load():
    return "load average %.1f %.1f %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),))


# ----- the references' two processes -----------------------------------------------------------------------
def tls_context(server, out, name):
    """The engine's settings, with the certificate and key of engine `name` of the scenario in `out`."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers("DEFAULT:@SECLEVEL=1")
    ctx.load_cert_chain(os.path.join(out, name + ".pem"), os.path.join(out, name + ".key"))
    ctx.load_verify_locations(os.path.join(out, "ca.pem"))
    ctx.verify_mode = ssl.CERT_REQUIRED
    if not server:
        ctx.check_hostname = False
    return ctx


def read_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed")
        buf += chunk
    return bytes(buf)


def serve(mode, out, files, port_file):
    """The owner's side: sends the files whole (stream) or block by block on request (ping-pong)."""
    ctx = tls_context(True, out, "a1")
    listener = socket.create_server(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s = ctx.wrap_socket(conn, server_side=True)
    handles = [open(p, "rb") for p in files]
    if mode == "stream":
        for h in handles:
            while True:
                chunk = h.read(1 << 20)
                if not chunk:
                    break
                s.sendall(chunk)
        s.recv(1)
    else:
        while True:
            try:
                index, offset = struct.unpack("<IQ", read_exact(s, 12))
            except EOFError:
                break
            h = handles[index]
            h.seek(offset)
            block = h.read(BLOCK)
            s.sendall(struct.pack("<I", len(block)) + block)
    s.close()


def fetch(mode, out, sizes, folder, port):
    """The requester's side: writes what arrives to one file per photo; prints the seconds it took from
    the end of the handshake."""
    ctx = tls_context(False, out, "b1")
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s = ctx.wrap_socket(conn)
    start = time.monotonic()
    for index, size in enumerate(sizes):
        with open(os.path.join(folder, "%03d.jpg" % index), "wb") as f:
            offset = 0
            while offset < size:
                if mode == "stream":
                    chunk = s.recv(min(1 << 20, size - offset))
                    if not chunk:
                        raise EOFError("connection closed")
                else:
                    s.sendall(struct.pack("<IQ", index, offset))
                    length = struct.unpack("<I", read_exact(s, 4))[0]
                    chunk = read_exact(s, length)
                f.write(chunk)
                f.flush()
                offset += len(chunk)
    seconds = time.monotonic() - start
    if mode == "stream":
        s.sendall(b"x")
    s.close()
    print(seconds)


def tls_reference(mode, out, files, work):
    folder = os.path.join(work, "tls-" + mode)
    os.makedirs(folder)
    port_file = os.path.join(work, "port-" + mode)
    me = os.path.abspath(__file__)
    server = subprocess.Popen([sys.executable, me, "--serve", mode, out, port_file] + files)
    try:
        rig.expect(rig.wait(lambda: os.path.exists(port_file), 30), "the reference server did not start")
        port = open(port_file).read()
        sizes = [str(os.path.getsize(p)) for p in files]
        got = subprocess.run([sys.executable, me, "--fetch", mode, out, folder, port] + sizes, check=True,
                             capture_output=True, text=True).stdout
    finally:
        server.wait(timeout=60)
    for index, p in enumerate(files):
        rig.expect(subprocess.run(["cmp", "-s", p, os.path.join(folder, "%03d.jpg" % index)]).returncode == 0,
                   "the %s reference's copy of %s" % (mode, p))
    shutil.rmtree(folder)
    return float(got)


# ----- the engines -------------------------------------------------------------------------------------------
def engine_run(pair, path, names, hashes, album):
    """Seconds from "transferStart" to the last file in B's root, and the block calls the stand-in
    carried."""
    # A new empty library for each run; the one before it goes.
    before = pair.libs["b1"]
    pair.use_library("b1", os.path.join(pair.work, "b1-lib-" + path))
    b_lib = pair.libs["b1"]
    pair.create_library("b1")
    shutil.rmtree(before)
    pair.elsewhere = {"a1"} if path == "relay" else set()
    relayed_before = relayed_blocks(pair)
    logs_before = pair.log_mark("b1")
    # Real timers: the relay's pings and the peers' timeouts at their own periods.
    env = {"VLENGINE_TEST_TIMER_SCALE": "1"}
    pair.start("a1", env)
    pair.start("b1", env)
    try:
        ui = pair.ui("b1")
        try:
            libraries = lambda: [l for l in ui.ok("peerLibraries", {}) or []  # noqa: E731
                                 if l.get("LibraryId", [None])[0] == pair.ids["a1"]]
            rig.expect(rig.wait(libraries, 120), "B never listed A's library")
            library = libraries()[0]["LibraryId"]
            trip = [a["AlbumId"] for a in ui.ok("peerAlbums", {"LibraryId": library}) or [] if a.get("Name") == "Trip"]
            wanted = set(rig.file_name(hashes[n]) + ".jpg" for n in names)
            start = time.monotonic()
            ui.ok("transferStart", {"LibraryId": library, "PeerAlbumIds": trip})
            while not wanted.issubset(os.listdir(b_lib)):
                time.sleep(0.005)
            seconds = time.monotonic() - start
        finally:
            ui.close()
    finally:
        pair.stop("b1")
        pair.stop("a1")
    for n in names:
        rig.expect(subprocess.run(["cmp", "-s", os.path.join(pair.libs["a1"], n),
                                   os.path.join(b_lib, rig.file_name(hashes[n]) + ".jpg")]).returncode == 0,
                   "B's copy of " + n)
    log = pair.logs_since("b1", logs_before)
    return seconds, relayed_blocks(pair) - relayed_before, block_costs(log)


EVENT = re.compile(r"^- (\d\d):(\d\d):(\d\d\.\d+) (\S+)\s+\w+: (.*)$")


def block_costs(text):
    """From the requester's log (its lines carry milliseconds): the mean cost of one block split into the
    round trip (call to reply), the write (reply to the progress transaction), the progress commit and
    the rest until the next call, over the blocks followed by the next block of the same file; and the
    mean time from a file's last progress commit to the transaction that moves it (the final hash). In
    microseconds; the millisecond steps of the log average out over thousands of blocks."""
    lines = text.splitlines()
    events = []  # (seconds, thread, kind, offset)
    for n, line in enumerate(lines):
        m = EVENT.match(line)
        if not m:
            continue
        t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
        thread, what = m.group(4), m.group(5)
        if "outgoing call[" in what:
            ahead = "\n".join(lines[n + 1:n + 9])
            if '"method": "getPhotoBlock"' in ahead:
                offset = re.search(r'"Offset": (\d+)', ahead)
                events.append((t, thread, "call", int(offset.group(1)) if offset else -1))
        elif "reply: {" in what:
            events.append((t, thread, "reply", None))
        elif what.endswith("DB[library.db]: begin unique transaction"):
            events.append((t, thread, "begin", None))
        elif what.endswith("DB[library.db]: commit unique transaction"):
            events.append((t, thread, "commit", None))
        elif "EXEC UPDATE main.transfers SET transfer_state=4 WHERE transfer_imageid = " in what:
            events.append((t, thread, "done", None))

    def after(i, kind, thread=None):
        for j in range(i + 1, len(events)):
            if events[j][2] == kind and (thread is None or events[j][1] == thread):
                return j
        return None

    parts, hashes = [], []
    for i, e in enumerate(events):
        if e[2] == "call":
            j = after(i, "reply")
            k = after(j, "begin", events[j][1]) if j is not None else None
            l_ = after(k, "commit", events[k][1]) if k is not None else None
            m = after(l_, "call") if l_ is not None else None
            if m is not None and events[m][3] == e[3] + BLOCK and events[m][0] - e[0] < 1.0:
                parts.append((events[j][0] - e[0], events[k][0] - events[j][0], events[l_][0] - events[k][0],
                              events[m][0] - events[l_][0]))
        elif e[2] == "done":
            b = max((x for x in range(i) if events[x][2] == "begin" and events[x][1] == e[1]), default=None)
            c = max((x for x in range(b or 0) if events[x][2] == "commit" and events[x][1] == e[1]), default=None)
            if b is not None and c is not None:
                hashes.append(events[b][0] - events[c][0])
    if not parts:
        return None
    mean = [1e6 * sum(p[n] for p in parts) / len(parts) for n in range(4)]
    return len(parts), mean, (1e6 * sum(hashes) / len(hashes) if hashes else None), len(hashes)


def relayed_blocks(pair):
    n = 0
    for e in list(pair.relay.log.events):
        if e["event"] == "message" and e["dir"] == "in":
            m = rig.plain(e["value"])
            if isinstance(m, dict) and m.get("type") == 1 and m.get("method") == "getPhotoBlock":
                n += 1
    return n


def run(engine, work, count, megabytes):
    pair = rig.Pair(engine, work)
    size = int(megabytes * 1024 * 1024)
    photos = {"p%03d.jpg" % i: (size, "Trip", False, "jpeg") for i in range(count)}
    names = sorted(photos)
    rows = pair.library_a(photos, random_padding=True)
    pair.share_trip_with_b()
    hashes = {n: rows[n][2] for n in names}
    files = [os.path.join(pair.libs["a1"], n) for n in names]
    total = sum(os.path.getsize(p) for p in files)
    mb = total / 1e6
    print("transfer_bench: %d photos, %.1f MB in all, blocks of %d bytes" % (count, mb, BLOCK), flush=True)
    figures = {}

    copy = os.path.join(work, "cp")
    os.makedirs(copy)
    start = time.monotonic()
    subprocess.run(["cp"] + files + [copy], check=True)
    figures["cp"] = mb / (time.monotonic() - start)
    shutil.rmtree(copy)
    print("  cp             %8.1f MB/s  (%s)" % (figures["cp"], load()), flush=True)
    out = os.path.dirname(pair.config["ca"])
    for mode in ("stream", "ping-pong"):
        figures[mode] = mb / tls_reference(mode, out, files, work)
        print("  tls %-10s %8.1f MB/s  (%s)" % (mode, figures[mode], load()), flush=True)

    pair.start_relay(minute=60.0)
    try:
        for path in ("direct", "relay"):
            seconds, relayed, costs = engine_run(pair, path, names, hashes, rig.TRIP)
            figures[path] = mb / seconds
            print("  engines %-6s %8.1f MB/s  (%.2f s, %d block calls through the stand-in; %s)"
                  % (path, figures[path], seconds, relayed, load()), flush=True)
            if costs:
                n, (rtt, write, commit, rest), hashing, files = costs
                print("    one block (mean of %d, from B's log): round trip %.0f us, write %.0f us, progress"
                      " commit %.0f us, to the next call %.0f us" % (n, rtt, write, commit, rest))
                if hashing is not None:
                    print("    final hash and checks of a file (mean of %d): %.0f us" % (files, hashing))
    finally:
        pair.close()
    # MB/s is bytes per microsecond: a block's bytes over it are its microseconds.
    print("per block of %d bytes: direct path %.0f us, relay path %.0f us, tls ping-pong %.0f us, cp %.1f us"
          % (BLOCK, BLOCK / figures["direct"], BLOCK / figures["relay"], BLOCK / figures["ping-pong"],
             BLOCK / figures["cp"]))
    print("ratios: direct/ping-pong %.2f (goal at least 0.5: %s), relay/ping-pong %.2f, direct/stream %.2f,"
          " direct/cp %.3f" % (figures["direct"] / figures["ping-pong"],
                               "met" if figures["direct"] >= 0.5 * figures["ping-pong"] else "NOT MET",
                               figures["relay"] / figures["ping-pong"], figures["direct"] / figures["stream"],
                               figures["direct"] / figures["cp"]))


def main(argv):
    if len(argv) >= 2 and argv[1] == "--serve":
        serve(argv[2], argv[3], argv[5:], argv[4])
        return 0
    if len(argv) >= 2 and argv[1] == "--fetch":
        fetch(argv[2], argv[3], [int(a) for a in argv[6:]], argv[4], int(argv[5]))
        return 0
    if len(argv) not in (3, 4, 5):
        print(__doc__)
        return 2
    if os.environ.get("RIG_MODE") != "lo":
        print("transfer_bench: runs inside tools/rig/rig.py wrap (bench/transfer_bench.sh; needs root)")
        return rig.SKIP
    count = int(argv[3]) if len(argv) > 3 else 100
    megabytes = float(argv[4]) if len(argv) > 4 else 2.0
    work = os.path.abspath(argv[2])
    os.makedirs(work)
    try:
        run(os.path.abspath(argv[1]), work, count, megabytes)
    except rig.Failed as e:
        print("transfer_bench: FAILED: %s" % e)
        return 1
    finally:
        # The engines' logs stay for a look when asked for.
        if not os.environ.get("TRANSFER_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
