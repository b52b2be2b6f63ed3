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
    "issue": {"names": [..], "not_before": s, "not_after": s}
                                            ("getClientCertificate", "setUsername") the reply is a
                                            client certificate that the stand-in's own authority issues
                                            for the public key that "authenticate" proved: directory-name
                                            alternative names CN=<name>, valid from now + not_before to
                                            now + not_after seconds (defaults -86400 and 31536000)
Methods without actions are answered with an empty object ("authenticate": parameters and the date),
but for these, which answer as the real server would:
    "getClientCertificate", "setUsername"   an issued certificate as above, without names
    "getIssuerCertificate"                  the authority's certificate (Base64 DER)
    "startFileUpload"                       a new upload handle ("u1", "u2", ...); a "reply" (null
                                            included) replaces it
    "uploadFileChunk"                       an empty object; the chunk joins its handle's data, and the
                                            chunk marked complete ends the file: the journal gets an
                                            "upload" record with the file's name, its chunk count and
                                            "Complete" flags, and its bytes in Base64 ("content"),
                                            unpacked with gzip when the name ends in ".gz" (else
                                            "unpack_error")
"""
import datetime
import gzip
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

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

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


class Authority:
    """The stand-in's own issuing authority for client certificates."""

    def __init__(self):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Account Stand-in Authority")])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.name = name
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key()).serial_number(1)
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=3650))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .sign(self.key, hashes.SHA256()))
        self.serial = 1

    def der(self):
        return self.cert.public_bytes(serialization.Encoding.DER)

    def issue(self, public_key, names=(), not_before=-86400, not_after=31536000):
        self.serial += 1
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "engine")]))
                   .issuer_name(self.name).public_key(public_key).serial_number(self.serial)
                   .not_valid_before(now + datetime.timedelta(seconds=not_before))
                   .not_valid_after(now + datetime.timedelta(seconds=not_after)))
        if names:
            builder = builder.add_extension(x509.SubjectAlternativeName([
                x509.DirectoryName(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, n)])) for n in names
            ]), critical=False)
        return builder.sign(self.key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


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
        self.public_key = None
        self.uploads = {}
        self.upload_lock = threading.Lock()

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
        if method == "uploadFileChunk" and not action.get("close") and "error" not in action:
            self.take_chunk(args)
        threading.Thread(target=self.act, args=(method, call_id, action, record.get("auth"), args or {}),
                         daemon=True).start()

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
            if result["ok"]:
                self.public_key = key
        except Exception as e:  # noqa: BLE001 - every failure is a failed check, journalled
            result["error"] = "%s: %s" % (type(e).__name__, e)
        return result

    def act(self, method, call_id, action, auth, args):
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
        elif "reply" in action:
            data = action["reply"]
        elif method in ("getClientCertificate", "setUsername"):
            issue = action.get("issue", {})
            if self.public_key is None:
                self.send({"type": 2, "id": call_id, "code": 3, "error": "not authenticated"})
                return
            der = self.server.authority.issue(self.public_key, issue.get("names", []),
                                              issue.get("not_before", -86400), issue.get("not_after", 31536000))
            data = base64.b64encode(der).decode()
        elif method == "getIssuerCertificate":
            data = base64.b64encode(self.server.authority.der()).decode()
        elif method == "startFileUpload":
            with self.upload_lock:
                self.server.upload_count += 1
                data = "u%d" % self.server.upload_count
                self.uploads[data] = {"filename": args.get("Filename"), "start_complete": args.get("Complete"),
                                      "data": b"", "chunks": 0, "complete": []}
        else:
            data = {}
        self.send({"type": 2, "id": call_id, "code": 0, "data": data})

    def take_chunk(self, args):
        with self.upload_lock:
            upload = self.uploads.get(args.get("Handle"))
            if upload is None:
                self.journal(event="unknown_handle", handle=args.get("Handle"))
                return
            upload["data"] += base64.b64decode(args.get("Data", ""))
            upload["chunks"] += 1
            upload["complete"].append(args.get("Complete"))
            if not args.get("Complete"):
                return
            del self.uploads[args.get("Handle")]
        record = {"event": "upload", "filename": upload["filename"], "handle": args.get("Handle"),
                  "chunks": upload["chunks"], "complete": upload["complete"],
                  "start_complete": upload["start_complete"]}
        content = upload["data"]
        if (upload["filename"] or "").endswith(".gz"):
            try:
                content = gzip.decompress(content)
            except Exception as e:  # noqa: BLE001 - journalled for the test to see
                record["unpack_error"] = "%s: %s" % (type(e).__name__, e)
        record["content"] = base64.b64encode(content).decode()
        self.journal(**record)


class Server:
    def __init__(self, options):
        self.journal = Journal(options.journal)
        self.scenario = Scenario(options.scenario)
        self.authority = Authority()
        self.upload_count = 0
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
