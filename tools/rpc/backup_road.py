#!/usr/bin/python3
"""A library backed up by one engine and restored by another into a fresh HOME, through the interface
port of the engine built for tests, against the stand-in backup server (tools/backup_server).

  backup_road.py ENGINE WORKDIR

Run inside a network namespace of its own with only loopback up (the stand-in and both engines share
it); each engine runs under `unshare --mount --ipc` with a private /tmp and a HOME of its own (needs
root). The engines get online backup from the test build's "--test-backup-available" switch, the
stand-in's endpoint from "backup" and the test authority from "server-ca"; each has its own client
certificate from that authority, stored in its user database as the account link stores it.

- without the switch: "getBackupConfig" on a fresh user database, "setBackupConfig" (the stored value
  read after the engine stops), the methods that need the server fail with "backup not enabled";
- engine A imports library A (JPEGs with Exif in sub-folders, a PNG, a TIFF, one JPEG of about 4 MB),
  gets an album and persons with faces through the interface, and completes a backup pass; the instance
  the stand-in keeps dumps equal to A's library at the end of the pass;
- engine B, on an empty library, lists the instances ("getBackupInstances" gives the stand-in's list)
  and calls "restoreLibraryAndMerge" with A's instance: its download statuses, the merge's ten statuses,
  and the photo run cut off by the stand-in at its first photo download, so that B's library as merged
  is read (closed) and compared with tools/library_merge_oracle.py's prediction;
- B started again restores every photo: at its relative path, byte-identical (sha256), with its file
  date as modification time; afterwards every photo is present with "restore_flag" 0, "ImagesToRestore"
  is 0, and neither a ".tmp" file nor a "lib-*.db" file is left.

Prints one line per failed check and exits 1 when any failed, else prints "backup ok".
"""
import base64
import glob
import hashlib
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import json_lines  # noqa: E402
from engine_run import Engine, log_text, make_old_library  # noqa: E402

failures = []
DATA = "Vellumo Data"
RECORDED_KEYS = ("db/guid", "backup/last_id", "backup/last_date_server", "backup/last_date_local")


def check(cond, what, expected=None, got=None):
    if not cond:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")
    return cond


def wait_until(done, timeout=300):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.1)
    return done()


class Client:
    def __init__(self, port):
        self.c = json_lines.Client(port, timeout=300)
        self.c.call("version", {"protocolVersion": 1})

    def call(self, method, args=None, statuses=None):
        m = self.c.call(method, args or {})
        while m is not None and (m.get("type") != 2 or m.get("id") != self.c.next_id):
            if statuses is not None and m.get("type") == 4:
                statuses.append(m)
            m = self.c.message()
        if m is None:
            raise RuntimeError("engine closed the link during " + method)
        return m

    def ok(self, method, args=None, statuses=None):
        m = self.call(method, args, statuses)
        check(m.get("code") == 0, method + " " + json.dumps(args), 0, m)
        return m.get("data")

    def close(self):
        self.c.sock.close()


class Standin:
    def __init__(self, work, tls):
        self.journal = os.path.join(work, "journal.jsonl")
        self.store = os.path.join(work, "store")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(TOOLS, "backup_server/backup_server.py"),
             "--cert", os.path.join(tls, "server.pem"), "--key", os.path.join(tls, "server.key"),
             "--ca", os.path.join(tls, "ca.pem"), "--journal", self.journal, "--store", self.store],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.control_port = int(self.proc.stdout.readline().split()[1])

    def control(self, obj):
        with socket.create_connection(("127.0.0.1", self.control_port)) as s:
            s.sendall(json.dumps(obj).encode() + b"\n")
            return s.makefile().readline().strip() == "ok"

    def events(self, kind=None):
        out = []
        if os.path.exists(self.journal):
            with open(self.journal) as f:
                for line in f:
                    if line.strip():
                        e = json.loads(line)
                        if kind is None or e.get("event") == kind:
                            out.append(e)
        return out

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def counter_items(notification):
    """The {"kind", "data"} items of a "LibraryUpdated" notification."""
    out = []
    for v in notification.values():
        if isinstance(v, list):
            out += [x for x in v if isinstance(x, dict) and "kind" in x]
    return out


