"""What the checks and the benchmark of photo transfers between two real engines share (standard library
and the rig's modules only).

Two accounts, A (engine a1) and B (engine b1), are active peers of each other. `Pair` makes their user
folders and libraries in a work folder, runs the relay stand-in (tools/relay) and starts, kills and stops
the engines, each under `unshare --mount --ipc` with its own HOME (tools/rpc/engine_run.py). It needs the
rig's namespace (tools/rig/rig.py wrap) and root.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("rig", "rpc", "relay"):
    if os.path.join(HERE, sub) not in sys.path:
        sys.path.insert(0, os.path.join(HERE, sub))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "VLEngine", "tests"))
import engine_run  # noqa: E402
from engine_run import wait  # noqa: E402,F401
from relay_engine_support import plain  # noqa: E402,F401
import json_lines  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402

SKIP = 77
SCALE = 600
MINUTE = 60.0 / SCALE
DATA = "Vellumo Data"
BLOCK = 16384
LINK = "QkJCQkJCQkJCQkJC"
# Not the address that the stand-in sees an engine at: an engine registered with it offers no direct
# path, so that its peers' sessions to it stay on the relay.
ELSEWHERE = "10.0.0.1"
SCENARIO = {
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": "pa", "engines": ["a1"]},
        {"id": "acct-b", "email": "bob@x.test", "secret": "sb", "first": "Bob", "last": "Bell", "remote_user": "bob",
         "remote_password": "pb", "engines": ["b1"]},
    ],
    "peers": [
        {"engine": "a1", "account": "acct-b", "state": 0, "link": LINK, "name": "Bob", "sn": 1},
        {"engine": "b1", "account": "acct-a", "state": 0, "link": LINK, "name": "Ann", "sn": 1},
    ],
}
TRIP, HOME = 101, 102


class Failed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failed(what)


def sqlite(db, sql):
    return subprocess.run(["sqlite3", "-batch", "-bail", "-cmd", ".timeout 10000", db], input=sql, text=True,
                          check=True, capture_output=True).stdout


def tool(*args):
    return subprocess.run(["/usr/bin/python3"] + list(args), check=True, capture_output=True,
                          text=True).stdout.strip()


def tiger(path):
    """The file's Tiger digest in Base64, from libgcrypt."""
    return tool(os.path.join(HERE, "photo_fixture.py"), "tiger", path)




def file_name(file_hash):
    """The name a downloaded file takes: the hash with every character but ASCII letters and digits as
    "x"."""
    return "".join(c if c.isascii() and c.isalnum() else "x" for c in file_hash)


