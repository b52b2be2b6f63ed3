#!/usr/bin/env python3
"""Photo mail between real engines through the photo-mail service stand-in (tools/relay/photo_mail_service.py),
a virtual engine of the relay stand-in, inside the rig's namespace (tools/rig/rig.py wrap; needs root,
skipped with 77 otherwise).

    rig.py wrap --endpoints VL_ENDPOINTS -- /usr/bin/python3 photo_mail_check.py ENGINE WORKDIR [--throughput MB]

Accounts A (engine a1), B (b1), C and D: A's active peers are B and C, D waits in state 1. A sends its
photos to B and C; the stand-in opens what A uploaded on its own (python3-cryptography, libgcrypt's Tiger
through photo_fixture.py, tools/relay/amf3.py) and compares it with A's files and rows (sqlite3). B then
receives: first with photo mail switched off, then with a stored file read back changed, a mail from an
account it has no link with, and a kill -9 in the middle of a file of a few megabytes; then the repaired
file after a listing that fails with code 10. Notices from other virtual engines follow (one whose
certificate names the service, one whose does not), then a listing while B has no library open, then
B's interface methods (listing, thumbnail, refused destinations, damaged copies, acceptance into an
album, deletion and undo), and at the end B's rows, thumbnails and folder on closed files.

With --throughput MB (by hand, on a Release engine) it instead sends that many megabytes of photos from A
and receives them on B, and prints the MB/s of each side split by where the time goes.
"""
import base64
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("rig", "rpc", "relay"):
    sys.path.insert(0, os.path.join(HERE, sub))
import amf3  # noqa: E402
import engine_run  # noqa: E402
from engine_run import wait  # noqa: E402
import json_lines  # noqa: E402
import photo_mail_service  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402

SKIP = 77
SCALE = 600
MINUTE = 60.0 / SCALE
DATA = "Vellumo Data"
BLOCK = 16384
SERVICE = photo_mail_service.SERVICE_ENGINE_ID
LINKS = {"acct-b": "TGluay1BLUI=", "acct-c": "TGluay1BLUM=", "acct-d": "TGluay1BLUQ="}
SCENARIO = {
    "accounts": [
        {"id": "acct-" + n, "email": n + "@x.test", "secret": "s" + n, "first": n.upper(), "last": "L",
         "remote_user": "u" + n, "remote_password": "p" + n, "engines": [n + "1"]} for n in "abcd"],
    "peers": [
        {"engine": "a1", "account": "acct-b", "state": 0, "link": LINKS["acct-b"], "name": "B"},
        {"engine": "a1", "account": "acct-c", "state": 0, "link": LINKS["acct-c"], "name": "C"},
        {"engine": "a1", "account": "acct-d", "state": 1, "link": LINKS["acct-d"], "name": "D"},
        {"engine": "b1", "account": "acct-a", "state": 0, "link": LINKS["acct-b"], "name": "A"},
    ],
}
# name: (padded size, Exif date) of A's photos. "shared.jpg" is in B's library too.
PHOTOS = {
    "small.jpg": (16383, None),
    "exact.jpg": (16384, None),
    "face.jpg": (None, "2011:02:03 04:05:06"),
    "shared.jpg": (None, None),
    "large.jpg": (2 * 1024 * 1024 + 5, None),
}
FACE_DATE, FACE_PRECISION, FACE_CAPTION, FACE_EDITS = "20190704T120000", 4, "by the lake", '[{"Rotate":90}]'
ALBUM_NAME = "Trip: 1/2"


class Failed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failed(what)


def sqlite(db, sql):
    p = subprocess.run(["sqlite3", "-batch", "-bail", "-cmd", ".timeout 10000", db], input=sql, text=True,
                       capture_output=True)
    expect(p.returncode == 0, "sqlite3 %s: %s" % (db, p.stderr.strip()))
    return p.stdout


def tool(*args):
    return subprocess.run(["/usr/bin/python3"] + list(args), check=True, capture_output=True,
                          text=True).stdout.strip()




def read(path):
    with open(path, "rb") as f:
        return f.read()


def digest(hash_text):
    return base64.b64decode(hash_text + "=" * (-len(hash_text) % 4))


def aes_decrypt(data, key, iv=bytes(16)):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(padded) + u.finalize()


def open_file(data, plain_hash):
    """A stored file opened with the key and vector that its plain hash gives."""
    t = digest(plain_hash)
    return aes_decrypt(data, t[:16], t[16:24] + bytes(8))


def base32_name(hash_text):
    """The name of a received file: the engine's base32 of the decoded hash, transcribed."""
    alphabet = "abcdefghijklmnopqrstuvwxyz234567"
    out, acc, n = "", 0, 0
    for b in digest(hash_text):
        if n <= 4:
            acc = ((acc << 8) + b) & 0xFFFFFFFF
            n += 8
        n -= 5
        out += alphabet[(acc >> n) & 31]
    if n > 0:
        while n > 5:
            n -= 5
            out += alphabet[(acc >> n) & 31]
        if n <= 4:
            acc = (acc << 8) & 0xFFFFFFFF
            n += 8
        out += alphabet[(acc >> (n - 5)) & 31]
    return out


def call(client, method, args=None):
    """(reply, call statuses) of one interface call."""
    statuses = []
    m = client.call(method, args)
    while m is not None and m.get("type") == 4:
        statuses.append(m.get("data"))
        m = client.message()
    expect(m is not None and m.get("type") == 2, "%s: no reply (%r)" % (method, m))
    return m, statuses


def data_of(client, method, args=None):
    m, _ = call(client, method, args)
    expect(m.get("code") == 0, "%s %r: %r" % (method, args, m))
    return m.get("data")


