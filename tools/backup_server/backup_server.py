#!/usr/bin/env python3
"""The backup server stand-in of the tests (standard library only), written apart from the engine's code.

It speaks the engine's RPC messages as AMF3 values over TLS: it inflates what the engine sends from the
first byte and deflates its own stream (a sync flush per message) from its first reply on. It requires
a client certificate from the test authority and accepts 1024-bit keys.

    backup_server.py --cert server.pem --key server.key --ca ca.pem --journal FILE --store DIR

It prints "port N" (the TLS listener) and "control M" (a loopback port that takes one JSON object per
line and answers "ok") and runs until its standard input closes.

Stored fragments are written to DIR/fragments/<hex of the hash bytes>, library databases to
DIR/libraries/<id>.db; the journal holds one JSON object per line: every connection, first bytes, call
(method, sizes, hashes, "complete" flags, in order), reply code and stored object.

Controls (each a member of one JSON object; several may be given at once):
  "drop_after_calls": n     close the TLS connection when the n-th call from now arrives, unanswered
  "drop_after_bytes": n     close it once n more inflated bytes have arrived
  "error_on": {"method": m, "nth": k, "code": c}   answer the k-th call of m from now with error c
  "forget": hash            forget a stored fragment
  "forget_at_offer": {"offer": k, "hash": h}      forget h when the k-th "startUploadLibrary" from now
                            arrives, before it is answered
  "reject_next": {...}      answer the next "startUploadLibrary" with {"handle": null} plus the given
                            members (for instance "missing": [..], [], "x", or none)
  "stall_tls": bool         accept TCP and never finish TLS
  "auth": "fail" | "bad_data" | "ok"
  "auth_delay": seconds     wait that long before answering "authenticate"
  "call_version": bool      after the authentication, call "version" on the engine
  "put_library": {"id": i, "file": path}    keep a copy of the file as the library instance i
  "download_fault": {"kind": k, "count": n}   the next n downloads (default 1) carry fault k:
                            "null_handle", "no_size", "text_size" (the start reply), "huge" (size
                            2^32 - 1 announced for the real bytes), "short" (each chunk one byte short),
                            "empty" (empty chunks), "overlong" (chunks past the announced size), "flip"
                            (the first byte of the stored bytes flipped), "stall" (chunks never answered)
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "relay"))
import amf3  # noqa: E402

PARAMETERS = {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216}
HANDLE_ERROR = 8
NOT_FOUND_ERROR = 9
MAX_MESSAGE = 16 * 1024 * 1024 + 1024


def hash_text(data):
    return base64.b64encode(hashlib.sha256(data).digest()[:24]).decode()


def hash_file_name(text):
    return base64.b64decode(text).hex()


class Journal:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def add(self, **event):
        event["t"] = round(time.time(), 6)
        with self.lock:
            self.file.write(json.dumps(event, default=repr) + "\n")


class State:
    """What the server keeps across connections, and the controls."""

    def __init__(self, store, journal):
        self.lock = threading.Lock()
        self.store = store
        self.journal = journal
        os.makedirs(os.path.join(store, "fragments"), exist_ok=True)
        os.makedirs(os.path.join(store, "libraries"), exist_ok=True)
        self.fragments = set()
        self.libraries = []     # {"id", "guid", "date", "hash", "description", "size"}
        self.handles = {}       # handle -> upload or download record
        self.serial = 0
        self.connections = 0
        # controls
        self.drop_after_calls = None
        self.drop_after_bytes = None
        self.error_on = []      # [method, remaining, code]
        self.forget_at_offer = []  # [remaining offers, hash]
        self.reject_next = None
        self.stall_tls = False
        self.auth = "ok"
        self.call_version = False
        self.auth_delay = 0.0
        self.download_faults = []  # [kind, remaining downloads]

    def next_serial(self):
        self.serial += 1
        return self.serial

    def control(self, c):
        with self.lock:
            if "drop_after_calls" in c:
                self.drop_after_calls = c["drop_after_calls"]
            if "drop_after_bytes" in c:
                self.drop_after_bytes = c["drop_after_bytes"]
            if "error_on" in c:
                e = c["error_on"]
                self.error_on.append([e["method"], e.get("nth", 1), e.get("code", HANDLE_ERROR)])
            if "forget" in c:
                self.forget(c["forget"])
            if "forget_at_offer" in c:
                f = c["forget_at_offer"]
                self.forget_at_offer.append([f["offer"], f["hash"]])
            if "reject_next" in c:
                self.reject_next = c["reject_next"]
            if "stall_tls" in c:
                self.stall_tls = bool(c["stall_tls"])
            if "auth" in c:
                self.auth = c["auth"]
            if "auth_delay" in c:
                self.auth_delay = float(c["auth_delay"])
            if "put_library" in c:
                p = c["put_library"]
                with open(p["file"], "rb") as f:
                    data = f.read()
                with open(os.path.join(self.store, "libraries", "%s.db" % p["id"]), "wb") as f:
                    f.write(data)
                self.libraries.append({"id": p["id"], "guid": "guid-" + p["id"], "date": "20200101T000000",
                                       "hash": None, "description": None, "size": len(data)})
            if "download_fault" in c:
                f = c["download_fault"]
                self.download_faults.append([f["kind"], f.get("count", 1)])
            if "call_version" in c:
                self.call_version = bool(c["call_version"])
        self.journal.add(event="control", control=c)

    def forget(self, h):
        if h in self.fragments:
            self.fragments.discard(h)
            try:
                os.remove(os.path.join(self.store, "fragments", hash_file_name(h)))
            except OSError:
                pass
            self.journal.add(event="forgotten", hash=h)


class NoReply(Exception):
    """The call is left unanswered."""


class CallError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


class Connection:
    def __init__(self, server, sock, number):
        self.server = server
        self.state = server.state
        self.sock = sock
        self.number = number
        self.inflater = zlib.decompressobj()
        self.deflater = zlib.compressobj(6)
        self.first = True
        self.buf = bytearray()
        self.needed = 0
        self.own_calls = 0
        self.closed = False

    def log(self, **event):
        self.state.journal.add(conn=self.number, **event)

    def send(self, message):
        data = amf3.encode(message)
        wire = self.deflater.compress(data) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        self.sock.sendall(wire)

    def close(self, why):
        if self.closed:
            return
        self.closed = True
        self.log(event="drop", why=why)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def run(self):
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except (OSError, ssl.SSLError) as e:
                self.log(event="read_error", error=str(e))
                break
            if not data:
                break
            if self.first:
                self.first = False
                self.log(event="first_bytes", hex=data[:2].hex())
            try:
                plain = self.inflater.decompress(data)
            except zlib.error as e:
                self.log(event="fault", error="corrupt zlib stream: %s" % e)
                break
            with self.state.lock:
                limit = self.state.drop_after_bytes
                if limit is not None:
                    if len(plain) >= limit:
                        self.state.drop_after_bytes = None
                        plain = plain[:limit]
                        cut = True
                    else:
                        self.state.drop_after_bytes = limit - len(plain)
                        cut = False
                else:
                    cut = False
            self.buf += plain
            if not self.decode_all():
                break
            if cut:
                self.close("bytes")
                break
        self.close("end")

    def decode_all(self):
        pos = 0
        while pos < len(self.buf) and len(self.buf) >= self.needed:
            try:
                value, end = amf3.decode_front(self.buf, pos, amf3.Tables())
            except amf3.NeedMore as e:
                if e.needed - pos > MAX_MESSAGE:
                    self.log(event="fault", error="message too long")
                    return False
                self.needed = e.needed - pos
                break
            except (amf3.DecodeError, RecursionError) as e:
                self.log(event="fault", error="undecodable AMF3: %s" % e)
                return False
            self.needed = 0
            pos = end
            if value is None:
                continue
            if not self.message(value):
                del self.buf[:pos]
                return False
        del self.buf[:pos]
        return True

    def message(self, m):
        if not isinstance(m, dict):
            self.log(event="fault", error="message is not an object")
            return True
        if m.get("type") == 2:
            self.log(event="engine_reply", id=m.get("id"), code=m.get("code"), error=m.get("error"))
            return True
        if m.get("type") != 1:
            self.log(event="message", type=m.get("type"))
            return True
        method = m.get("method")
        args = m.get("args") if isinstance(m.get("args"), dict) else {}
        with self.state.lock:
            drop = self.state.drop_after_calls
            if drop is not None:
                drop -= 1
                self.state.drop_after_calls = drop if drop > 0 else None
        self.log(event="call", **self.summary(method, args))
        if drop is not None and drop <= 0:
            self.close("calls")
            return False
        code = None
        with self.state.lock:
            for e in self.state.error_on:
                if e[0] == method and e[1] > 0:
                    e[1] -= 1
                    if e[1] == 0:
                        code = e[2]
        if code is not None:
            self.reply_error(m, code, "stand-in error")
            return True
        try:
            data = self.dispatch(method, args)
        except NoReply:
            self.log(event="unanswered", method=method)
            return True
        except CallError as e:
            self.reply_error(m, e.code, e.text)
            return True
        self.send({"type": 2, "id": m.get("id"), "code": 0, "data": data})
        self.log(event="reply", method=method, code=0)
        if method == "authenticate" and self.state.call_version:
            self.own_calls += 1
            self.send({"type": 1, "id": 1000 + self.own_calls, "method": "version", "args": {}})
            self.log(event="server_call", method="version")
        return True

    def reply_error(self, m, code, text):
        self.send({"type": 2, "id": m.get("id"), "code": code, "error": text})
        self.log(event="reply", method=m.get("method"), code=code, error=text)

    def summary(self, method, args):
        out = {"method": method}
        for k, v in args.items():
            if isinstance(v, (bytes, bytearray)):
                out[k + "_size"] = len(v)
            elif k == "images" and isinstance(v, list):
                out["images"] = v
            elif isinstance(v, (str, int, float, bool)) or v is None:
                out[k] = v
            else:
                out[k] = amf3.typed(v)
        if method == "authenticate":
            out["args"] = {k: amf3.typed(v) for k, v in args.items()}
        return out

    # ---- methods

    def dispatch(self, method, args):
        st = self.state
        if method == "authenticate":
            with st.lock:
                auth = st.auth
                delay = st.auth_delay
            if delay:
                time.sleep(delay)
            if auth == "fail":
                raise CallError(3, "authentication refused")
            if auth == "bad_data":
                return "not parameters"
            return dict(PARAMETERS)
        if method == "startUploadImage":
            h = args.get("hash")
            if not isinstance(h, str):
                raise CallError(1, "no hash")
            with st.lock:
                if h in st.fragments:
                    return None
                handle = st.next_serial()
                st.handles[handle] = {"kind": "image", "hash": h, "data": bytearray()}
                return handle
        if method == "uploadChunk":
            return self.upload_chunk(args)
        if method == "startUploadLibrary":
            return self.start_library(args)
        if method == "getLibraryInstances":
            with st.lock:
                return [{"id": lib["id"], "guid": lib["guid"], "date": lib["date"],
                         "description": lib["description"], "size": lib["size"]} for lib in st.libraries]
        if method == "startDownloadImage":
            h = args.get("hash")
            with st.lock:
                if h not in st.fragments:
                    raise CallError(NOT_FOUND_ERROR, "no such fragment")
            path = os.path.join(st.store, "fragments", hash_file_name(h))
            return self.start_download(path)
        if method == "startDownloadLibrary":
            lid = args.get("id")
            with st.lock:
                if not any(lib["id"] == lid for lib in st.libraries):
                    raise CallError(NOT_FOUND_ERROR, "no such library")
            return self.start_download(os.path.join(st.store, "libraries", "%s.db" % lid))
        if method == "downloadChunk":
            with st.lock:
                rec = st.handles.get(args.get("handle"))
            if not rec or rec["kind"] != "download":
                raise CallError(HANDLE_ERROR, "invalid handle")
            offset = int(args.get("offset", 0))
            size = int(args.get("size", 65536))
            fault = rec.get("fault")
            if fault == "stall":
                raise NoReply()
            if fault == "empty":
                return b""
            out = bytes(rec["data"][offset:offset + size])
            if fault == "short" and out:
                out = out[:-1]
            if fault == "overlong":
                out += b"overlong"
            return out
        raise CallError(2, "method not found")

    def start_download(self, path):
        with open(path, "rb") as f:
            data = f.read()
        with self.state.lock:
            fault = None
            for f in self.state.download_faults:
                if f[1] > 0:
                    f[1] -= 1
                    fault = f[0]
                    break
            self.state.download_faults = [f for f in self.state.download_faults if f[1] > 0]
            handle = self.state.next_serial()
            if fault == "flip" and data:
                data = bytes([data[0] ^ 1]) + data[1:]
            self.state.handles[handle] = {"kind": "download", "data": data, "fault": fault}
        if fault:
            self.log(event="download_fault", kind=fault, handle=handle)
        if fault == "null_handle":
            return {"size": len(data), "handle": None}
        if fault == "no_size":
            return {"handle": handle}
        if fault == "text_size":
            return {"size": str(len(data)), "handle": handle}
        if fault == "huge":
            return {"size": 2 ** 32 - 1, "handle": handle}
        return {"size": len(data), "handle": handle}

    def upload_chunk(self, args):
        st = self.state
        with st.lock:
            rec = st.handles.get(args.get("handle"))
        if not rec or rec["kind"] not in ("image", "library"):
            raise CallError(HANDLE_ERROR, "invalid handle")
        data = args.get("data")
        if not isinstance(data, (bytes, bytearray)):
            raise CallError(1, "no data")
        rec["data"] += data
        if not args.get("complete"):
            return None
        with st.lock:
            st.handles.pop(args.get("handle"), None)
        got = hash_text(bytes(rec["data"]))
        if got != rec["hash"]:
            self.log(event="hash_mismatch", kind=rec["kind"], offered=rec["hash"], got=got)
            raise CallError(HANDLE_ERROR, "hash mismatch")
        if rec["kind"] == "image":
            path = os.path.join(st.store, "fragments", hash_file_name(rec["hash"]))
            with open(path, "wb") as f:
                f.write(rec["data"])
            with st.lock:
                st.fragments.add(rec["hash"])
            self.log(event="stored", kind="image", hash=rec["hash"], size=len(rec["data"]))
        else:
            lib = rec["library"]
            with open(os.path.join(st.store, "libraries", "%s.db" % lib["id"]), "wb") as f:
                f.write(rec["data"])
            lib["size"] = len(rec["data"])
            with st.lock:
                st.libraries.append(lib)
            self.log(event="stored", kind="library", hash=rec["hash"], size=len(rec["data"]),
                     id=lib["id"], guid=lib["guid"], date=lib["date"])
        return None

    def start_library(self, args):
        st = self.state
        images = args.get("images")
        with st.lock:
            for f in st.forget_at_offer:
                f[0] -= 1
                if f[0] == 0:
                    st.forget(f[1])
            st.forget_at_offer = [f for f in st.forget_at_offer if f[0] > 0]
            reject = st.reject_next
            st.reject_next = None
            if reject is not None:
                out = {"handle": None}
                out.update(reject)
                self.log(event="offer", result="rejected", reply=amf3.typed(out))
                return out
            if not isinstance(images, list):
                raise CallError(1, "no images")
            missing = [h for h in images if h not in st.fragments]
            if missing:
                self.log(event="offer", result="rejected", missing=missing)
                return {"handle": None, "missing": missing}
            handle = st.next_serial()
            guid = args.get("guid") or "guid-%d" % handle
            lib = {"id": "lib-%d" % handle, "guid": guid,
                   "date": time.strftime("%Y%m%dT%H%M%S", time.gmtime()),
                   "hash": args.get("hash"), "description": args.get("description"), "size": 0}
            st.handles[handle] = {"kind": "library", "hash": args.get("hash"), "data": bytearray(),
                                  "library": lib}
            self.log(event="offer", result="accepted", id=lib["id"])
            return {"handle": handle, "guid": guid, "id": lib["id"], "date": lib["date"]}


class TlsServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state, context):
        self.state = state
        self.context = context
        super().__init__(("127.0.0.1", 0), TlsHandler)


class TlsHandler(socketserver.BaseRequestHandler):
    def handle(self):
        st = self.server.state
        with st.lock:
            st.connections += 1
            number = st.connections
            stall = st.stall_tls
        st.journal.add(event="connect", conn=number, stall=stall)
        if stall:
            # Holds the TCP connection without a TLS answer until the engine gives up.
            try:
                while self.request.recv(4096):
                    pass
            except OSError:
                pass
            st.journal.add(event="close", conn=number)
            return
        try:
            tls = self.server.context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            st.journal.add(event="tls_failed", conn=number, error=str(e))
            return
        peer = tls.getpeercert() or {}
        subject = dict(x[0] for x in peer.get("subject", ()))
        st.journal.add(event="tls", conn=number, version=tls.version(), client=subject.get("commonName"))
        try:
            Connection(self.server, tls, number).run()
        except (OSError, ssl.SSLError) as e:
            st.journal.add(event="write_error", conn=number, error=str(e))
        st.journal.add(event="close", conn=number)


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            self.serve_lines()
        except OSError:
            pass  # the test closed its end after the answer

    def serve_lines(self):
        for line in self.rfile:
            line = line.strip()
            if not line:
                continue
            try:
                self.server.state.control(json.loads(line))
                self.wfile.write(b"ok\n")
            except (ValueError, KeyError, TypeError) as e:
                self.wfile.write(("error %s\n" % e).encode())
            self.wfile.flush()


class ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state):
        self.state = state
        super().__init__(("127.0.0.1", 0), ControlHandler)


def make_context(cert, key, ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.set_ciphers("DEFAULT:@SECLEVEL=1")
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--journal", required=True)
    p.add_argument("--store", required=True)
    a = p.parse_args()
    state = State(a.store, Journal(a.journal))
    server = TlsServer(state, make_context(a.cert, a.key, a.ca))
    control = ControlServer(state)
    for s in (server, control):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1])
    print("control %d" % control.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()
    control.shutdown()


if __name__ == "__main__":
    main()
