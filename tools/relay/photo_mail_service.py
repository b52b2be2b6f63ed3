"""A stand-in for the photo-mail service engine: a handler table for a virtual engine of the relay stand-in.

The service keeps what senders upload and what they mail until each recipient's engine has fetched it.
It sees only ciphertext and never opens anything; the checks open what it holds themselves.

Uploads: "fileSend" {hash, size} answers null when the content is held already, else a new upload handle;
"fileSendBlock" {handle, data, final} appends, and on "final" keeps the bytes under their hash once their
length and Tiger hash (libgcrypt, tools/photo_fixture.py) agree with what "fileSend" announced.
Mail: "emailSend" {from, from_account, subject, files, meta_link, to} files one mail per recipient account
hash in "to", under a new id, and leaves the "quiverly" connect message for that account ("notify_connect"
with "include_online") until its box is empty again. A recipient's engine, known by the account hash of its
certificate, lists its box ("emailsAvailable" [{id, header, files}]), reads stored files
("fileGetBlock" {hash, offset, size}) and removes mails ("emailsDelete" {ids}).

    service = PhotoMailService()
    the_relay.add_virtual_engine(service.engine)
    service.calls                    # [(method, caller's account hash, args), ...] in arrival order
    service.flipped.add(hash)        # a stored file read back with its middle byte changed
    service.empty_blocks.add(hash)   # fileGetBlock answers b"" for that file
    service.list_codes.append(10)    # the next emailsAvailable answers that error code
    service.block_gate = fn          # fn(caller, args) runs before each fileGetBlock answer (it may block)

Handlers run on the relay stand-in's loop: what they signal goes through the stand-in directly, never
through its thread-safe wrappers, which would wait on the loop they run on.
"""
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import photo_fixture  # noqa: E402
import relay  # noqa: E402

# The engine id under which the engines reach the service (a wire constant of theirs).
SERVICE_ENGINE_ID = "5f0c2a9e7b3d41c8a6e2f19b0d7c3e58a4b6c2d1"
NOTICE = {"type": "quiverly"}


def tiger_text(data):
    """The Base64 text of libgcrypt's Tiger digest of `data`."""
    with tempfile.NamedTemporaryFile(dir=os.environ.get("TMPDIR")) as f:
        f.write(data)
        f.flush()
        return photo_fixture.tiger(f.name)


def caller_account(session):
    """The account hash that the caller's certificate names (the second relay id), or None."""
    client = session.client if session is not None else None
    ids = getattr(client, "relay_ids", None) or []
    return ids[1] if len(ids) > 1 else None


