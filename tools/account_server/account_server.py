"""A stand-in for the product's account server, for the tests of the engine's account link.

Run by Debian's /usr/bin/python3 (it needs `cryptography`); written apart from the engine's own
communication code, from the message tables of the account link only:

    /usr/bin/python3 account_server.py --cert server.pem --key server.key --journal J.jsonl \
        [--scenario S.json] [--tls13-only]

It listens on a free loopback port and prints "port <N>"; it ends when its standard input closes.

The link: TLS 1.2 only (security level 1, so that 1024-bit keys work), then zlib in both directions from
the first application byte on (the engine's stream must begin 78 01, compression level 1; every reply is
deflated at level 1 and sync-flushed), then JSON messages, one per line. A lone "{}" is a ping request
and is answered by a line feed.

Every call line is checked: members "type", "id", "method", "args" in that order, no white space, object
keys in byte order, strings escaped as the engine's JSON writer escapes them, one line feed. Every call is
recorded with its arguments, its time and the result of the checks in the journal, a JSON-lines file.

"authenticate": the challenge is SHA-1(label || master secret || purpose), with the master secret of the
session from the key log (one handshake at a time). "PublicKey" is read as a PKCS#1 DER RSA public key;
recovering the "Signature" (PKCS#1 v1.5, no digest) must give 04 14 || challenge.

The scenario file (JSON) lists, per method, the actions for its calls in order; the last one repeats.
An action is an object with any of:
    "delay": seconds to wait before the rest
    "send": {"method": m, "args": {...}}  a call sent to the engine first (its reply is journalled)
    "reply": data                           the reply's "data" (for "authenticate": merged into the
                                            protocol parameters; a "ServerDate" is added unless the
                                            action has "no_date")
    "error": [code, text]                   an error reply
    "noreply": true                         no reply at all
    "close": true                           the link is closed
Methods without actions are answered with an empty object ("authenticate": parameters and the date).
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import sys
import tempfile
import threading
import time
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

# Shared with the engine: the label hashed before the master secret, and the purpose name after it.
SESSION_LABEL = b"VLSessionKey:"
AUTH_PURPOSE = b"vlregauth"

CALL_KEYS = ["type", "id", "method", "args"]


def escape_text(s, escape_del):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\r":
            out.append("\\r")
        elif o < 0x20 or (o == 0x7F and escape_del):
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical(v, escape_del=True):
    """The engine's compact JSON form of a decoded value, keys in byte order."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return escape_text(v, escape_del)
    if isinstance(v, list):
        return "[" + ",".join(canonical(x, escape_del) for x in v) + "]"
    keys = sorted(v, key=lambda k: k.encode())
    return "{" + ",".join(escape_text(k, escape_del) + ":" + canonical(v[k], escape_del) for k in keys) + "}"


def check_call_line(raw):
    """None when the line is in the engine's form, else what is wrong."""
    if not raw.endswith(b"\n") or raw.endswith(b"\n\n"):
        return "not one line feed"
    text = raw[:-1].decode("utf-8")
    try:
        msg = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        return "not json: %s" % e
    if [k for k, _ in msg] != CALL_KEYS:
        return "members %r" % [k for k, _ in msg]
    value = json.loads(text)
    body = ",".join(escape_text(k, True) + ":" + canonical(value[k]) for k in CALL_KEYS)
    body_del = ",".join(escape_text(k, True) + ":" + canonical(value[k], False) for k in CALL_KEYS)
    if text not in ("{" + body + "}", "{" + body_del + "}"):
        return "not the compact form: %r" % text
    return None


class Journal:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, **record):
        record["time"] = time.time()
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(record, sort_keys=True) + "\n")
            f.flush()


class Scenario:
    def __init__(self, path):
        self.actions = {}
        if path:
            with open(path) as f:
                self.actions = json.load(f)
        self.used = {}
        self.lock = threading.Lock()

    def next(self, method):
        with self.lock:
            steps = self.actions.get(method)
            if not steps:
                return {}
            i = self.used.get(method, 0)
            self.used[method] = i + 1
            return steps[min(i, len(steps) - 1)]


def server_date():
    return time.strftime("%Y%m%dT%H%M%S", time.gmtime())