def tls_fixtures(work):
    tls = os.path.join(work, "tls")
    subprocess.run(["sh", os.path.join(TOOLS, "tls_test_fixtures.sh"), tls], check=True, capture_output=True)
    # A second engine identity from the same authority.
    run = lambda *a: subprocess.run(["/usr/bin/openssl", *a], check=True, capture_output=True)  # noqa: E731
    run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", os.path.join(tls, "b.key"))
    run("req", "-new", "-key", os.path.join(tls, "b.key"), "-subj", "/CN=engine-b", "-out", os.path.join(tls, "b.csr"))
    run("x509", "-req", "-in", os.path.join(tls, "b.csr"), "-CA", os.path.join(tls, "ca.pem"), "-CAkey",
        os.path.join(tls, "ca.key"), "-CAcreateserial", "-days", "30", "-out", os.path.join(tls, "b.pem"))
    return tls


def der_base64(*args):
    out = subprocess.run(["/usr/bin/openssl", *args, "-outform", "DER"], check=True, capture_output=True).stdout
    return base64.b64encode(out).decode()


def user_db(home):
    return os.path.join(home, ".local/share/Corvantis Inc./Vellumo/vellumo.db")


def store_identity(home, tls, name):
    """The engine's client certificate and key as the account link stores them (Base64 DER texts)."""
    cert = der_base64("x509", "-in", os.path.join(tls, name + ".pem"))
    key = der_base64("rsa", "-in", os.path.join(tls, name + ".key"), "-traditional")
    con = sqlite3.connect(user_db(home))
    for n, v in (("remote/certificate", cert), ("reg/rsakey", key)):
        con.execute("DELETE FROM config_vars WHERE name = ?", (n,))
        con.execute("INSERT INTO config_vars (name, val) VALUES (?, ?)", (n, json.dumps(v)))
    con.commit()
    con.close()


def user_value(home, name):
    con = sqlite3.connect(user_db(home))
    try:
        row = con.execute("SELECT val FROM config_vars WHERE name = ?", (name,)).fetchone()
        return None if row is None else row[0]
    finally:
        con.close()


def library_rows(lib, sql, args=()):
    con = sqlite3.connect("file:%s?mode=ro" % os.path.join(lib, DATA, "library.db"), uri=True)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def dump(path):
    return subprocess.run(["sqlite3", path, ".dump"], check=True, capture_output=True, text=True).stdout


def recorded_dump(path, scratch):
    """The dump of a copy of the database without what a pass records after its copy is taken."""
    shutil.copyfile(path, scratch)
    con = sqlite3.connect(scratch)
    con.execute("UPDATE images SET backup_flag = NULL")
    con.execute("DELETE FROM config_vars WHERE name IN (%s)" % ",".join("?" * len(RECORDED_KEYS)), RECORDED_KEYS)
    con.commit()
    con.close()
    return dump(scratch).splitlines()


def photo_files(lib):
    out = {}
    for root, dirs, files in os.walk(lib):
        dirs[:] = [d for d in dirs if not (root == lib and d == DATA)]
        for n in files:
            full = os.path.join(root, n)
            out[os.path.relpath(full, lib)] = full
    return out


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_photos(lib):
    fixture = os.path.join(TOOLS, "photo_fixture.py")
    for n in range(15):
        rel = os.path.join("y%d" % (2010 + n % 3), "m%02d" % (n % 4), "p%02d.jpg" % n)
        os.makedirs(os.path.join(lib, os.path.dirname(rel)), exist_ok=True)
        subprocess.run(["/usr/bin/python3", fixture, "jpeg", os.path.join(lib, rel), str(60 + n), "40", str(n + 1),
                        "--date", "2011:%02d:%02d 10:%02d:00" % (1 + n % 12, 1 + n, n)], check=True,
                       capture_output=True)
    os.makedirs(os.path.join(lib, "other"), exist_ok=True)
    subprocess.run(["/usr/bin/python3", fixture, "png", os.path.join(lib, "other", "drawing.png"), "50", "40", "31"],
                   check=True, capture_output=True)
    subprocess.run(["/usr/bin/python3", fixture, "tiff", os.path.join(lib, "other", "scan.tif"), "40", "50", "32"],
                   check=True, capture_output=True)
    big = os.path.join(lib, "big")
    subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "library_import.py"), "large", big, "1"], check=True,
                   capture_output=True)
    # Distinct modification times, which the restore gives back.
    for i, rel in enumerate(sorted(photo_files(lib))):
        t = 1300000000 + i * 86400 + 17
        os.utime(os.path.join(lib, rel), (t, t))