def make_photos(folder, photos, random_padding=False):
    """Fixture files: photos maps a name to (size padded to or None, album, hidden, kind). The padding
    after the image's data is zeros, or random bytes (which no compression of a link shrinks)."""
    fixture = os.path.join(HERE, "photo_fixture.py")
    for n, (name, (size, _, _, kind)) in enumerate(sorted(photos.items())):
        path = os.path.join(folder, name)
        tool(fixture, kind, path, str(40 + n % 200), str(30 + n // 200), str(n + 1))
        if size is not None:
            have = os.path.getsize(path)
            expect(have <= size, "fixture %s of %d bytes" % (name, have))
            with open(path, "ab") as f:
                f.write(os.urandom(size - have) if random_padding else b"\0" * (size - have))


def relay_messages(r):
    """The peer messages of the transfer exchange that reached the stand-in: (type, ids, hashes)."""
    out = []
    for e in list(r.log.events):
        if e["event"] != "message" or e["dir"] != "in":
            continue
        m = plain(e["value"])
        if isinstance(m, dict) and m.get("method") == "notify_once":
            msg = (m.get("args") or {}).get("message")
            if isinstance(msg, dict) and msg.get("type") in ("transfer_request", "transfer_reply"):
                out.append((msg["type"], m["args"]["ids"], msg["hashes"]))
    return out


class Ui:
    """An interface client of a running engine; `ok` returns a call's data and fails on an error reply."""

    def __init__(self, port, timeout=120):
        self.client = json_lines.Client(port, timeout=timeout)
        self.ok("version", {"protocolVersion": 1})

    def call(self, method, args=None):
        """The final reply of a call (the statuses of a long call before it are skipped)."""
        reply = self.client.call(method, args)
        while reply is not None and reply.get("type") != 2:
            reply = self.client.message()
        return reply

    def ok(self, method, args=None):
        reply = self.call(method, args)
        expect(reply is not None and reply.get("code", 0) == 0, "%s %s: %r" % (method, json.dumps(args), reply))
        return reply.get("data")

    def close(self):
        self.client.sock.close()


def create_library(engine, home, lib, options):
    """An engine of `home` started with `options` makes the library `lib` (importing what the folder holds)
    and is stopped once idle."""
    e = engine_run.Engine(engine, None, home, options=options)
    ui = Ui(e.port, timeout=600)
    reply = ui.call("createLibrary", {"BasePath": lib})
    expect(reply is not None and reply.get("code") == 0, "createLibrary %s: %r" % (lib, reply))
    ui.close()
    e.wait_idle()
    e.stop()


class Pair:
    """Engines a1 and b1 with their homes and libraries below `work`, and the relay stand-in."""

    def __init__(self, engine, work):
        self.engine = engine
        self.work = work
        self.config = scenario.make(SCENARIO, os.path.join(work, "out"))
        self.ids = {n: self.config["engines"][n]["id"] for n in ("a1", "b1")}
        self.homes, self.libs, self.engines = {}, {}, {}
        for name in ("a1", "b1"):
            self.homes[name] = os.path.join(work, name)
            self.libs[name] = os.path.join(work, name + "-lib")
            os.makedirs(self.homes[name])
            os.makedirs(self.libs[name])
            with open(os.path.join(work, "out", name + ".seed.json")) as f:
                seed.seed_engine(engine, self.homes[name], json.load(f))
        self.db, self.transfer = {}, None
        for name in ("a1", "b1"):
            self.use_library(name, self.libs[name])
        self.relay = None
        # Engines registered at an address other than their own (no direct path to them).
        self.elsewhere = set()

    # ----- the libraries, made while no engine runs -------------------------------------------------------
    def use_library(self, name, folder):
        """The engine's library from now on (its next start opens it; `create_library` makes it)."""
        os.makedirs(folder, exist_ok=True)
        self.libs[name] = folder
        self.db[name] = os.path.join(folder, DATA, "library.db")
        if name == "b1":
            self.transfer = os.path.join(folder, DATA, "transfer")

    def create_library(self, name):
        """The engine makes its library (importing what the folder holds) with the relay at a closed port."""
        create_library(self.engine, self.homes[name], self.libs[name],
                       ["proxy=127.0.0.1:9", "server-ca=" + self.config["ca"]])

    def library_a(self, photos, albums=True, random_padding=False):
        """A's library of the fixture photos, imported by the engine; with `albums`, the albums "Trip"
        (TRIP) and "Home" (HOME) holding them and the hidden marks. Returns name -> (imageid, size, hash,
        width, height), the hashes checked against libgcrypt's."""
        make_photos(self.libs["a1"], photos, random_padding)
        self.create_library("a1")
        rows = {}
        for line in sqlite(self.db["a1"], "SELECT f.file_path, i.imageid, i.file_size, i.file_hash,"
                                          " i.image_width, i.image_height FROM image_files f JOIN images i"
                                          " USING (imageid);").splitlines():
            path, imageid, size, hash_, w, h = line.split("|")
            rows[os.path.basename(path)] = (int(imageid), int(size), hash_, int(w), int(h))
        expect(sorted(rows) == sorted(photos), "A imported %r" % sorted(rows))
        for n in photos:
            expect(rows[n][2] == tiger(os.path.join(self.libs["a1"], n)), "A's hash of %s" % n)
        if albums:
            statements = ["INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                          " (%d, NULL, 'event', 'Trip'), (%d, NULL, 'event', 'Home');" % (TRIP, HOME)]
            for n, (_, album, hidden, _) in photos.items():
                statements.append("INSERT INTO album_images(albumid, imageid, image_position) VALUES (%d, %d, 1);"
                                  % (TRIP if album == "Trip" else HOME, rows[n][0]))
                if hidden:
                    statements.append("UPDATE images SET hidden = 1 WHERE imageid = %d;" % rows[n][0])
            sqlite(self.db["a1"], "\n".join(statements))
        return rows

    def share_trip_with_b(self):
        """A's permissions written as stored: "Trip" allowed to B's account, sharing on."""
        sqlite(self.db["a1"],
               "CREATE TABLE album_perms_1 (album_type TEXT, albumid INTEGER, entityid TEXT, permission"
               " INTEGER NOT NULL, PRIMARY KEY (album_type, albumid, entityid));"
               "INSERT INTO album_perms_1(album_type, albumid, entityid, permission) VALUES"
               " (NULL, %d, 'acct-b', 1);"
               "INSERT OR REPLACE INTO config_vars(name, val) VALUES"
               " ('account/acct-a/table/album_permissions', '\"album_perms_1\"'),"
               " ('account/acct-a/sharing/enable', 'true');" % TRIP)

    def library_b_waiting(self, rows, names):
        """B's library with image rows of A's photos `names`, not present, and a transfer row at 0 from A's
        account for each."""
        self.create_library("b1")
        statements = []
        for i, n in enumerate(sorted(names)):
            _, size, hash_, w, h = rows[n]
            statements.append("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
                              " image_date, add_date, present) VALUES (%d, %d, '%s', %d, %d, '20200101T000000',"
                              " '20200101T000000', 0);" % (i + 1, size, hash_, w, h))
            statements.append("INSERT INTO transfers(transferid, transfer_albumid, transfer_imageid,"
                              " transfer_peerid, transfer_state) VALUES (1, NULL, %d, 'acct-a', 0);" % (i + 1))
        sqlite(self.db["b1"], "\n".join(statements))

    # ----- the running engines ----------------------------------------------------------------------------
    def start_relay(self, minute=MINUTE):
        self.relay = relay.Relay(relay.RelayConfig(self.config["cert"], self.config["key"], self.config["ca"],
                                                   ports=1, minute=minute))
        self.relay.start()

    def registrations(self, name):
        return [e for e in list(self.relay.log.events)
                if e["event"] == "registered" and (e["relay_ids"] or [None])[0] == self.ids[name]]

    def start(self, name, env=None):
        options = ["proxy=localhost:%d" % self.relay.ports[0], "server-ca=" + self.config["ca"]]
        n = len(self.registrations(name))
        self.relay.controls.register_address = ELSEWHERE if name in self.elsewhere else None
        extra = {"VLENGINE_TEST_TIMER_SCALE": str(SCALE)}
        extra.update(env or {})
        try:
            self.engines[name] = engine_run.Engine(self.engine, self.libs[name], self.homes[name], options=options,
                                                   env=extra)
            if self.elsewhere:
                # The address is read when the registration is answered.
                expect(wait(lambda: len(self.registrations(name)) > n, 120), name + " did not register")
        finally:
            self.relay.controls.register_address = None
        return self.engines[name]

    def kill(self, name):
        e = self.engines.pop(name)
        e.proc.kill()
        e.proc.wait()

    def stop(self, name):
        self.engines.pop(name).stop()

    def logs(self, name):
        return engine_run.log_text(self.homes[name])

    def log_mark(self, name):
        """Where the engine's logs end now; two runs that start within one second share a file."""
        return {path: os.path.getsize(path) for path in engine_run.log_files(self.homes[name])}

    def logs_since(self, name, mark):
        text = ""
        for path in sorted(engine_run.log_files(self.homes[name])):
            with open(path, "rb") as f:
                f.seek(mark.get(path, 0))
                text += f.read().decode(errors="replace")
        return text

    def ui(self, name):
        return Ui(self.engines[name].port)

    def close(self):
        try:
            for name in list(self.engines):
                self.stop(name)
        finally:
            if self.relay:
                self.relay.stop()

    # ----- what B ends with -------------------------------------------------------------------------------
    def root_files(self):
        return sorted(f for f in os.listdir(self.libs["b1"]) if f != DATA)

    def check_copies(self, hashes, names):
        """B's library root holds exactly one file per photo of `names`, byte-identical to A's, its Tiger
        its name's hash."""
        expect(self.root_files() == sorted(file_name(hashes[n]) + ".jpg" for n in names),
               "B's library root: %r" % self.root_files())
        for n in names:
            copy = os.path.join(self.libs["b1"], file_name(hashes[n]) + ".jpg")
            expect(subprocess.run(["cmp", copy, os.path.join(self.libs["a1"], n)]).returncode == 0,
                   "B's copy of " + n)
            expect(tiger(copy) == hashes[n], "Tiger of B's copy of " + n)
        expect(not os.path.isdir(self.transfer) or not os.listdir(self.transfer),
               "B's transfer folder: %r" % os.listdir(self.transfer))

    def b_rows(self):
        """B's closed library: file_hash -> [(transfer_state, present)], and the number of images."""
        out = {}
        for line in sqlite(self.db["b1"], "SELECT i.file_hash, t.transfer_state, i.present FROM transfers t"
                                          " JOIN images i ON i.imageid = t.transfer_imageid;").splitlines():
            hash_, state, present = line.split("|")
            out.setdefault(hash_, []).append((int(state), int(present)))
        return out, int(sqlite(self.db["b1"], "SELECT count(*) FROM images;").strip())

    def b_thumbnails(self):
        """The file hashes of B's images that have a thumbnail stored with their serial number."""
        images = os.path.join(self.libs["b1"], DATA, "images.db").replace("'", "''")
        return sorted(sqlite(self.db["b1"], "ATTACH '%s' AS images; SELECT i.file_hash FROM"
                                            " images.image_thumbnails t JOIN main.images i ON i.imageid ="
                                            " t.imageid AND i.serial_number = t.serial_number;" % images).split())