class Link:
    """One accepted connection."""

    def __init__(self, server, sock, number, master_secret):
        self.server = server
        self.sock = sock
        self.number = number
        self.master_secret = master_secret
        self.deflate = zlib.compressobj(1)
        self.send_lock = threading.Lock()
        self.next_id = 0
        self.closed = False

    def journal(self, **record):
        self.server.journal.write(conn=self.number, **record)

    def send(self, message):
        line = (json.dumps(message, separators=(",", ":")) + "\n").encode()
        with self.send_lock:
            if self.closed:
                return
            data = self.deflate.compress(line) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def close(self):
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def serve(self):
        inflate = zlib.decompressobj()
        first = b""
        pending = b""
        checked_header = False
        try:
            while True:
                try:
                    chunk = self.sock.recv(65536)
                except (OSError, ssl.SSLError):
                    break
                if not chunk:
                    break
                if not checked_header:
                    first += chunk
                    if len(first) < 2:
                        continue
                    self.journal(event="first_bytes", hex=first[:2].hex())
                    checked_header = True
                    chunk = first
                pending += inflate.decompress(chunk)
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    self.message(line + b"\n")
        finally:
            self.journal(event="closed")
            self.close()

    def message(self, raw):
        stripped = raw.strip()
        if not stripped:
            return  # a ping reply
        if stripped == b"{}":
            self.send_raw_ping_reply()
            return
        msg = json.loads(raw)
        if msg.get("type") == 2:
            self.journal(event="engine_reply", message=msg)
            return
        if msg.get("type") != 1:
            self.journal(event="other", message=msg)
            return
        problem = check_call_line(raw)
        method, args, call_id = msg.get("method"), msg.get("args"), msg.get("id")
        record = {"event": "call", "method": method, "args": args, "id": call_id, "line_ok": problem is None}
        if problem:
            record["line_error"] = problem
        action = self.server.scenario.next(method)
        if method == "authenticate":
            record["auth"] = self.check_authentication(args)
        self.journal(**record)
        threading.Thread(target=self.act, args=(method, call_id, action, record.get("auth")), daemon=True).start()

    def send_raw_ping_reply(self):
        with self.send_lock:
            if self.closed:
                return
            data = self.deflate.compress(b"\n") + self.deflate.flush(zlib.Z_SYNC_FLUSH)
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def check_authentication(self, args):
        result = {"ok": False}
        try:
            challenge = hashlib.sha1(SESSION_LABEL + self.master_secret + AUTH_PURPOSE).digest()
            public = base64.b64decode(args["PublicKey"], validate=True)
            signature = base64.b64decode(args["Signature"], validate=True)
            key = serialization.load_der_public_key(public)
            result.update(key_bits=key.key_size, exponent=key.public_numbers().e,
                          public_key=base64.b64encode(public).decode(), signature_bytes=len(signature),
                          idString=args.get("idString"))
            recovered = key.recover_data_from_signature(signature, padding.PKCS1v15(), None)
            result["ok"] = recovered == b"\x04\x14" + challenge
        except Exception as e:  # noqa: BLE001 - every failure is a failed check, journalled
            result["error"] = "%s: %s" % (type(e).__name__, e)
        return result

    def act(self, method, call_id, action, auth):
        if "delay" in action:
            time.sleep(float(action["delay"]))
        if "send" in action:
            self.next_id += 1
            self.send({"type": 1, "id": "s%d" % self.next_id, "method": action["send"]["method"],
                       "args": action["send"].get("args", {})})
        if action.get("close"):
            self.close()
            return
        if action.get("noreply"):
            return
        if "error" in action:
            code, text = action["error"]
            self.send({"type": 2, "id": call_id, "code": code, "error": text})
            return
        if method == "authenticate":
            if auth is not None and not auth.get("ok"):
                self.send({"type": 2, "id": call_id, "code": 3, "error": "authentication failed"})
                return
            data = {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216,
                    "idString": "account-server-standin"}
            if not action.get("no_date"):
                data["ServerDate"] = server_date()
            data.update(action.get("reply", {}))
        else:
            data = action.get("reply", {})
        self.send({"type": 2, "id": call_id, "code": 0, "data": data})


class Server:
    def __init__(self, options):
        self.journal = Journal(options.journal)
        self.scenario = Scenario(options.scenario)
        self.keylog = tempfile.NamedTemporaryFile(prefix="account-keylog-", delete=False).name
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if options.tls13_only:
            ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        else:
            ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("DEFAULT:@SECLEVEL=1")
        ctx.load_cert_chain(options.cert, options.key)
        ctx.keylog_filename = self.keylog
        self.ctx = ctx
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", options.port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.count = 0

    def master_secret(self):
        """The master secret of the latest handshake: the key log's last CLIENT_RANDOM line."""
        secret = b""
        with open(self.keylog) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "CLIENT_RANDOM":
                    secret = bytes.fromhex(parts[2])
        return secret

    def run(self):
        while True:
            raw, _ = self.listener.accept()
            self.count += 1
            number = self.count
            # One handshake at a time: the key log's last line then belongs to this session.
            try:
                tls = self.ctx.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.journal.write(conn=number, event="handshake_failed", error=str(e))
                raw.close()
                continue
            self.journal.write(conn=number, event="connect", tls=tls.version())
            link = Link(self, tls, number, self.master_secret())
            threading.Thread(target=link.serve, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--scenario")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls13-only", action="store_true")
    options = parser.parse_args()
    server = Server(options)
    print("port %d" % server.port, flush=True)

    def end_with_input():
        sys.stdin.read()
        os.unlink(server.keylog)
        os._exit(0)

    threading.Thread(target=end_with_input, daemon=True).start()
    server.run()


if __name__ == "__main__":
    main()