class PhotoMailService:
    def __init__(self, engine_id=SERVICE_ENGINE_ID, names=()):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.calls = []
        self.times = []            # (method, args, wall-clock seconds at arrival, at the answer) of each call
        self.files = {}            # cipher hash -> bytes
        self.uploads = {}          # handle -> {"hash", "size", "data"}
        self.boxes = {}            # recipient account hash -> {mail id: mail}
        self.deleted = []          # (account hash, [ids]) of every emailsDelete, in order
        self.flipped = set()
        self.empty_blocks = set()
        self.list_codes = []
        self.block_gate = None
        self.counter = 0
        self.engine = relay.VirtualEngine(engine_id, list(names), handlers=self.handlers())

    def handlers(self):
        names = ("fileSend", "fileSendBlock", "emailSend", "emailsAvailable", "fileGetBlock", "emailsDelete")
        return {name: self._handler(name) for name in names}

    # ----- what the checks read -----------------------------------------------------------------------
    def calls_of(self, method, account=None):
        with self.lock:
            return [args for m, who, args in self.calls if m == method and (account is None or who == account)]

    def wait(self, predicate, timeout=120):
        """Waits until predicate() (called under the service's lock) is true; its last value."""
        end = time.monotonic() + timeout
        with self.changed:
            while True:
                got = predicate()
                left = end - time.monotonic()
                if got or left <= 0:
                    return got
                self.changed.wait(min(left, 1.0))

    def box(self, account):
        with self.lock:
            return dict(self.boxes.get(account, {}))

    def add_mail(self, account, header, files):
        """A mail filed directly, as if a sender had sent it; its id."""
        with self.lock:
            return self._file(account, header, files)

    def notify(self, account):
        """The connect message for `account` again (from the checks' thread)."""
        self.engine.notify_connect({account: NOTICE})

    # ----- handlers -----------------------------------------------------------------------------------
    def _handler(self, name):
        work = getattr(self, "_" + name)

        def handle(args, session):
            args = args if isinstance(args, dict) else {}
            who = caller_account(session)
            if name == "fileGetBlock" and self.block_gate is not None:
                self.block_gate(who, args)
            arrived = time.time()
            with self.changed:
                self.calls.append((name, who, args))
                try:
                    return work(who, args)
                finally:
                    self.times.append((name, args, arrived, time.time()))
                    self.changed.notify_all()
        return handle

    def _signal(self, method, args):
        r = self.engine.relay
        r._signal(self.engine, method, args)

    def _file(self, account, header, files):
        self.counter += 1
        mail_id = "mail-%d" % self.counter
        header = dict(header)
        header.setdefault("udate", int(time.time()))
        self.boxes.setdefault(account, {})[mail_id] = {"id": mail_id, "header": header, "files": files}
        return mail_id

    def _fileSend(self, who, args):
        h, size = args.get("hash"), args.get("size")
        if not isinstance(h, str) or not isinstance(size, int) or size <= 0:
            raise relay.CallError(relay.MALFORMED_CALL, "fileSend needs hash and size")
        if h in self.files:
            return None
        self.counter += 1
        handle = "upload-%d" % self.counter
        self.uploads[handle] = {"hash": h, "size": size, "data": bytearray()}
        return handle

    def _fileSendBlock(self, who, args):
        up = self.uploads.get(args.get("handle"))
        data = args.get("data")
        if up is None or not isinstance(data, bytes):
            raise relay.CallError(relay.MALFORMED_CALL, "no such upload or no data")
        up["data"] += data
        if args.get("final") is True:
            del self.uploads[args["handle"]]
            got = bytes(up["data"])
            if len(got) != up["size"] or tiger_text(got) != up["hash"]:
                raise relay.CallError(relay.MALFORMED_CALL, "upload does not match its hash or size")
            self.files[up["hash"]] = got
        return True

    def _emailSend(self, who, args):
        to = args.get("to")
        files = args.get("files")
        if not isinstance(to, list) or not isinstance(files, list):
            raise relay.CallError(relay.MALFORMED_CALL, "emailSend needs to and files")
        for f in files:
            if not isinstance(f, dict) or f.get("hash") not in self.files:
                raise relay.CallError(relay.MALFORMED_CALL, "a mailed file was never uploaded")
        header = {k: args[k] for k in ("from", "from_account", "subject", "meta_link") if k in args}
        for account in to:
            self._file(account, header, files)
            self._signal("notify_connect", {"from": [], "include_online": True, "message_map": {account: NOTICE}})
        return True

    def _emailsAvailable(self, who, args):
        if self.list_codes:
            code = self.list_codes.pop(0)
            raise relay.CallError(code, "scripted error %d" % code)
        return [dict(m) for m in self.boxes.get(who, {}).values()]

    def _fileGetBlock(self, who, args):
        h, offset, size = args.get("hash"), args.get("offset"), args.get("size")
        data = self.files.get(h)
        if data is None or not isinstance(offset, int) or not isinstance(size, int) or offset < 0 or size <= 0:
            raise relay.CallError(relay.NOT_FOUND_ERROR, "file not found")
        if h in self.empty_blocks:
            return b""
        if h in self.flipped:
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 0x5A]) + data[middle + 1:]
        return data[offset:offset + size]

    def _emailsDelete(self, who, args):
        ids = args.get("ids")
        if not isinstance(ids, list):
            raise relay.CallError(relay.MALFORMED_CALL, "emailsDelete needs ids")
        self.deleted.append((who, list(ids)))
        box = self.boxes.get(who, {})
        for i in ids:
            box.pop(i, None)
        if not box:
            self._signal("notify_cancel", {"ids": [who]})
        return True