def interface(e):
    c = json_lines.Client(e.port, timeout=300)
    data_of(c, "version", {"protocolVersion": 1})
    return c


def create_library(engine, home, lib, options):
    e = engine_run.Engine(engine, None, home, options=options)
    c = json_lines.Client(e.port, timeout=300)
    c.call("version", {"protocolVersion": 1})
    reply = c.call("createLibrary", {"BasePath": lib})
    while reply is not None and reply.get("type") != 2:
        reply = c.message()
    expect(reply is not None and reply.get("code") == 0, "createLibrary %s: %r" % (lib, reply))
    c.sock.close()
    e.wait_idle()
    e.stop()


def make_photos(folder):
    fixture = os.path.join(HERE, "photo_fixture.py")
    for n, (name, (size, date)) in enumerate(sorted(PHOTOS.items())):
        path = os.path.join(folder, name)
        tool(fixture, "jpeg", path, str(60 + 3 * n), "40", str(n + 1), *(["--date", date] if date else []))
        if size is not None:
            have = os.path.getsize(path)
            expect(have <= size, "fixture %s of %d bytes" % (name, have))
            with open(path, "ab") as f:
                f.write(b"\0" * (size - have))


class Rig:
    def __init__(self, engine, work):
        self.engine, self.work = engine, work
        self.config = scenario.make(SCENARIO, os.path.join(work, "out"))
        self.homes, self.libs, self.engines = {}, {}, {}
        for name in ("a1", "b1"):
            self.homes[name] = os.path.join(work, name)
            self.libs[name] = os.path.join(work, name + "-lib")
            os.makedirs(self.homes[name])
            os.makedirs(self.libs[name])
            with open(os.path.join(work, "out", name + ".seed.json")) as f:
                s = json.load(f)
            s["config"]["remote/quiverly/enabled"] = False
            seed.seed_engine(engine, self.homes[name], s)
        self.ids = {n: self.config["engines"][n]["id"] for n in ("a1", "b1")}
        self.hash = {a: v["hash"] for a, v in self.config["accounts"].items()}
        self.relay = None

    def user_db(self, name):
        return seed.user_db(self.homes[name])

    def lib_db(self, name, db="library.db"):
        return os.path.join(self.libs[name], DATA, db)

    def start(self, name):
        options = ["proxy=localhost:%d" % self.relay.ports[0], "server-ca=" + self.config["ca"]]
        self.engines[name] = engine_run.Engine(self.engine, self.libs[name], self.homes[name], options=options,
                                               env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
        expect(wait(lambda: self.relay.registered(self.ids[name]), 120), "%s did not register" % name)
        return self.engines[name]

    def stop(self, name):
        self.engines.pop(name).stop()

    def logs(self, name):
        return engine_run.log_text(self.homes[name])


def prepare(rig):
    quiet = ["proxy=127.0.0.1:9", "server-ca=" + rig.config["ca"]]
    make_photos(rig.libs["a1"])
    shutil.copy(os.path.join(rig.libs["a1"], "shared.jpg"), os.path.join(rig.libs["b1"], "shared.jpg"))
    create_library(rig.engine, rig.homes["a1"], rig.libs["a1"], quiet)
    create_library(rig.engine, rig.homes["b1"], rig.libs["b1"], quiet)
    adb = rig.lib_db("a1")
    photos = {}
    for line in sqlite(adb, "SELECT f.file_path, i.imageid, i.file_size, i.file_hash FROM image_files f"
                            " JOIN images i USING (imageid);").splitlines():
        path, imageid, size, hash_ = line.split("|")
        photos[os.path.basename(path)] = {"id": int(imageid), "size": int(size), "hash": hash_}
    expect(sorted(photos) == sorted(PHOTOS), "A imported %r" % sorted(photos))
    for n, p in photos.items():
        expect(p["hash"] == tool(os.path.join(HERE, "photo_fixture.py"), "tiger", os.path.join(rig.libs["a1"], n)),
               "A's hash of " + n)
    face = photos["face.jpg"]["id"]
    # The sender's metadata: date at hour precision, caption, edits, and three faces, one per geometry.
    sqlite(adb, "UPDATE images SET image_date = '%s', image_date_precision = %d, caption = '%s',"
                " manipulations = '%s' WHERE imageid = %d;"
                "INSERT INTO persons (personid, first_name, last_name) VALUES (1, 'Ann', 'Lee'), (2, 'Bob', NULL),"
                " (3, NULL, NULL);"
                "INSERT INTO external_persons (externalid, personid) VALUES ('ext-ann', 1), ('ext-bob', 2);"
                "INSERT INTO faces (faceid, imageid, personid, left_eye_x, left_eye_y, right_eye_x, right_eye_y,"
                " tag_x, tag_y) VALUES (1, %d, 1, 10.5, 12, 20, 12.25, 9, 9);"
                "INSERT INTO faces (faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate)"
                " VALUES (2, %d, 2, 1, 2, 30, 40, 0.5);"
                "INSERT INTO faces (faceid, imageid, personid, tag_x, tag_y) VALUES (3, %d, 3, 5, 6);"
                % (FACE_DATE, FACE_PRECISION, FACE_CAPTION, FACE_EDITS, face, face, face, face))
    # A's rows as the engine will read them (read while it is stopped: a running engine keeps its
    # database to itself).
    for r in json.loads(sqlite(adb, ".mode json\nSELECT imageid, file_hash, file_size, image_date,"
                                    " image_date_precision, caption, manipulations FROM images;") or "[]"):
        for p in photos.values():
            if p["hash"] == r["file_hash"]:
                p["row"] = r
    # B knows one of A's people by its external id already.
    sqlite(rig.lib_db("b1"), "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                             " (7, NULL, 'fixed', '%s');"
                             "INSERT INTO persons (personid, first_name, last_name) VALUES (50, 'Robert', 'Known');"
                             "INSERT INTO external_persons (externalid, personid) VALUES ('ext-bob', 50);"
           % ALBUM_NAME)
    expect(sqlite(rig.lib_db("b1"), "SELECT file_hash FROM images;").strip() == photos["shared.jpg"]["hash"],
           "B's library holds the shared photo")
    return photos


def check_sending(rig, service, photos):
    peers = {}
    for line in sqlite(rig.user_db("a1"), "SELECT peerid, account_id, link_id, peer_state FROM peers;").splitlines():
        peerid, account, link, state = line.split("|")
        peers[account] = {"id": {"r": int(peerid)}, "link": link, "state": int(state)}
    a = rig.start("a1")
    c = interface(a)
    ids = [{"i": photos[n]["id"]} for n in sorted(PHOTOS)]

    # Refusals before the service sees anything.
    m, statuses = call(c, "vellersPushPhotos", {"PeerIds": [peers["acct-b"]["id"], peers["acct-d"]["id"]],
                                                 "ImageIds": ids})
    expect(m.get("code") != 0 and "peer not found" in json.dumps(m.get("error")), "[B, D]: %r" % m)
    expect(not statuses and not service.calls, "[B, D] reached the service: %r" % service.calls)
    m, statuses = call(c, "vellersPushPhotos", {"PeerIds": [], "ImageIds": ids})
    expect(m.get("code") == 0 and m.get("data") is None and not statuses, "[]: %r %r" % (m, statuses))
    expect(not service.calls, "[] reached the service")

    m, statuses = call(c, "vellersPushPhotos", {"PeerIds": [peers["acct-b"]["id"], peers["acct-c"]["id"]],
                                                 "ImageIds": ids, "Subject": "hello"})
    expect(m.get("code") == 0 and m.get("data") is None, "[B, C]: %r" % m)
    blocks = (sum(p["size"] for p in photos.values()) + BLOCK - 1) // BLOCK
    total = blocks + 2 + 1
    expect(statuses and all(s.get("action") == "PushPhotos" and s.get("total") == total for s in statuses),
           "statuses %r (total %d)" % (statuses[:3], total))
    completes = [s["complete"] for s in statuses]
    expect(completes == sorted(completes) and completes[-1] == total, "complete runs %r" % completes)
    ids_seen = [s["localizationId"] for s in statuses]
    expect(ids_seen[0] == 120 and ids_seen[-1] == 123 and sorted(set(ids_seen)) == [120, 121, 122, 123]
           and ids_seen == sorted(ids_seen), "localizationIds %r" % sorted(set(ids_seen)))

    # What the service holds, opened here.
    sends = service.calls_of("fileSend")
    expect(len(sends) == len(PHOTOS), "fileSend calls: %d" % len(sends))
    mails = service.calls_of("emailSend")
    expect([m["to"] for m in mails] == sorted([[rig.hash["acct-b"]], [rig.hash["acct-c"]]]),
           "emailSend order %r" % [m["to"] for m in mails])
    keys = set()
    for mail in mails:
        link = peers["acct-b" if mail["to"] == [rig.hash["acct-b"]] else "acct-c"]["link"]
        expect(isinstance(mail["meta_link"], bytes) and len(mail["meta_link"]) == 32, "meta_link length")
        keys.add(aes_decrypt(mail["meta_link"], hashlib.md5(link.encode()).digest()))
        expect(mail["from"] == "a@x.test" and mail["from_account"] == "acct-a" and mail["subject"] == "hello",
               "sender fields %r" % {k: mail[k] for k in ("from", "from_account", "subject")})
        expect(mail["files"] == mails[0]["files"], "both recipients get the same files")
    expect(len(keys) == 1 and len(next(iter(keys))) == 16, "meta keys %r" % keys)
    meta_key = keys.pop()
    by_name = {p["hash"]: n for n, p in photos.items()}
    metas = {}
    a_rows = {}
    for p in photos.values():
        a_rows[p["hash"]] = p["row"]
    for entry in mails[0]["files"]:
        stored = service.files[entry["hash"]]
        expect(photo_mail_service.tiger_text(stored) == entry["hash"] and entry["size"] == len(stored),
               "cipher hash and size of %s" % entry["hash"])
        meta = amf3.decode(aes_decrypt(entry["meta"], meta_key))
        name = by_name.get(meta.get("hash"))
        expect(name is not None, "meta names no photo of A: %r" % meta)
        metas[meta["hash"]] = meta
        expect(open_file(stored, meta["hash"]) == read(os.path.join(rig.libs["a1"], name)),
               "%s does not open to A's photo" % name)
        row = a_rows[meta["hash"]]
        want = {"hash": row["file_hash"], "size": row["file_size"], "date": row["image_date"][:15],
                "date_precision": row["image_date_precision"], "caption": row["caption"]}
        if row["manipulations"] is not None:
            want["manipulations"] = json.loads(row["manipulations"])
        got = {k: v for k, v in meta.items() if k != "faces"}
        expect(got == want, "meta of %s: %r, A's row %r" % (name, got, want))
    expect(sorted(metas) == sorted(p["hash"] for p in photos.values()), "metas of every photo")
    faces = metas[photos["face.jpg"]["hash"]].get("faces")
    expect(faces == [{"name": ["Ann", "Lee"], "ids": ["ext-ann"], "eye_left": [10.5, 12], "eye_right": [20, 12.25]},
                     {"name": ["Bob", None], "ids": ["ext-bob"], "point": [1, 2], "size": [30, 40],
                      "angle": 0.5},
                     {"name": [None, None], "point": [5, 6]}], "faces %r" % faces)
    expect(all("faces" not in m for h, m in metas.items() if h != photos["face.jpg"]["hash"]), "faces elsewhere")

    # Slices of 16384 bytes, "final" only on the last: plain sizes 16383 and 16384 make one and two.
    slices = {}
    for args in service.calls_of("fileSendBlock"):
        slices.setdefault(args["handle"], []).append((len(args["data"]), args["final"]))
    expect(len(slices) == len(PHOTOS), "uploads %d" % len(slices))
    for handle, parts in slices.items():
        expect(all(n == BLOCK and not f for n, f in parts[:-1]) and parts[-1][1] and 0 < parts[-1][0] <= BLOCK,
               "slices of %s: %r" % (handle, parts[:3] + parts[-2:]))
    cipher = {meta_hash: entry["hash"] for entry in mails[0]["files"]
              for meta_hash in [amf3.decode(aes_decrypt(entry["meta"], meta_key))["hash"]]}
    for name, want in (("small.jpg", 1), ("exact.jpg", 2)):
        n = len(service.files[cipher[photos[name]["hash"]]])
        expect((n + BLOCK - 1) // BLOCK == want, "%s: %d encrypted bytes" % (name, n))

    # The same photo again: "fileSend" answers null and no block goes; B gets a second mail sharing it.
    before = len(service.calls)
    m, _ = call(c, "vellersPushPhotos", {"PeerIds": [peers["acct-b"]["id"]], "ImageIds": [{"i": photos["exact.jpg"]["id"]}]})
    expect(m.get("code") == 0, "second mail: %r" % m)
    expect([x[0] for x in service.calls[before:]] == ["fileSend", "emailSend"],
           "second mail's calls %r" % [x[0] for x in service.calls[before:]])
    c.sock.close()
    rig.stop("a1")
    return cipher, metas


def quiverly_lines(rig, name, text):
    return rig.logs(name).count(text)


def check_receiving(rig, service, photos, cipher):
    b_hash = rig.hash["acct-b"]
    box = service.box(b_hash)
    expect(len(box) == 2, "B's box holds %d mails" % len(box))
    # Photo mail off: the notice at registration logs and the service hears nothing from B.
    rig.start("b1")
    expect(wait(lambda: "PeerMonitor: quiverly available" in rig.logs("b1"), 60), "B got no notice")
    expect(wait(lambda: "quiverly: disabled by user setting" in rig.logs("b1"), 60), "B did not log the setting")
    expect(not [x for x in service.calls if x[1] == b_hash], "B called the service with photo mail off")
    rig.stop("b1")
    sqlite(rig.user_db("b1"), "UPDATE config_vars SET val = 'true' WHERE name = 'remote/quiverly/enabled';")

    # A mail from an account B has no link with; a stored file read back changed; a pause in the large file.
    stranger = service.add_mail(b_hash, {"from_account": "acct-x", "meta_link": bytes(32)},
                                [{"hash": cipher[photos["small.jpg"]["hash"]], "size": 16384, "meta": bytes(16)}])
    face_stored = cipher[photos["face.jpg"]["hash"]]
    large_stored = cipher[photos["large.jpg"]["hash"]]
    service.flipped.add(face_stored)
    reached, release = threading.Event(), threading.Event()

    def gate(who, args):
        if args.get("hash") == large_stored and args.get("offset") == 8 * BLOCK and not reached.is_set():
            reached.set()
            release.wait(60)
    service.block_gate = gate
    rig.start("b1")
    expect(reached.wait(180), "B never fetched the large file; B's log ends:\n%s" % rig.logs("b1")[-4000:])
    killed = rig.engines.pop("b1")
    killed.proc.kill()
    killed.proc.wait()
    release.set()
    service.block_gate = None
    # The held call is recorded once it goes on; its answer goes nowhere.
    service.wait(lambda: [a for m, w, a in service.calls if m == "fileGetBlock" and a.get("hash") == large_stored
                          and a.get("offset") == 8 * BLOCK])
    mark = len(service.calls)
    rig.start("b1")
    mail_ids = sorted(box)
    first, second = (m for m in sorted(box, key=lambda i: len(box[i]["files"]), reverse=True))
    expect(service.wait(lambda: any(second in ids for _, ids in service.deleted), 240),
           "no emailsDelete of the complete mail; B's log ends:\n%s" % rig.logs("b1")[-4000:])
    after = [(m, a) for m, who, a in service.calls[mark:] if who == b_hash]
    large_offsets = [a["offset"] for m, a in after if m == "fileGetBlock" and a["hash"] == large_stored]
    expect(large_offsets and large_offsets == list(range(0, len(large_offsets) * BLOCK, BLOCK))
           and large_offsets[-1] + BLOCK >= len(service.files[large_stored]),
           "the large file after the restart: offsets %r..." % large_offsets[:3])
    expect("quiverly: incorrect hash: expected " + face_stored in rig.logs("b1"), "no incorrect hash logged")
    expect(not any(first in ids for _, ids in service.deleted), "the mail with the changed file was deleted")
    expect(cipher[photos["shared.jpg"]["hash"]] not in {a["hash"] for m, w, a in service.calls
                                                          if m == "fileGetBlock"},
           "the photo B holds was downloaded")
    # The file of both mails is fetched once, whether before the kill or after.
    starts = [a for m, w, a in service.calls if m == "fileGetBlock" and a["hash"] == cipher[photos["exact.jpg"]["hash"]]
              and a["offset"] == 0]
    expect(len(starts) == 1, "the file of both mails was fetched %d times" % len(starts))
    # Every file fetched after the restart goes from offset 0 in order.
    for h in {a["hash"] for m, a in after if m == "fileGetBlock"}:
        offsets = [a["offset"] for m, a in after if m == "fileGetBlock" and a["hash"] == h]
        expect(offsets == list(range(0, len(offsets) * BLOCK, BLOCK)), "offsets of %s: %r" % (h, offsets[:4]))

    # Repaired: the next notice's listing fails with code 10, and a new run starts at once and stores it.
    expect(wait(lambda: "quiverly: complete" in rig.logs("b1"), 60), "B's run did not end")
    completes = quiverly_lines(rig, "b1", "quiverly: complete")
    service.flipped.clear()
    service.list_codes.append(10)
    mark = len(service.calls)
    service.notify(b_hash)
    expect(service.wait(lambda: any(first in ids for _, ids in service.deleted), 120),
           "the repaired mail was not deleted; B's log ends:\n%s" % rig.logs("b1")[-4000:])
    methods = [m for m, who, a in service.calls[mark:] if who == b_hash]
    expect(methods[:2] == ["emailsAvailable", "emailsAvailable"] and "fileGetBlock" in methods,
           "after code 10: %r" % methods[:4])
    expect(wait(lambda: quiverly_lines(rig, "b1", "quiverly: complete") > completes, 60), "the run did not end")
    expect(stranger in service.box(b_hash) and not any(stranger in ids for _, ids in service.deleted),
           "the stranger's mail left the service")
    expect(quiverly_lines(rig, "b1", "quiverly: decryption key (link) for account not available") >= 2,
           "the stranger's mail did not come back")
    return mail_ids, first, second, stranger


def check_notices(rig, service):
    b_hash = rig.hash["acct-b"]
    # A virtual engine whose certificate names the service among its ids: B's run goes to it, the first id.
    listed = []
    x = rig.relay.add_virtual_engine(relay.VirtualEngine("e" * 40, [SERVICE], handlers={
        "emailsAvailable": lambda args, session: listed.append(photo_mail_service.caller_account(session)) or []}))
    completes = quiverly_lines(rig, "b1", "quiverly: complete")
    x.notify_connect({b_hash: photo_mail_service.NOTICE}, from_ids=[SERVICE])
    expect(wait(lambda: listed, 60), "B's run did not go to the first id")
    expect(listed == [b_hash], "the first id was asked by %r" % listed)
    expect(wait(lambda: quiverly_lines(rig, "b1", "quiverly: complete") > completes, 60), "that run did not end")
    rig.relay.run(lambda: rig.relay._signal(x, "notify_cancel", {"ids": [b_hash]}))

    # One whose certificate does not name the service: the relay refuses its "from" and B hears nothing.
    y = rig.relay.add_virtual_engine(relay.VirtualEngine("f" * 40, [rig.hash["acct-c"]]))
    mark = len(rig.relay.log.events)
    refused = None
    try:
        y.notify_connect({b_hash: photo_mail_service.NOTICE}, from_ids=[SERVICE])
    except relay.CallError as e:
        refused = e.code
    expect(refused == relay.PERMISSION_DENIED, "the forged from was answered %r" % refused)
    # Without the service among its ids the notice only logs.
    warnings = quiverly_lines(rig, "b1", "quiverly: received notification from unknown peer")
    y.notify_connect({b_hash: photo_mail_service.NOTICE})
    expect(wait(lambda: quiverly_lines(rig, "b1", "quiverly: received notification from unknown peer") > warnings,
                60), "B did not log the unknown sender")
    rig.relay.run(lambda: rig.relay._signal(y, "notify_cancel", {"ids": [b_hash]}))
    events = list(rig.relay.log.events)[mark:]
    delivered = [e for e in events if e["event"] == "message" and e["dir"] == "out"
                 and "f" * 40 in json.dumps(e["value"])]
    expect(len(delivered) == 1, "messages from the forged sender reached %d times" % len(delivered))
    expect(len(listed) == 1, "the second virtual engine's notices started runs: %r" % listed)


def check_waiting_for_a_library(rig, service):
    """B started with no library: the listing of the mail that stays (the stranger's) waits, and goes on
    once a library opens."""
    b_hash = rig.hash["acct-b"]
    rig.stop("b1")
    sqlite(rig.user_db("b1"), "DELETE FROM config_vars WHERE name = 'library_basepath';")
    options = ["proxy=localhost:%d" % rig.relay.ports[0], "server-ca=" + rig.config["ca"]]
    rig.engines["b1"] = engine_run.Engine(rig.engine, None, rig.homes["b1"], options=options,
                                          env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
    expect(wait(lambda: "quiverly: library not open (" in rig.logs("b1"), 120),
           "B did not wait for a library; B's log ends:\n%s" % rig.logs("b1")[-3000:])
    listings = len(service.calls_of("emailsAvailable", b_hash))
    c = interface(rig.engines["b1"])
    expect(data_of(c, "openLibrary", {"BasePath": rig.libs["b1"]}) == 0, "openLibrary")
    c.sock.close()
    expect(service.wait(lambda: len([1 for m, w, a in service.calls if m == "emailsAvailable" and w == b_hash])
                        > listings, 120), "the mail did not resume when the library opened")


def check_interface(rig, photos, first, second):
    c = interface(rig.engines["b1"])
    mails = data_of(c, "quiverlyEmails")
    expect(len(mails) == 2, "quiverlyEmails lists %d mails" % len(mails))
    by_header = {len(m["Files"]): m for m in mails}
    expect(sorted(by_header) == [1, len(PHOTOS)], "files per mail %r" % sorted(by_header))
    full = by_header[len(PHOTOS)]
    states = {f["FileId"][0]: f["State"] for f in full["Files"]}
    expect(states == {p["hash"]: 0 if n == "shared.jpg" else 1 for n, p in photos.items()}, "states %r" % states)
    expect(all(f["FileId"][1] == full["EmailId"] for f in full["Files"]), "FileIds name their mail")
    face_hash = photos["face.jpg"]["hash"]
    thumb = data_of(c, "quiverlyGetThumbnail", {"FileId": [face_hash, full["EmailId"]]})
    content = thumb["Content"]
    content = base64.b64decode(content) if isinstance(content, str) else bytes(content)
    from PIL import Image
    with Image.open(io.BytesIO(content)) as img:
        expect(img.format == "JPEG" and img.size[0] <= 200 and img.size[1] <= 200, "thumbnail %r" % (img.size,))
    expect(thumb["Content-Type"] == "image/jpeg" and thumb["Content-Length"] == len(content), "thumbnail headers")

    # Destinations outside the library are refused before anything is made: a parent, an absolute path,
    # and a link inside the library that leads out.
    outside = os.path.join(rig.work, "outside")
    os.makedirs(outside)
    os.symlink(outside, os.path.join(rig.libs["b1"], "out-link"))
    listing = lambda: sorted(  # noqa: E731
        os.path.join(d, n) for top in (rig.libs["b1"], outside) for d, dirs, files in os.walk(top)
        if DATA not in os.path.relpath(d, rig.libs["b1"]).split(os.sep) for n in dirs + files)
    before = listing()
    for destination in ("../x", os.path.join(rig.work, "abs"), "out-link", "out-link/deeper"):
        m, _ = call(c, "quiverlyAcceptFiles", {"FileIds": [[face_hash, full["EmailId"]]],
                                               "DestinationFolder": destination})
        expect(m.get("code") == 1, "destination %r: %r" % (destination, m))
    expect(listing() == before and not os.path.exists(os.path.join(rig.work, "abs")),
           "refused destinations made %r" % sorted(set(listing()) - set(before)))

    # A stored copy cut to nothing is missing (4); one with changed bytes is corrupted (3), logged with
    # both hashes.
    folder = os.path.join(rig.libs["b1"], DATA, "quiverly")
    for name, p in photos.items():
        expect(read(os.path.join(folder, base32_name(p["hash"]))) == read(os.path.join(rig.libs["a1"], name)),
               "B's copy of " + name)
    small_hash, exact_hash = photos["small.jpg"]["hash"], photos["exact.jpg"]["hash"]
    open(os.path.join(folder, base32_name(small_hash)), "wb").close()
    changed = os.path.join(folder, base32_name(exact_hash))
    with open(changed, "r+b") as f:
        f.seek(100)
        byte = f.read(1)
        f.seek(100)
        f.write(bytes([byte[0] ^ 0xFF]))
    changed_hash = tool(os.path.join(HERE, "photo_fixture.py"), "tiger", changed)
    data_of(c, "quiverlyAcceptFiles", {"FileIds": [[small_hash, full["EmailId"]], [exact_hash, full["EmailId"]]]})
    states = {f["FileId"][0]: f["State"] for m in data_of(c, "quiverlyEmails") for f in m["Files"]}
    expect((states[small_hash], states[exact_hash]) == (4, 3), "states after the damage %r" % states)
    expect("quiverly: file %s corrupted\n\thash %s expected %s" % (base32_name(exact_hash), changed_hash, exact_hash)
           in rig.logs("b1"), "no corruption warning with both hashes")

    # Accepted into the album: the folder of the album's name, the worker files it, then "State" 0.
    data_of(c, "quiverlyAcceptFiles", {"FileIds": [[face_hash, full["EmailId"]]], "AlbumId": {"a": 7}})
    target = os.path.join(rig.libs["b1"], "Trip_ 1_2", base32_name(face_hash) + ".jpg")
    expect(os.path.exists(target), "no accepted file at %s: %r" % (target, os.listdir(rig.libs["b1"])))

    def accepted():
        for m in data_of(c, "quiverlyEmails"):
            for f in m["Files"]:
                if f["FileId"][0] == face_hash:
                    return f["State"] == 0
        return False
    expect(wait(accepted, 120), "the accepted photo never reached State 0")

    # Deleted and undone: the mails are back.
    record = data_of(c, "quiverlyDeleteEmails", {"EmailIds": [m["EmailId"] for m in mails]})
    expect(data_of(c, "quiverlyEmails") == [], "mails listed after their deletion")
    data_of(c, "undo", {"handle": record})
    expect(len(data_of(c, "quiverlyEmails")) == 2, "undo did not bring the mails back")
    c.sock.close()
    return target


def check_rows(rig, photos, metas, mail_ids, stranger, service, target):
    qdb = rig.lib_db("b1", "quiverly.db")
    emails = sqlite(qdb, "SELECT email_hash FROM quiverly_emails ORDER BY email_hash;").split()
    expect(emails == ['"%s"' % i for i in mail_ids] or emails == sorted(mail_ids), "stored mails %r" % emails)
    stored = [json.loads(e) if e.startswith('"') else e for e in emails]
    deleted = [i for _, ids in service.deleted for i in ids]
    expect(sorted(set(deleted)) == sorted(stored) and stranger not in stored, "deleted %r, stored %r"
           % (deleted, stored))
    header = json.loads(sqlite(qdb, "SELECT header FROM quiverly_emails LIMIT 1;"))
    expect(header.get("from_account") == "acct-a", "stored header %r" % header)
    rows = json.loads(sqlite(qdb, ".mode json\nSELECT e.email_hash, f.file_hash, f.file_metadata FROM"
                                  " quiverly_email_files f JOIN quiverly_emails e USING (emailid);") or "[]")
    expect(len(rows) == len(PHOTOS) + 1, "email-file rows %d" % len(rows))
    for r in rows:
        expect(json.loads(r["file_metadata"]) == metas[r["file_hash"]], "stored meta of %s" % r["file_hash"])
    files = sqlite(qdb, "SELECT file_hash, file_size, file_state FROM quiverly_files ORDER BY file_hash;")
    damaged = {"small.jpg": 4, "exact.jpg": 3}
    expect(sorted(files.splitlines()) == sorted("%s|%d|%d" % (p["hash"], p["size"], damaged.get(n, 1))
                                                for n, p in photos.items()), "file rows %r" % files)
    from PIL import Image
    thumbs = json.loads(sqlite(qdb, ".mode json\nSELECT file_hash, hex(file_thumbnail) AS t FROM quiverly_thumbs;"))
    expect(sorted(t["file_hash"] for t in thumbs) == sorted(p["hash"] for p in photos.values()), "thumbnails")
    for t in thumbs:
        with Image.open(io.BytesIO(bytes.fromhex(t["t"]))) as img:
            expect(img.size[0] <= 200 and img.size[1] <= 200, "thumbnail of %r" % (img.size,))
    folder = os.path.join(rig.libs["b1"], DATA, "quiverly")
    names = {base32_name(p["hash"]): n for n, p in photos.items()}
    expect(sorted(os.listdir(folder)) == sorted(names), "B's photo-mail folder %r" % os.listdir(folder))
    for name, photo in names.items():
        if photo not in damaged:
            expect(read(os.path.join(folder, name)) == read(os.path.join(rig.libs["a1"], photo)), "copy of " + photo)
    expect(read(target) == read(os.path.join(rig.libs["a1"], "face.jpg")), "the accepted file")

    # The accepted photo carries A's metadata, faces and people.
    bdb = rig.lib_db("b1")
    face_hash = photos["face.jpg"]["hash"]
    row = json.loads(sqlite(bdb, ".mode json\nSELECT imageid, image_date, image_date_precision, image_date_orig,"
                                 " caption, manipulations, processed FROM images WHERE file_hash = '%s';"
                            % face_hash))
    expect(len(row) == 1, "image rows of the accepted photo: %r" % row)
    row = row[0]
    expect((row["image_date"][:15], row["image_date_precision"], row["caption"], row["processed"])
           == (FACE_DATE, FACE_PRECISION, FACE_CAPTION, 1), "accepted row %r" % row)
    expect((row["image_date_orig"] or "")[:15] == "20110203T040506", "original date %r" % row["image_date_orig"])
    expect(json.loads(row["manipulations"]) == json.loads(FACE_EDITS), "edits %r" % row["manipulations"])
    faces = json.loads(sqlite(bdb, ".mode json\nSELECT p.first_name, p.last_name, f.left_eye_x, f.left_eye_y,"
                                   " f.right_eye_x, f.right_eye_y, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h,"
                                   " f.bbox_rotate, f.tag_x, f.tag_y FROM faces f JOIN persons p USING (personid)"
                                   " WHERE f.imageid = %d ORDER BY f.faceid;" % row["imageid"]))
    none = dict.fromkeys(("left_eye_x", "left_eye_y", "right_eye_x", "right_eye_y", "bbox_x", "bbox_y", "bbox_w",
                          "bbox_h", "bbox_rotate", "tag_x", "tag_y"))
    want = [dict(none, first_name="Ann", last_name="Lee", left_eye_x=10.5, left_eye_y=12.0, right_eye_x=20.0,
                 right_eye_y=12.25),
            dict(none, first_name="Robert", last_name="Known", bbox_x=1, bbox_y=2, bbox_w=30, bbox_h=40,
                 bbox_rotate=0.5),
            dict(none, first_name=None, last_name="Unknown", tag_x=5, tag_y=6)]
    expect(faces == want, "faces of the accepted photo %r" % faces)
    ext = sqlite(bdb, "SELECT e.externalid, p.first_name FROM external_persons e JOIN persons p USING (personid)"
                      " WHERE e.externalid LIKE 'ext-%' ORDER BY 1;").split()
    expect(ext == ["ext-ann|Ann", "ext-bob|Robert"], "external ids %r" % ext)
    album = sqlite(bdb, "SELECT count(*) FROM album_images WHERE albumid = 7 AND imageid = %d;" % row["imageid"])
    expect(album.strip() == "1", "the accepted photo is not in the album")


def run(engine, work):
    rig = Rig(engine, work)
    photos = prepare(rig)
    rig.relay = relay.Relay(relay.RelayConfig(rig.config["cert"], rig.config["key"], rig.config["ca"], ports=1,
                                              minute=MINUTE))
    rig.relay.start()
    service = photo_mail_service.PhotoMailService()
    rig.relay.add_virtual_engine(service.engine)
    try:
        cipher, metas = check_sending(rig, service, photos)
        mail_ids, first, second, stranger = check_receiving(rig, service, photos, cipher)
        check_notices(rig, service)
        check_waiting_for_a_library(rig, service)
        target = check_interface(rig, photos, first, second)
        rig.stop("b1")
        check_rows(rig, photos, metas, mail_ids, stranger, service, target)
    finally:
        for e in rig.engines.values():
            try:
                e.stop()
            except Exception:
                e.proc.kill()
        rig.relay.stop()


def log_seconds(line):
    """The wall-clock second of the day of an engine log line ("- HH:MM:SS.mmm ..."), or None."""
    parts = line.split()
    if len(parts) < 2 or parts[0] != "-":
        return None
    try:
        h, m, rest = parts[1].split(":")
        return int(h) * 3600 + int(m) * 60 + float(rest)
    except ValueError:
        return None


def day_seconds(t):
    lt = time.localtime(t)
    return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (t % 1)


def throughput(engine, work, megabytes):
    """MB/s of photos sent by A to the stand-in and received on B, split by where the time goes (from the
    stand-in's times of each call and B's log times)."""
    rig = Rig(engine, work)
    sqlite(rig.user_db("b1"), "UPDATE config_vars SET val = 'true' WHERE name = 'remote/quiverly/enabled';")
    fixture = os.path.join(HERE, "photo_fixture.py")
    size = 10 * 1024 * 1024
    count = max(1, megabytes * 1024 * 1024 // size)
    for n in range(count):
        path = os.path.join(rig.libs["a1"], "p%02d.jpg" % n)
        tool(fixture, "jpeg", path, "120", "80", str(n + 1))
        with open(path, "ab") as f:
            f.write(b"\0" * (size - os.path.getsize(path)))
    quiet = ["proxy=127.0.0.1:9", "server-ca=" + rig.config["ca"]]
    create_library(engine, rig.homes["a1"], rig.libs["a1"], quiet)
    create_library(engine, rig.homes["b1"], rig.libs["b1"], quiet)
    ids = [int(i) for i in sqlite(rig.lib_db("a1"), "SELECT imageid FROM images;").split()]
    peer = int(sqlite(rig.user_db("a1"), "SELECT peerid FROM peers WHERE account_id = 'acct-b';"))
    rig.relay = relay.Relay(relay.RelayConfig(rig.config["cert"], rig.config["key"], rig.config["ca"], ports=1,
                                              minute=MINUTE))
    # The stand-in's log of every message holds each block twice as text: kept out for this run.
    add = rig.relay.log.add
    rig.relay.log.add = lambda **e: None if e.get("event") in ("message", "virtual_call") else add(**e)
    rig.relay.start()
    service = photo_mail_service.PhotoMailService()
    rig.relay.add_virtual_engine(service.engine)
    mb = count * size / 1e6
    try:
        c = interface(rig.start("a1"))
        began = time.time()
        m, _ = call(c, "vellersPushPhotos", {"PeerIds": [{"r": peer}], "ImageIds": [{"i": i} for i in ids]})
        ended = time.time()
        expect(m.get("code") == 0, "sending: %r" % m)
        c.sock.close()
        rig.stop("a1")
        sent = list(service.times)
        blocks = prepare_time = 0.0
        last = began
        for method, args, arrived, answered in sent:
            if method == "fileSend":
                prepare_time += arrived - last
                opened = arrived
            elif method == "fileSendBlock":
                if args.get("final"):
                    blocks += answered - opened
                    last = answered
        mark = len(service.times)
        rig.start("b1")
        expect(service.wait(lambda: service.deleted, 1800), "B never deleted its mail")
        got = service.times[mark:]
        rig.stop("b1")
        start = got[0][2]
        finish = [t for t in got if t[0] == "emailsDelete"][0][2]
        # The file row goes in once the file is checked, decrypted, written and has its thumbnail.
        writes = [log_seconds(line) for line in rig.logs("b1").splitlines()
                  if "INSERT INTO quiverly.quiverly_files" in line]
        fetch = checks = stores = 0.0
        opened = None
        w = 0
        for i, (method, args, arrived, answered) in enumerate(got):
            if method == "fileGetBlock" and args.get("offset") == 0:
                opened = arrived
            if method == "fileGetBlock" and args.get("offset", 0) + args.get("size", 0) >= len(
                    service.files.get(args.get("hash"), b"")):
                fetch += answered - opened
                nxt = got[i + 1][2] if i + 1 < len(got) else answered
                if w < len(writes) and writes[w] is not None:
                    at = writes[w] - day_seconds(answered)
                    checks += at
                    stores += (nxt - answered) - at
                w += 1
        print("photo mail throughput: %d photos of %d MB (%.1f MB), load average %.1f" % (
            count, size // (1024 * 1024), mb, os.getloadavg()[0]))
        print("  sending on A: %.1f MB/s; reading, encryption and Tiger %.1f s, block round trips %.1f s, "
              "total %.1f s" % (mb / (ended - began), prepare_time, blocks, ended - began))
        print("  receiving on B: %.1f MB/s; block round trips %.1f s, Tiger check, decryption, write and "
              "thumbnail %.1f s, rows and the next listing %.1f s, total %.1f s" % (mb / (finish - start), fetch, checks, stores,
                                                                  finish - start))
    finally:
        for e in rig.engines.values():
            e.proc.kill()
        rig.relay.stop()


def main(argv):
    if len(argv) == 5 and argv[3] == "--throughput":
        if os.environ.get("RIG_MODE") != "lo":
            print("photo_mail_check: runs inside tools/rig/rig.py wrap (needs root); skipped")
            return SKIP
        os.makedirs(argv[2], exist_ok=True)
        work = tempfile.mkdtemp(prefix="photo-mail-speed-", dir=os.path.abspath(argv[2]))
        try:
            throughput(os.path.abspath(argv[1]), work, int(argv[4]))
        except Failed as e:
            print("photo_mail_check: FAILED: %s" % e)
            return 1
        shutil.rmtree(work, ignore_errors=True)
        return 0
    if len(argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get("RIG_MODE") != "lo":
        print("photo_mail_check: runs inside tools/rig/rig.py wrap (needs root); skipped")
        return SKIP
    engine = os.path.abspath(argv[1])
    os.makedirs(argv[2], exist_ok=True)
    work = tempfile.mkdtemp(prefix="photo-mail-", dir=os.path.abspath(argv[2]))
    try:
        run(engine, work)
    except Failed as e:
        print("photo_mail_check: FAILED: %s" % e)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("photo_mail_check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
