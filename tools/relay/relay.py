#!/usr/bin/env python3
"""The relay server stand-in of the tests (standard library only), written apart from the engine's code.

It speaks the engine's RPC framing over TLS, JSON lines or AMF3 chosen by the first byte, optionally
deflated, registers engines, keeps their pings, relays sessions between clients and engines, carries the
peer signalling calls, hosts virtual engines, and logs every connection, message and fault as JSON lines.

Used as a module, it runs its own asyncio loop in a thread:

    relay = Relay(RelayConfig(cert=..., key=..., ca=...))
    relay.start()          # relay.ports: the listening ports
    ...
    relay.stop()

As a program it prints "port N" for each listener and runs until its standard input closes:

    relay.py --cert relay.pem --key relay.key --ca ca.pem [--ports 2] [--minute 60] [--log FILE]

Every control is an attribute of `relay.controls`; the actions (`close_link`, `send_notification`, ...)
are methods of `Relay` that may be called from any thread. See README.md for the choices it makes where
the engine leaves the relay open.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import amf3  # noqa: E402

# The engine's error codes.
MALFORMED_CALL = 1
METHOD_NOT_FOUND = 2
PERMISSION_DENIED = 3
HANDLE_ERROR = 8
NOT_FOUND_ERROR = 9
CONNECTION_FAILURE = 10

PARAMETERS = {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216}
MAX_BUFFERED = 16 * 1024 * 1024 + 1024
ZLIB_HEADERS = (b"\x78\x01", b"\x78\x9c")
TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class CallError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


def id_key(v):
    """A hashable key of a json value that keeps its type: 5 and 5.0 and "5" differ."""
    return json.dumps(amf3.typed(v))


def jsonable(v):
    """`v` as the engine's JSON encoder writes it: binary values become Base64 text."""
    if isinstance(v, (bytes, bytearray)):
        return base64.b64encode(bytes(v)).decode()
    if isinstance(v, dict):
        return {k: jsonable(e) for k, e in v.items()}
    if isinstance(v, (list, tuple)):
        return [jsonable(e) for e in v]
    return v


def cert_names(info):
    """Relay ids from a verified certificate's decoded form: the subject common name, then the common
    names of the directory-name alternative names, in order."""
    ids = []
    for rdn in info.get("subject", ()):
        for k, v in rdn:
            if k == "commonName":
                ids.append(v)
                break
        if ids:
            break
    for kind, value in info.get("subjectAltName", ()):
        if kind == "DirName":
            for rdn in value:
                for k, v in rdn:
                    if k == "commonName":
                        ids.append(v)
    return ids


