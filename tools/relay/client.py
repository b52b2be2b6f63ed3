"""A small RPC client of the tests that acts as an engine or as a peer's client towards the relay stand-in
(or any TLS endpoint that speaks the engine's framing): AMF3 or JSON lines, with or without deflate, with
or without a client certificate. Standard library only.

One thread uses one client: `call` sends and reads until its reply arrives, keeping the calls and
notifications that come meanwhile in `inbox`; `wait` reads until a message of the inbox matches.
"""
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay as relay_mod  # noqa: E402


def client_context(ca, cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.set_ciphers("DEFAULT:@SECLEVEL=1")
    ctx.load_verify_locations(ca)
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


class Closed(Exception):
    """The other side ended the connection."""


class Client:
    def __init__(self, port, ca, cert=None, key=None, protocol="amf3", compress=True, host="127.0.0.1",
                 server_name="localhost", timeout=30.0, max_tls=None):
        ctx = client_context(ca, cert, key)
        if max_tls:
            ctx.maximum_version = max_tls
        raw = socket.create_connection((host, port), timeout=timeout)
        sock = ctx.wrap_socket(raw, server_hostname=server_name)
        sock.settimeout(timeout)
        self._attach(sock, protocol, compress, timeout)

    @classmethod
    def over(cls, sock, protocol="amf3", compress=True, timeout=30.0):
        """A client on a TLS connection the caller made (its own context, its own checks of the peer)."""
        c = cls.__new__(cls)
        c._attach(sock, protocol, compress, timeout)
        return c

    def _attach(self, sock, protocol, compress, timeout):
        self.protocol = protocol
        self.sock = sock
        self.timeout = timeout
        self.codec = relay_mod.Codec(protocol=protocol, compressed=compress)
        self.inbox = []
        self.next_id = 0
        self.closed = False

    @property
    def local_port(self):
        return self.sock.getsockname()[1]

    def send(self, message):
        self.sock.sendall(self.codec.wrap(self.codec.encode_plain(message)))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no message in time")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except ssl.SSLZeroReturnError:
            data = b""
        if not data:
            self.closed = True
            raise Closed()
        for _raw, value, ping in self.codec.feed(data):
            if not ping:
                self.inbox.append(value)

    def call(self, method, args, call_id=None, timeout=None):
        """The reply message {type 2, id, code, data or error} of one call."""
        if call_id is None:
            call_id = self.next_id
            self.next_id += 1
        self.send({"type": 1, "id": call_id, "method": method, "args": args})
        key = relay_mod.id_key(call_id)
        return self.wait(lambda m: isinstance(m, dict) and m.get("type") == 2 and
                         relay_mod.id_key(m.get("id")) == key, timeout)

    def wait(self, predicate, timeout=None):
        """The first message of the inbox for which `predicate` holds, taken out of it."""
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        while True:
            for i, m in enumerate(self.inbox):
                if predicate(m):
                    return self.inbox.pop(i)
            self._read(deadline)

    def notification(self, kind, timeout=None):
        return self.wait(lambda m: isinstance(m, dict) and m.get("type") == 3 and m.get("kind") == kind,
                         timeout)

    def incoming_call(self, method=None, timeout=None):
        return self.wait(lambda m: isinstance(m, dict) and m.get("type") == 1 and
                         (method is None or m.get("method") == method), timeout)

    def reply(self, call_id, data):
        self.send({"type": 2, "id": call_id, "code": 0, "data": data})

    def notify(self, kind, data):
        self.send({"type": 3, "kind": kind, "data": data})

    def ping(self):
        self.send({})

    def expect_closed(self, timeout=None):
        """True once the other side ends the connection within the time."""
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        try:
            while True:
                self._read(deadline)
        except Closed:
            return True
        except (ConnectionError, ssl.SSLError):
            return True
        except TimeoutError:
            return False

    def register(self):
        return self.call("register", {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216,
                                      "idString": "relay-check-client"})

    def serve(self, handlers, stop):
        """Answers calls with `handlers` (method -> function(args) -> data) until `stop` is set or the
        connection ends."""
        while not stop.is_set():
            try:
                m = self.incoming_call(timeout=0.2)
            except TimeoutError:
                continue
            except Closed:
                return
            fn = handlers.get(m["method"])
            if fn is None:
                self.send({"type": 2, "id": m["id"], "code": 2, "error": "method not found"})
            else:
                self.reply(m["id"], fn(m["args"]))

    def close(self, alert=True):
        if self.closed:
            return
        self.closed = True
        try:
            if alert:
                # The close alert goes out at once; the reply to it is not awaited long.
                self.sock.settimeout(0.2)
                try:
                    self.sock.unwrap()
                except (ssl.SSLError, OSError):
                    pass
            self.sock.close()
        except OSError:
            pass