def without_backup(engine, work, tls):
    """The answers of an engine without the switch, on a fresh user database."""
    home = os.path.join(work, "home0")
    lib = os.path.join(work, "lib0")
    os.makedirs(home)
    make_old_library(lib)
    e = Engine(engine, lib, home)
    c = Client(e.port)
    check(c.ok("getBackupConfig") == {"Enabled": False}, "getBackupConfig, fresh", {"Enabled": False}, None)
    for args, reply in (({"Enabled": True}, {"Enabled": True}), ({}, {"Enabled": True}),
                        ({"Enabled": 1}, {"Enabled": False})):
        got = c.ok("setBackupConfig", args)
        check(got == reply, "setBackupConfig " + json.dumps(args), reply, got)
    for method, args in (("getBackupInstances", {}), ("restoreLibraryAndMerge", {"id": "x"}),
                         ("restorePhotos", {"ImageIds": "not an array"})):
        m = c.call(method, args)
        check(m.get("code") != 0 and "backup not enabled" in str(m.get("error")), method, "backup not enabled", m)
    check(c.ok("unrestorePhotos", {"ImageIds": []}) == [], "unrestorePhotos", [], None)
    c.close()
    e.stop()
    check(user_value(home, "backup/enabled") == "false", "stored backup/enabled", "false",
          user_value(home, "backup/enabled"))


def create_library(engine, home, lib):
    """A library of the engine's version made by "createLibrary" in `lib` (its photos imported), on an
    engine of its own that then stops, leaving the user database made."""
    e = Engine(engine, None, home)
    c = Client(e.port)
    check(c.ok("createLibrary", {"BasePath": lib}) == 0, "createLibrary " + lib, 0, None)
    c.close()
    e.wait_idle()
    e.stop()


def start(engine, lib, home, standin, tls, first_attempt):
    options = ["backup=localhost:%d" % standin.port, "server-ca=" + os.path.join(tls, "ca.pem"),
               "test-backup-available=%d" % first_attempt]
    e = Engine(engine, lib, home, options)
    return e


def road(engine, work):
    tls = tls_fixtures(work)
    without_backup(engine, work, tls)
    standin = Standin(work, tls)
    try:
        with_standin(engine, work, tls, standin)
    finally:
        standin.stop()