def make_server_context(cert, key, ca, verify_clients=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Engine keys are 1024-bit; the default security level of the system refuses them.
    ctx.set_ciphers("DEFAULT:@SECLEVEL=1")
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    if verify_clients:
        ctx.load_verify_locations(ca)
        ctx.verify_mode = ssl.CERT_OPTIONAL
    return ctx


class Controls:
    """What the tests change in the stand-in's behaviour. Read at the moment each message is handled."""

    def __init__(self):
        # "register"
        self.register_fail = None        # (code, text)
        self.register_redirect = None    # {"host": ..., "port": ...}
        self.register_address = None     # text reported as the endpoint address
        self.register_delay = 0.0        # seconds before the reply
        # pings
        self.answer_request_ping = True
        self.send_pings = True
        # relayed sessions
        self.session_id_kind = "text"    # "text", "int" or "array"
        self.connect_redirect = None     # the stand-in answers "connect" with {"redirect": ...}
        self.forged_certificate = None   # bytes put in "endpoint"."certificate" instead of the client's
        self.reply_delay = 0.0           # seconds before a forwarded reply goes on
        self.drop_replies = False        # forwarded replies are dropped (logged)
        # signalling
        self.check_from = True
        # AMF3 reference tables of new connections kept across messages (the engine starts each
        # message with fresh tables, so this only serves a peer that keeps them)
        self.keep_tables = False


class Log:
    """The event log: JSON lines in a file (when given) and in memory, with waits on new events."""

    def __init__(self, path=None):
        self.events = []
        self.cond = threading.Condition()
        self.file = open(path, "a", buffering=1) if path else None

    def add(self, **event):
        event["t"] = round(time.time(), 6)
        with self.cond:
            self.events.append(event)
            if self.file:
                self.file.write(json.dumps(event, default=repr) + "\n")
            self.cond.notify_all()

    def wait(self, predicate, timeout=30.0):
        """The first event for which `predicate` holds, waiting up to `timeout` seconds; None then."""
        end = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                for e in self.events[seen:]:
                    if predicate(e):
                        return e
                seen = len(self.events)
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def faults(self):
        with self.cond:
            return [e for e in self.events if e["event"] == "fault"]

    def close(self):
        if self.file:
            self.file.close()


class Session:
    def __init__(self, sid, engine, client, certificate):
        self.sid = sid
        self.engine = engine          # a registered Conn or a VirtualEngine
        self.client = client          # the client's Conn
        self.certificate = certificate
        self.open = True
        self.omit_session_id = False


class Conn:
    """One accepted connection: its codec state and what the stand-in knows of it."""

    counter = 0

    def __init__(self, relay, reader, writer, listener, tls, direct_engine=None):
        Conn.counter += 1
        self.name = "c%d" % Conn.counter
        self.relay = relay
        self.reader = reader
        self.writer = writer
        self.listener = listener
        self.direct_engine = direct_engine
        peer = writer.get_extra_info("peername") or ("?", 0)
        self.address, self.port = peer[0], peer[1]
        self.tls = tls
        sslobj = tls.obj
        self.certificate = sslobj.getpeercert(True) if sslobj else None
        info = sslobj.getpeercert() if sslobj and self.certificate else {}
        self.cert_info = info or {}
        self.relay_ids = cert_names(self.cert_info) if self.certificate else []
        self.tls_version = sslobj.version() if sslobj else None
        self.codec = Codec(keep_tables=relay.controls.keep_tables)
        self.codec.decided = lambda p, c: relay.log.add(event="protocol", conn=self.label(), protocol=p,
                                                         compressed=c)
        self.registered = False
        self.session = None           # the session of a client connection
        self.ping_task = None
        self.closed = False

    @property
    def protocol(self):
        return self.codec.protocol

    @property
    def compressed(self):
        return self.codec.compressed

    @property
    def engine_id(self):
        return self.relay_ids[0] if self.relay_ids else None

    def label(self):
        return "%s %s:%d" % (self.name, self.address, self.port)

    # ----- output -------------------------------------------------------------------------------------
    def send(self, message):
        if self.closed:
            return False
        plain = self.codec.encode_plain(message)
        self.relay.log.add(event="message", dir="out", conn=self.label(), raw=plain.hex(),
                           value=amf3.typed(message))
        try:
            self.writer.write(self.tls.wrap(self.codec.wrap(plain)))
        except Exception as e:  # a connection that went away meanwhile
            self.relay.log.add(event="fault", conn=self.label(), what="write failed: %s" % e)
        return True

    def reply(self, call_id, data):
        self.send({"type": 2, "id": call_id, "code": 0, "data": data})

    def error(self, call_id, code, text):
        self.send({"type": 2, "id": call_id, "code": code, "error": text})

    def notify(self, kind, data):
        self.send({"type": 3, "kind": kind, "data": data})


class Tls:
    """The TLS side of one accepted connection, over memory buffers: handshake failures stay visible
    (with the peer's address) and the close alert is the stand-in's to send or leave out."""

    def __init__(self, context):
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.eof = False

    def flush(self, writer):
        out = self.outgoing.read()
        if out:
            writer.write(out)

    async def handshake(self, reader, writer):
        while True:
            try:
                self.obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush(writer)
                data = await reader.read(65536)
                if not data:
                    raise ConnectionError("closed during the handshake")
                self.incoming.write(data)
        self.flush(writer)

    def read(self, data):
        self.incoming.write(data)
        out = bytearray()
        while True:
            try:
                chunk = self.obj.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                self.eof = True
                break
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def wrap(self, plain):
        self.obj.write(plain)
        return self.outgoing.read()

    def close_alert(self):
        try:
            self.obj.unwrap()
        except ssl.SSLError:
            pass
        return self.outgoing.read()


class Codec:
    """The byte side of one connection: compression and protocol, decided up front (a client) or from
    the first bytes (a server), and the encoding of messages both ways."""

    def __init__(self, protocol=None, compressed=None, keep_tables=False):
        self.protocol = protocol      # "json" or "amf3"
        self.compressed = compressed
        self.inflater = zlib.decompressobj() if compressed else None
        self.deflater = zlib.compressobj(1) if compressed else None
        self.raw = bytearray()        # bytes not yet inflated or not yet decided
        self.buf = bytearray()        # plain bytes not yet decoded
        # AMF3 reference tables kept per connection and direction instead of fresh ones per message.
        self.keep_tables = keep_tables
        self.in_tables = amf3.Tables()
        self.out_tables = amf3.Tables()
        self.decided = None           # called once with (protocol, compressed)
        self.needed = 0               # the buffer length below which decoding cannot get further
        self.scanned = 0              # JSON: bytes of the buffer known to hold no line feed

    def encode_plain(self, message):
        if self.protocol == "json":
            if message is None:
                return b"\n"
            return json.dumps(jsonable(message), separators=(",", ":"), ensure_ascii=False).encode(
                "utf-8", "surrogateescape") + b"\n"
        tables = self.out_tables if self.keep_tables else amf3.Tables()
        return amf3.encode(message, tables)

    def wrap(self, plain):
        """The bytes that carry `plain` on the wire: deflated at level 1 with a sync flush per message."""
        if self.compressed:
            return self.deflater.compress(plain) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        return plain

    def feed(self, data):
        """(plain bytes, value, is a ping reply) of each message completed by the bytes read. Raises
        ValueError (with the reason) on bytes that cannot be read."""
        self.raw += data
        if self.compressed is None:
            if not self.raw:
                return []
            if self.raw[0] == 0x78:
                if len(self.raw) < 2:
                    return []
                self.compressed = bytes(self.raw[:2]) in ZLIB_HEADERS
            else:
                self.compressed = False
            if self.compressed:
                self.inflater = zlib.decompressobj()
                self.deflater = zlib.compressobj(1)
        if self.compressed:
            try:
                plain = self.inflater.decompress(bytes(self.raw), MAX_BUFFERED)
            except zlib.error as e:
                raise ValueError("corrupt zlib stream: %s" % e)
            if self.inflater.unconsumed_tail:
                raise ValueError("inflated message too long")
        else:
            plain = bytes(self.raw)
        self.raw = bytearray()
        self.buf += plain
        if self.protocol is None:
            if not self.buf:
                return []
            first = self.buf[0]
            if first == 0x0A:
                self.protocol = "amf3"
            elif first in b"{ \t\r\x0b\x0c":
                self.protocol = "json"
            else:
                raise ValueError("failed to determine protocol (first byte 0x%02x)" % first)
            if self.decided:
                self.decided(self.protocol, self.compressed)
        out = []
        if self.protocol == "json":
            while True:
                nl = self.buf.find(b"\n", self.scanned)
                if nl < 0:
                    if len(self.buf) > MAX_BUFFERED:
                        raise ValueError("message too long")
                    self.scanned = len(self.buf)
                    break
                self.scanned = 0
                line = bytes(self.buf[:nl])
                del self.buf[:nl + 1]
                text = line.strip(b" \t\r\x0b\x0c")
                if not text:
                    out.append((line + b"\n", None, True))
                    continue
                try:
                    value = json.loads(text.decode("utf-8", "surrogateescape"))
                except ValueError as e:
                    raise ValueError("undecodable JSON: %s" % e)
                out.append((line + b"\n", value, False))
        else:
            pos = 0
            # A value cut short is decoded again from its start, once enough bytes have come for the
            # piece it stopped in (a large binary is not decoded again for every read).
            while pos < len(self.buf) and len(self.buf) >= self.needed:
                tables = self.in_tables if self.keep_tables else amf3.Tables()
                try:
                    value, end = amf3.decode_front(self.buf, pos, tables)
                except amf3.NeedMore as e:
                    if len(self.buf) - pos > MAX_BUFFERED or e.needed - pos > MAX_BUFFERED:
                        raise ValueError("message too long")
                    self.needed = e.needed - pos
                    break
                except (amf3.DecodeError, RecursionError) as e:
                    raise ValueError("undecodable AMF3 at byte %d: %s" % (pos, e))
                self.needed = 0
                out.append((bytes(self.buf[pos:end]), value, value is None))
                pos = end
            del self.buf[:pos]
        return out


class VirtualEngine:
    """An engine hosted inside the stand-in: relay ids as a certificate would carry them, protocol
    parameters for "connect", a handler table for later calls, and a log of the peer messages it gets.

    handlers: method name -> function(args, session) returning the reply data or raising CallError.
    """

    def __init__(self, engine_id, names=(), handlers=None, password=None):
        self.engine_id = engine_id
        self.relay_ids = [engine_id] + list(names)
        self.handlers = dict(handlers or {})
        self.password = password
        self.relay = None
        self.received = []            # (method, data) of every peer notification it got
        # controls of its "connect" answer
        self.refuse = None            # (code, text)
        self.redirect = None
        self.engine_finder = None     # {"key": ..., "port": ...}
        self.engine_direct = None     # {"address": ..., "port": ...}
        self.omit_session_id = False
        self.salt = base64.b64encode(secrets.token_bytes(6)).decode()
        self.challenges = {}
        self.logged_in = set()
        self.direct_port = None
        self.direct_server = None
        self.finder = None
        self.finder_port = None

    def label(self):
        return "virtual %s" % self.engine_id

    # ----- what the relay hands it --------------------------------------------------------------------
    def answer_connect(self, args, session):
        if self.refuse:
            raise CallError(*self.refuse)
        if self.redirect is not None:
            return {"redirect": self.redirect}
        data = dict(PARAMETERS)
        if session is not None:
            if self.engine_finder is not None:
                data["EngineFinder"] = self.engine_finder
            if self.engine_direct is not None:
                data["EngineDirect"] = self.engine_direct
            if self.password is not None:
                challenge = base64.b64encode(secrets.token_bytes(6)).decode()
                self.challenges[id_key(session.sid)] = challenge
                data.update({"PasswordProtocol": 2, "PasswordSalt": self.salt,
                             "PasswordChallenge": challenge})
        else:
            data["SessionId"] = False
        return data

    def call(self, method, args, session):
        if method == "login" and self.password is not None:
            return self.login(args, session)
        handler = self.handlers.get(method)
        if handler is None:
            raise CallError(METHOD_NOT_FOUND, "method not found: %s" % method)
        return handler(args, session)

    def login(self, args, session):
        key = id_key(session.sid) if session else "direct"
        challenge = self.challenges.get(key)
        verifier = args.get("Verifier") if isinstance(args.get("Verifier"), str) else ""

        def h(t):
            return hashlib.sha1(t.encode()).hexdigest()

        x = h(self.salt + self.password)
        if challenge is None or args.get("Password") != h(verifier + h(challenge + x)):
            raise CallError(PERMISSION_DENIED, "password mismatch")
        self.logged_in.add(key)
        return {"Confirm": h(verifier + x)}

    def peer_notification(self, method, data):
        self.received.append((method, data))

    # ----- what it sends as itself --------------------------------------------------------------------
    def notify_once(self, ids, message, from_ids=None):
        args = {"ids": ids, "message": message}
        if from_ids is not None:
            args["from"] = from_ids
        return self.relay.run(lambda: self.relay._signal(self, "notify_once", args))

    def notify_client(self, session, kind, data):
        """A notification to the client of one of its sessions, as an engine's "notification" does."""
        def act():
            if session.open and session.client is not None:
                session.client.notify(kind, data)
        self.relay.run(act)

    def notify_connect(self, message_map, from_ids=(), include_online=True):
        args = {"from": list(from_ids), "include_online": include_online, "message_map": message_map}
        return self.relay.run(lambda: self.relay._signal(self, "notify_connect", args))

    # ----- direct connections and the local-network finder --------------------------------------------
    def start_direct(self, cert, key, ca):
        """Accepts direct TLS connections on a loopback port of its own with its own certificate."""
        ctx = make_server_context(cert, key, ca)
        relay = self.relay

        async def start():
            server = await asyncio.start_server(
                lambda r, w: relay._serve(r, w, "direct", ctx, direct_engine=self), "127.0.0.1", 0)
            return server

        self.direct_server = relay.run_async(start())
        self.direct_port = self.direct_server.sockets[0].getsockname()[1]
        return self.direct_port

    def start_finder(self, key_text, tls_port=None):
        """Answers UDP probes with `key_text` and the TLS port (the direct port by default), through the
        discovery stand-in peer. Needs a namespace of the test's own for broadcast probes."""
        port = tls_port if tls_port is not None else self.direct_port
        self.finder = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(TOOLS, "discovery", "peer.py"), "server", "--key", key_text,
             "--port", str(port), "--bind-port", "0"], stdout=subprocess.PIPE, text=True)
        line = self.finder.stdout.readline().split()
        if len(line) != 2 or line[0] != "udp":
            raise RuntimeError("the finder did not start: %r" % line)
        self.finder_port = int(line[1])
        return self.finder_port

    def stop(self):
        if self.finder:
            self.finder.kill()
            self.finder.wait()
            self.finder = None
        if self.direct_server:
            self.relay.run(self.direct_server.close)
            self.direct_server = None


