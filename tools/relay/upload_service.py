"""A stand-in for the upload service engine: a handler table for a virtual engine of the relay stand-in.

The service takes photo sets in two stages. "startSetUpload" opens a set and names it by a new hash;
"uploadPhoto" adds one photo to an open set; "commitUpload" publishes a set and "rollbackUpload" drops
it; "sendInvite" mails an invitation that shows a set (or none, with an empty set hash). Every reply
carries "success"; a failed one carries "type" and "error_msg" instead of the fields of a good one.

    service = UploadService()
    engine = relay.VirtualEngine(UPLOAD_ENGINE_ID, handlers=service.handlers())
    the_relay.add_virtual_engine(engine)
    ...
    service.calls        # [(method, args), ...] in arrival order
    service.faults["uploadPhoto"] = lambda args, reply: {"success": True}   # scripted reply

A fault function gets the call's arguments and the reply the service would give, and returns the reply
to send instead (None sends a null reply); raising relay.CallError answers with an error.
"""
import secrets
import threading


class UploadService:
    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []
        self.faults = {}
        self.open_sets = {}        # hash -> list of photo packets
        self.committed = set()
        self.rolled_back = set()
        self.invites = []          # (email, set_hash, invite hash)

    def handlers(self):
        names = ("startSetUpload", "uploadPhoto", "commitUpload", "rollbackUpload", "sendInvite")
        return {name: self._handler(name) for name in names}

    def calls_of(self, method):
        with self.lock:
            return [args for m, args in self.calls if m == method]

    def _handler(self, name):
        work = getattr(self, "_" + name)

        def handle(args, session):
            with self.lock:
                self.calls.append((name, args))
                reply = work(args if isinstance(args, dict) else {})
                fault = self.faults.get(name)
            return fault(args, reply) if fault else reply
        return handle

    @staticmethod
    def _failure(kind, text):
        return {"success": False, "type": kind, "error_msg": text}

    def _startSetUpload(self, args):
        set_hash = secrets.token_hex(8)
        self.open_sets[set_hash] = []
        return {"success": True, "hash": set_hash}

    def _uploadPhoto(self, args):
        set_hash = args.get("hash")
        if set_hash not in self.open_sets:
            return self._failure("set", "no open set %r" % (set_hash,))
        self.open_sets[set_hash].append(args)
        return {"success": True, "hash": set_hash}

    def _commitUpload(self, args):
        set_hash = args.get("hash")
        if set_hash in self.open_sets:
            self.committed.add(set_hash)
        return {"success": set_hash in self.open_sets}

    def _rollbackUpload(self, args):
        set_hash = args.get("hash")
        known = self.open_sets.pop(set_hash, None) is not None
        if known:
            self.rolled_back.add(set_hash)
        return {"success": known}

    def _sendInvite(self, args):
        set_hash = args.get("set_hash")
        if set_hash and set_hash not in self.open_sets:
            return self._failure("invite", "no such set %r" % (set_hash,))
        invite = secrets.token_hex(8)
        self.invites.append((args.get("email"), set_hash, invite))
        return {"success": True, "set_hash": set_hash, "inv_hash": invite}