def with_standin(engine, work, tls, standin):
    # ---- A: import, album, persons with faces, a backup pass
    home_a, lib_a = os.path.join(work, "homeA"), os.path.join(work, "A")
    os.makedirs(home_a)
    make_photos(lib_a)
    originals = {rel: (sha256(p), int(os.stat(p).st_mtime)) for rel, p in photo_files(lib_a).items()}
    create_library(engine, home_a, lib_a)
    # The engine holds its library's files locked while it runs: they are read while it is stopped.
    ids = dict(library_rows(lib_a, "SELECT file_path, imageid FROM image_files"))
    check(sorted(ids) == sorted(originals), "photos of A", sorted(originals), sorted(ids))
    # Faces are drawn only on examined photos; this engine detects none itself.
    con = sqlite3.connect(os.path.join(lib_a, DATA, "library.db"))
    con.execute("UPDATE images SET processed = 1")
    con.commit()
    con.close()
    store_identity(home_a, tls, "client")
    e = start(engine, lib_a, home_a, standin, tls, 1)
    e.wait_idle()
    c = Client(e.port)
    photo = lambda rel: ids[rel] * 16 + 5  # noqa: E731
    jpegs = sorted(r for r in ids if r.endswith(".jpg"))
    c.ok("addItemsToAlbum", {"Name": "Trip", "Type": "event", "ImageIds": [photo(r) for r in jpegs[:4]]})
    ann = c.ok("newPerson", {"FirstName": "Ann"})
    bob = c.ok("newPerson", {"FirstName": "Bob"})
    for rel, person in ((jpegs[0], ann), (jpegs[1], ann), (jpegs[2], bob)):
        c.ok("newFace", {"ImageId": photo(rel), "Box": [5, 5, 20, 20], "PersonId": person})
    # The manager's first background connection a second after the user's switch.
    c.ok("setBackupConfig", {"Enabled": True})
    passed = wait_until(lambda: any(x.get("kind") == "library" for x in standin.events("stored"))
                        and "backup: work complete" in log_text(home_a))
    check(passed, "backup pass of A", "a stored library and work complete", None)
    c.close()
    e.stop()
    instances = [x for x in standin.events("stored") if x.get("kind") == "library"]
    if not check(len(instances) == 1, "instances stored by A's pass", 1, instances):
        return
    instance = instances[-1]["id"]
    instance_file = os.path.join(standin.store, "libraries", instance + ".db")
    flags = library_rows(lib_a, "SELECT count(*) FROM images WHERE backup_flag > 0")
    check(flags == [(len(originals),)], "photos of A backed up", len(originals), flags)
    # The copy is taken before the server accepts it, so it lacks what the pass records afterwards: the
    # four keys of the accepted instance and the photos' backup flags.
    a_dump = recorded_dump(os.path.join(lib_a, DATA, "library.db"), os.path.join(work, "A-at-pass.db"))
    i_dump = recorded_dump(instance_file, os.path.join(work, "instance.db"))
    check(i_dump == a_dump, "the stored instance dumps as A's library", "equal",
          [x for x in set(i_dump) ^ set(a_dump)][:10])
    last_pass = library_rows(lib_a, "SELECT val FROM config_vars WHERE name = 'backup/last_date_local'")
    uploads = [x for x in standin.events("call") if x.get("method") == "startUploadLibrary"]

    # ---- B: an empty library in a fresh HOME with its own identity
    home_b, lib_b = os.path.join(work, "homeB"), os.path.join(work, "B")
    os.makedirs(home_b)
    os.makedirs(lib_b)
    create_library(engine, home_b, lib_b)
    store_identity(home_b, tls, "b")
    # B passed within the hour (A's date), so that its connections make no pass of their own.
    con = sqlite3.connect(os.path.join(lib_b, DATA, "library.db"))
    con.execute("DELETE FROM config_vars WHERE name = 'backup/last_date_local'")
    con.execute("INSERT INTO config_vars (name, val) VALUES ('backup/last_date_local', ?)", last_pass[0])
    con.commit()
    con.close()
    before = os.path.join(work, "B-before.db")
    shutil.copyfile(os.path.join(lib_b, DATA, "library.db"), before)

    e = start(engine, lib_b, home_b, standin, tls, 3600)
    e.wait_idle()
    c = Client(e.port)
    c.ok("setBackupConfig", {"Enabled": True})
    listed = c.ok("getBackupInstances")
    with_size = [i for i in (listed or []) if i.get("id") == instance]
    check(len(with_size) == 1, "getBackupInstances lists A's instance", instance, listed)
    # One instance, stored by A's pass; its description is the one of the accepted (last) offer.
    expected = [{"id": x["id"], "guid": x["guid"], "date": x["date"], "description": uploads[-1].get("description"),
                 "size": x["size"]} for x in instances]
    check(listed == expected, "getBackupInstances gives the stand-in's list", expected, listed)
    size = os.path.getsize(instance_file)
    chunks = (size + 65535) // 65536
    # The interface connection of the listing serves the restore: the library download's calls, then the
    # photo run's first call, where the stand-in cuts the connection.
    check(standin.control({"drop_after_calls": 1 + chunks + 1}), "drop control", "ok", None)
    statuses = []
    reply = c.call("restoreLibraryAndMerge", {"id": instance}, statuses)
    check(reply.get("code") == 0 and reply.get("data") is None, "restoreLibraryAndMerge", "null", reply)
    bodies = [s.get("data") if isinstance(s.get("data"), dict) else s for s in statuses]
    download = [(b.get("step"), b.get("complete")) for b in bodies if b.get("action") == "LibraryInstanceDownload"]
    want = [("downloading", 65536 * k) for k in range(chunks)] + [("download complete", size)]
    check(download == want, "download statuses", want, download)
    merge = [b for b in bodies if b.get("action") == "LibraryDatabaseMerge"]
    check(len(merge) == 10, "merge statuses", 10, len(merge))
    cut = wait_until(lambda: any(x.get("why") == "calls" for x in standin.events("drop")))
    check(cut, "the photo run cut at its first download", "a drop", None)
    first = [x for x in standin.events("call") if x.get("method") == "startDownloadImage"]
    check(len(first) == 1, "photo downloads before the cut", 1, len(first))
    # The manager hears of the connection's end once it is gone, and waits for its next attempt.
    check(wait_until(lambda: "sleeping for 01:00:00" in log_text(home_b)), "B's connection ended",
          "sleeping for 01:00:00", None)
    c.close()
    e.stop()
    check(not glob.glob(os.path.join(lib_b, DATA, "lib-*")), "no temporary library left", [],
          glob.glob(os.path.join(lib_b, DATA, "lib-*")))
    merged = os.path.join(work, "B-merged.db")
    shutil.copyfile(os.path.join(lib_b, DATA, "library.db"), merged)
    oracle = subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "library_merge_oracle.py"), before,
                             instance_file, merged], capture_output=True, text=True)
    check(oracle.returncode == 0 and oracle.stdout.startswith("ok "), "B as merged against the oracle", "ok ...",
          oracle.stdout + oracle.stderr)
    waiting = library_rows(lib_b, "SELECT count(*) FROM images WHERE NOT present AND restore_flag = 2")
    check(waiting == [(len(originals),)], "photos waiting for restore after the cut", len(originals), waiting)

    # ---- B again: its first connection restores every photo
    e = start(engine, lib_b, home_b, standin, tls, 1)
    c = Client(e.port)
    c.ok("setBackupConfig", {})
    # Done once no photo waits for its restore and the library worker has found every restored file.
    def restore_counter():
        c.c.notifications.clear()
        c.ok("getLibraries")
        c.ok("version", {"protocolVersion": 1})
        counters = [item.get("data") for n in c.c.notifications for item in counter_items(n)
                    if item.get("kind") == "ImagesToRestore"]
        return counters[-1] if counters else None

    done = wait_until(lambda: restore_counter() == 0 and c.ok("photosCounts", {"Items": ["present"]}) ==
                      [len(originals)])
    check(done, "every photo restored and present", [0, len(originals)],
          [restore_counter(), c.ok("photosCounts", {"Items": ["present"]})])
    c.close()
    e.stop()
    files = photo_files(lib_b)
    check(sorted(files) == sorted(originals), "B's folder", sorted(originals), sorted(files))
    for rel, (digest, mtime) in originals.items():
        if rel in files:
            check(sha256(files[rel]) == digest, "sha256 of " + rel, digest, sha256(files[rel]))
            check(int(os.stat(files[rel]).st_mtime) == mtime, "modification time of " + rel, mtime,
                  int(os.stat(files[rel]).st_mtime))
    check(not glob.glob(os.path.join(lib_b, DATA, "lib-*")), "no temporary library left", [], None)
    rows = library_rows(lib_b, "SELECT count(*), sum(present), sum(restore_flag) FROM images")
    check(rows == [(len(originals), len(originals), 0)], "B's photos", (len(originals), len(originals), 0), rows)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    engine, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(work, exist_ok=True)
    try:
        road(engine, work)
    except Exception as e:  # noqa: BLE001 - a broken road is one failure line, not a trace
        failures.append("road stopped: %s: %s" % (type(e).__name__, e))
    for f in failures:
        print(f)
    if failures:
        return 1
    print("backup ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