class RelayConfig:
    def __init__(self, cert, key, ca, ports=1, host="127.0.0.1", minute=60.0, log_path=None,
                 port_numbers=None):
        self.cert, self.key, self.ca = cert, key, ca
        self.ports = ports
        self.port_numbers = port_numbers  # fixed ports instead of ones the system chooses
        self.host = host
        self.minute = minute              # the length of a relay minute, in seconds
        self.log_path = log_path


class Relay:
    def __init__(self, config):
        self.config = config
        self.controls = Controls()
        self.log = Log(config.log_path)
        self.loop = None
        self.thread = None
        self.servers = []
        self.ports = []
        self.conns = []
        self.virtual = []
        self.sessions = {}        # session id key -> Session
        self.granted = {}         # (certificate, engine id, session id key) -> session id
        self.forwarded = {}       # (engine conn name, forwarded id key) -> (client conn, client id, session, method)
        self.connect_store = {}   # (sender, relay id) -> (message, from ids)
        self.notices = {}         # sender -> ordered list of relay ids to tell when its link ends
        self.session_counter = 0

    # ----- running ------------------------------------------------------------------------------------
    def start(self):
        ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.loop.set_exception_handler(self._loop_exception)

        def run():
            asyncio.set_event_loop(self.loop)
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, name="relay", daemon=True)
        self.thread.start()
        ready.wait()
        ctx = make_server_context(self.config.cert, self.config.key, self.config.ca)
        numbers = self.config.port_numbers or [0] * self.config.ports

        async def listen():
            for n in numbers:
                port_box = {}
                server = await asyncio.start_server(
                    lambda r, w, box=port_box: self._serve(r, w, box.get("port"), ctx), self.config.host, n)
                port_box["port"] = server.sockets[0].getsockname()[1]
                self.servers.append(server)
                self.ports.append(port_box["port"])

        self.run_async(listen())
        self.log.add(event="listening", ports=self.ports, host=self.config.host)
        return self.ports

    def stop(self):
        for ve in list(self.virtual):
            ve.stop()

        async def close_all():
            for s in self.servers:
                s.close()
            for c in list(self.conns):
                c.writer.transport.abort()
            await asyncio.sleep(0)

        if self.loop:
            try:
                self.run_async(close_all(), timeout=10)
            finally:
                self.loop.call_soon_threadsafe(self.loop.stop)
                self.thread.join(10)
                self.loop.close()
                self.loop = None
        self.log.close()

    def run_async(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def run(self, fn, timeout=30):
        """Runs `fn` on the stand-in's loop and returns its result."""
        async def call():
            return fn()
        return self.run_async(call(), timeout)

    def _loop_exception(self, loop, context):
        # Failed TLS handshakes (a foreign authority, a client that refuses the stand-in) land here.
        exc = context.get("exception")
        self.log.add(event="fault", conn=None, what="%s: %s" % (context.get("message"), exc))

    # ----- actions for tests --------------------------------------------------------------------------
    def add_virtual_engine(self, ve):
        ve.relay = self
        self.run(lambda: self.virtual.append(ve))
        self.log.add(event="virtual", engine=ve.engine_id, relay_ids=ve.relay_ids)
        return ve

    def registered(self, engine_id):
        """The registered connections of an engine."""
        return self.run(lambda: [c for c in self.conns if c.registered and c.engine_id == engine_id])

    def close_link(self, engine_id, alert=True):
        """Closes every registered link of the engine, with a TLS close alert or by dropping the socket."""
        def act():
            for c in self.conns:
                if c.registered and c.engine_id == engine_id:
                    self.log.add(event="close_link", conn=c.label(), alert=alert)
                    if alert:
                        c.writer.write(c.tls.close_alert())
                        c.writer.close()
                    else:
                        c.writer.transport.abort()
        self.run(act)

    def send_notification(self, engine_id, kind, data):
        def act():
            for c in self.conns:
                if c.registered and c.engine_id == engine_id:
                    c.notify(kind, data)
        self.run(act)

    def stop_pings(self):
        self.controls.send_pings = False

    # ----- connections --------------------------------------------------------------------------------
    async def _serve(self, reader, writer, listener, context, direct_engine=None):
        peer = writer.get_extra_info("peername") or ("?", 0)
        tls = Tls(context)
        try:
            await asyncio.wait_for(tls.handshake(reader, writer), 30)
        except (ssl.SSLError, OSError, asyncio.TimeoutError) as e:
            self.log.add(event="fault", conn=None, what="handshake failed from %s:%d: %s" % (peer[0], peer[1], e))
            writer.transport.abort()
            return
        conn = Conn(self, reader, writer, listener, tls, direct_engine)
        self.conns.append(conn)
        self.log.add(event="open", conn=conn.label(), listener=listener, tls=conn.tls_version,
                     certificate=conn.relay_ids if conn.certificate else None,
                     direct=direct_engine.engine_id if direct_engine else None)
        try:
            # Bytes that came with the end of the handshake wait in the TLS buffer already.
            data = b""
            while True:
                data = conn.tls.read(data)
                conn.tls.flush(writer)
                try:
                    messages = conn.codec.feed(data)
                except ValueError as e:
                    self.log.add(event="fault", conn=conn.label(), what=str(e), raw=bytes(data[:256]).hex())
                    break
                for raw, value, ping in messages:
                    self.log.add(event="message", dir="in", conn=conn.label(), raw=raw.hex(),
                                 value=amf3.typed(value), protocol=conn.protocol, compressed=conn.compressed)
                    try:
                        await self._dispatch(conn, value, ping)
                    except Exception as e:  # a fault of the stand-in itself stays on this connection
                        self.log.add(event="fault", conn=conn.label(), what="internal: %r" % e)
                if conn.tls.eof:
                    # The peer's close alert, after what came before it, is answered with ours.
                    writer.write(conn.tls.close_alert())
                    break
                if conn.closed:
                    break
                data = await reader.read(65536)
                if not data:
                    break
        except (ConnectionError, ssl.SSLError, OSError) as e:
            self.log.add(event="fault", conn=conn.label(), what="read failed: %s" % e)
        finally:
            await self._closed(conn)

    async def _closed(self, conn):
        if conn in self.conns:
            self.conns.remove(conn)
        conn.closed = True
        if conn.ping_task:
            conn.ping_task.cancel()
        try:
            conn.writer.close()
        except Exception:
            pass
        if conn.codec.buf or conn.codec.raw:
            self.log.add(event="fault", conn=conn.label(), what="link ended inside a message (%d bytes)" %
                         (len(conn.codec.buf) + len(conn.codec.raw)))
        self.log.add(event="close", conn=conn.label())
        # A client's sessions end with its connection: the engine is told.
        s = conn.session
        if s and s.open:
            self._end_session(s)
            if isinstance(s.engine, Conn):
                s.engine.notify("logout", s.sid)
        # Replies still due to this client are dropped when they come; calls this engine still owed
        # are answered with an error, so that no client waits on a link that is gone.
        for k, v in list(self.forwarded.items()):
            if v[0] is conn:
                self.forwarded[k] = (None,) + v[1:]
            elif k[0] == conn.name:
                del self.forwarded[k]
                if v[0] is not None:
                    v[0].error(v[1], CONNECTION_FAILURE, "engine link closed")
        if conn.registered:
            conn.registered = False
            for s in [s for s in self.sessions.values() if s.engine is conn]:
                self._end_session(s)
            self._sender_gone(conn)

    def _sender_gone(self, sender):
        for k in [k for k in self.connect_store if k[0] is sender]:
            del self.connect_store[k]
        ids = self.notices.pop(sender, [])
        if ids:
            self._deliver(sender, ids, "peer_disconnect", {"ids": [sender.engine_id]})

    def _end_session(self, s):
        s.open = False
        self.sessions.pop(id_key(s.sid), None)

    # ----- dispatch -----------------------------------------------------------------------------------
    async def _dispatch(self, conn, value, ping):
        if ping:
            return  # a ping reply: only logged
        if not isinstance(value, dict):
            self.log.add(event="fault", conn=conn.label(), what="object expected")
            return
        if not value:
            conn.send(None)  # a ping request gets the ping reply
            return
        kind = value.get("type")
        if kind == 1:
            await self._call(conn, value)
        elif kind in (2, 4):
            await self._reply(conn, value)
        elif kind == 3:
            self._notification(conn, value)
        else:
            self.log.add(event="fault", conn=conn.label(), what="invalid message type %r" % (kind,))

    async def _call(self, conn, m):
        call_id, method, args = m.get("id"), m.get("method"), m.get("args")
        if call_id is None or not isinstance(method, str) or not isinstance(args, dict):
            self.log.add(event="fault", conn=conn.label(), what="malformed call")
            if call_id is not None:
                conn.error(call_id, MALFORMED_CALL, "malformed call")
            return
        if conn.direct_engine is not None:
            return self._direct_call(conn, call_id, method, args)
        if method == "register":
            return await self._register(conn, call_id, args)
        if method == "request_ping":
            return self._request_ping(conn, call_id, args)
        if method == "connect":
            return await self._connect(conn, call_id, args)
        if method in ("notify_once", "notify_connect", "notify_disconnect", "notify_cancel"):
            if not conn.registered:
                self.log.add(event="fault", conn=conn.label(), what="%s from an unregistered link" % method)
                return conn.error(call_id, PERMISSION_DENIED, "not registered")
            try:
                self._signal(conn, method, args)
            except CallError as e:
                return conn.error(call_id, e.code, e.text)
            return conn.reply(call_id, None)
        if conn.session is not None:
            return await self._forward(conn, call_id, method, args)
        self.log.add(event="fault", conn=conn.label(), what="unknown method %r" % method)
        conn.error(call_id, METHOD_NOT_FOUND, "method not found: %s" % method)

    async def _register(self, conn, call_id, args):
        c = self.controls
        if not conn.certificate:
            self.log.add(event="fault", conn=conn.label(), what="register without a certificate")
            conn.error(call_id, PERMISSION_DENIED, "client certificate required")
            conn.closed = True
            return
        if c.register_delay:
            await asyncio.sleep(c.register_delay)
        if c.register_fail:
            return conn.error(call_id, *c.register_fail)
        if c.register_redirect is not None:
            return conn.reply(call_id, {"redirect": c.register_redirect})
        data = dict(PARAMETERS)
        data["endpoint"] = {"address": c.register_address if c.register_address is not None else conn.address}
        conn.reply(call_id, data)
        conn.registered = True
        self.log.add(event="registered", conn=conn.label(), relay_ids=conn.relay_ids)
        # Messages kept for this engine's relay ids follow the reply.
        for (sender, rid), (message, from_ids) in list(self.connect_store.items()):
            if sender is not conn and rid in conn.relay_ids:
                conn.notify("peer_connect", {"ids": [sender.engine_id] + list(from_ids),
                                             "message": message})

    def _request_ping(self, conn, call_id, args):
        if not self.controls.answer_request_ping:
            self.log.add(event="request_ping_unanswered", conn=conn.label())
            return
        interval = args.get("interval")
        if not isinstance(interval, int) or isinstance(interval, bool) or interval < 1:
            return conn.error(call_id, MALFORMED_CALL, "invalid interval")
        conn.reply(call_id, {"interval": interval})
        if conn.ping_task:
            conn.ping_task.cancel()
        conn.ping_task = asyncio.ensure_future(self._pings(conn, interval))

    async def _pings(self, conn, interval):
        while not conn.closed:
            self.log.add(event="ping_timer", conn=conn.label(), minutes=interval,
                         seconds=interval * self.config.minute)
            await asyncio.sleep(interval * self.config.minute)
            if conn.closed:
                return
            if self.controls.send_pings:
                conn.notify("ping", {"interval": interval})

    # ----- relayed sessions ---------------------------------------------------------------------------
    def _target(self, engine_id):
        for c in self.conns:
            if c.registered and engine_id in c.relay_ids:
                return c
        for ve in self.virtual:
            if engine_id in ve.relay_ids:
                return ve
        return None

    def _new_session_id(self):
        self.session_counter += 1
        kind = self.controls.session_id_kind
        if kind == "int":
            return 1000 + self.session_counter
        if kind == "array":
            return ["session", self.session_counter]
        return "session-%d" % self.session_counter

    async def _connect(self, conn, call_id, args):
        if self.controls.connect_redirect is not None:
            return conn.reply(call_id, {"redirect": self.controls.connect_redirect})
        engine_id = args.get("EngineId")
        target = self._target(engine_id) if isinstance(engine_id, str) else None
        if target is None:
            return conn.error(call_id, NOT_FOUND_ERROR, "engine not found: %s" % (engine_id,))
        cert = conn.certificate or b""
        wanted = args.get("SessionId")
        sid = None
        if wanted is not None:
            sid = self.granted.get((cert, engine_id, id_key(wanted)))
            if sid is not None and id_key(sid) in self.sessions:
                old = self.sessions[id_key(sid)]
                if old.client is not conn and old.client is not None and not old.client.closed:
                    sid = None  # in use on another open connection
        if sid is None:
            sid = self._new_session_id()
        if conn.session is not None and conn.session.open:
            # A new "connect" on the same link ends the session it held.
            self._end_session(conn.session)
            if isinstance(conn.session.engine, Conn):
                conn.session.engine.notify("logout", conn.session.sid)
        session = Session(sid, target, conn, conn.certificate)
        self.sessions[id_key(sid)] = session
        self.granted[(cert, engine_id, id_key(sid))] = sid
        conn.session = session
        self.log.add(event="session", conn=conn.label(), session=amf3.typed(sid),
                     engine=target.label(), resumed=wanted is not None and id_key(wanted) == id_key(sid))
        endpoint = {"address": conn.address, "port": conn.port}
        certificate = self.controls.forged_certificate or conn.certificate
        if certificate:
            endpoint["certificate"] = certificate
        forwarded = dict(args)
        forwarded["endpoint"] = endpoint
        await self._forward(conn, call_id, "connect", forwarded)

    async def _forward(self, conn, call_id, method, args):
        s = conn.session
        if not s.open:
            return conn.error(call_id, HANDLE_ERROR, "session closed")
        if isinstance(s.engine, VirtualEngine):
            ve = s.engine
            try:
                if method == "connect":
                    data = ve.answer_connect(args, s)
                    s.omit_session_id = ve.omit_session_id
                else:
                    data = ve.call(method, args, s)
                code, payload = 0, data
            except CallError as e:
                code, payload = e.code, e.text
            reply = {"type": 2, "id": [s.sid, call_id], "code": code}
            reply["data" if code == 0 else "error"] = payload
            self.log.add(event="virtual_call", engine=ve.engine_id, method=method, args=amf3.typed(args),
                         reply=amf3.typed(reply))
            return await self._route_reply(s, reply, (conn, call_id, s, method))
        fid = [s.sid, call_id]
        self.forwarded[(s.engine.name, id_key(fid))] = (conn, call_id, s, method)
        s.engine.send({"type": 1, "id": fid, "method": method, "args": args})

    async def _reply(self, conn, m):
        fid = m.get("id")
        if conn.direct_engine is not None:
            return
        entry = self.forwarded.get((conn.name, id_key(fid)))
        if entry is None:
            self.log.add(event="fault", conn=conn.label(), what="reply with an unknown id %s" %
                         json.dumps(amf3.typed(fid)))
            return
        if m.get("type") == 2:
            del self.forwarded[(conn.name, id_key(fid))]
        if entry[0] is None:
            self.log.add(event="reply_for_closed_client", conn=conn.label(), id=amf3.typed(fid))
            return
        await self._route_reply(entry[2], m, entry)

    async def _route_reply(self, session, m, entry):
        client, client_id, s, method = entry
        c = self.controls
        if c.drop_replies:
            self.log.add(event="dropped_reply", conn=client.label(), id=amf3.typed(client_id))
            return
        if c.reply_delay:
            await asyncio.sleep(c.reply_delay)
        out = {"type": m.get("type"), "id": client_id}
        if m.get("type") == 4:
            out["data"] = m.get("data")
        elif m.get("code") == 0:
            data = m.get("data")
            if (method == "connect" and isinstance(data, dict) and "redirect" not in data
                    and not s.omit_session_id):
                data = dict(data)
                data["SessionId"] = s.sid
            out["code"] = 0
            out["data"] = data
        else:
            out["code"] = m.get("code")
            out["error"] = m.get("error")
        client.send(out)

    def _notification(self, conn, m):
        kind, data = m.get("kind"), m.get("data")
        if kind == "logout" and conn.registered:
            s = self.sessions.get(id_key(data))
            if s is not None and s.engine is conn:
                self._end_session(s)
                self.log.add(event="logout", conn=conn.label(), session=amf3.typed(data))
            else:
                self.log.add(event="fault", conn=conn.label(), what="logout of an unknown session")
        elif kind == "notification" and conn.registered:
            if not isinstance(data, dict) or not isinstance(data.get("dest"), list):
                self.log.add(event="fault", conn=conn.label(), what="notification without dest")
                return
            for sid in data["dest"]:
                s = self.sessions.get(id_key(sid))
                if s is not None and s.engine is conn and s.client is not None:
                    s.client.notify(data.get("kind"), data.get("data"))
                else:
                    self.log.add(event="fault", conn=conn.label(),
                                 what="notification for an unknown session %s" % json.dumps(amf3.typed(sid)))
        else:
            self.log.add(event="fault", conn=conn.label(), what="unexpected notification %r" % (kind,))

    # ----- direct connections to a virtual engine -----------------------------------------------------
    def _direct_call(self, conn, call_id, method, args):
        ve = conn.direct_engine
        try:
            if method == "connect":
                data = ve.answer_connect(args, None)
            else:
                data = ve.call(method, args, None)
        except CallError as e:
            return conn.error(call_id, e.code, e.text)
        conn.reply(call_id, data)

    # ----- signalling ---------------------------------------------------------------------------------
    def _deliver(self, sender, ids, method, data):
        """Sends a peer notification to every registered engine but the sender with one of `ids`."""
        wanted = set(i for i in ids if isinstance(i, str))
        count = 0
        for c in self.conns:
            if c.registered and c is not sender and wanted.intersection(c.relay_ids):
                c.notify(method, data)
                count += 1
        for ve in self.virtual:
            if ve is not sender and wanted.intersection(ve.relay_ids):
                ve.peer_notification(method, data)
                self.log.add(event="virtual_notification", engine=ve.engine_id, method=method,
                             data=amf3.typed(data))
                count += 1
        return count

    def _signal(self, sender, method, args):
        from_ids = args.get("from")
        if from_ids is None:
            from_ids = []
        if not isinstance(from_ids, list):
            raise CallError(MALFORMED_CALL, "from must be an array")
        if self.controls.check_from:
            foreign = [i for i in from_ids if i not in sender.relay_ids]
            if foreign:
                self.log.add(event="fault", conn=sender.label(), what="refused from %s" % json.dumps(foreign),
                             method=method)
                raise CallError(PERMISSION_DENIED, "permission denied")
        ids_out = [sender.engine_id] + list(from_ids)
        if method == "notify_once":
            ids = args.get("ids")
            if not isinstance(ids, list):
                raise CallError(MALFORMED_CALL, "ids must be an array")
            return self._deliver(sender, ids, "peer_message", {"ids": ids_out, "message": args.get("message")})
        if method == "notify_connect":
            mm = args.get("message_map")
            if not isinstance(mm, dict):
                raise CallError(MALFORMED_CALL, "message_map must be an object")
            for rid, message in mm.items():
                self.connect_store[(sender, rid)] = (message, list(from_ids))
                if args.get("include_online") is True:
                    self._deliver(sender, [rid], "peer_connect", {"ids": ids_out, "message": message})
            return len(mm)
        ids = args.get("ids")
        if not isinstance(ids, list):
            raise CallError(MALFORMED_CALL, "ids must be an array")
        if method == "notify_disconnect":
            kept = self.notices.setdefault(sender, [])
            kept.extend(i for i in ids if i not in kept)
            return len(kept)
        # notify_cancel
        withdrawn = []
        for rid in ids:
            self.connect_store.pop((sender, rid), None)
            kept = self.notices.get(sender, [])
            if rid in kept:
                kept.remove(rid)
                withdrawn.append(rid)
        if args.get("send_disconnect") is True and withdrawn:
            self._deliver(sender, withdrawn, "peer_disconnect", {"ids": [sender.engine_id]})
        return len(withdrawn)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--ports", type=int, default=1)
    p.add_argument("--port", type=int, action="append", help="a fixed port (repeatable)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--minute", type=float, default=60.0, help="seconds in a relay minute")
    p.add_argument("--log")
    a = p.parse_args()
    relay = Relay(RelayConfig(a.cert, a.key, a.ca, ports=a.ports, host=a.host, minute=a.minute,
                              log_path=a.log, port_numbers=a.port))
    for port in relay.start():
        print("port", port, flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    relay.stop()


if __name__ == "__main__":
    main()
