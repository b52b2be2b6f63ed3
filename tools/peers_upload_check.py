#!/usr/bin/env python3
"""Peer users, the upload service client and the e-mail settings of one real engine, against the account
server stand-in (tools/account_server), the relay stand-in (tools/relay) and the upload service stand-in
(tools/relay/upload_service.py, a virtual engine of the relay stand-in), inside the rig's namespace
(tools/rig/rig.py wrap; needs root, skipped with 77 otherwise).

    rig.py wrap --endpoints VL_ENDPOINTS -- python3 peers_upload_check.py ENGINE WORKDIR

VL_ENDPOINTS (the environment) names the built-in endpoints printer, which also gives the upload service
engine id and the link prefix of the build. Engine a1 of account A has a library of three photos made by
the engine itself, with albums, people, faces and an edit added with sqlite3 while it is stopped, and peer
rows seeded with sqlite3: an active peer of account B, two requests and an ignored peer.

- Invitations: the account stand-in receives "inviteRequest" for each new address after the call's commit,
  and none for a call that fails at its third invitation (no row of the call is left).
- State changes and removal: "linkSet" at the account stand-in and "account_update" at the relay stand-in
  after the commit; unchanged states send nothing; two rows changed by one call share one serial number.
- Uploads: the stand-in absent, then present: statuses, the set info, three photo packets in ascending id
  (renditions checked with PIL and against the interface's HTTP rendering, thumbnails against the blobs
  read with sqlite3, edited sizes, albums, tags), the link, the same selection again, save, cancel and a
  new set afterwards, an empty selection, and scripted faults of the service.
- Invitations with photos: a secure set and "sendInvite" at the upload stand-in, then "invitePhotos" with
  the service's answer at the account stand-in; the sixth invitation to one address in a run goes with the
  thumbnails and the upload stand-in sees nothing of it.
- E-mail settings: values back as given, the password sealed in the database (Python's cryptography opens
  it with the key file's key), modes of the folder and files, nothing of the password in the database's
  bytes or the logs, a clear-text value answered unchanged, a damaged one as null with its WARNING, the
  password back after a restart; "emailSendPhotos" fails "not implemented".
"""
import base64
import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for sub in ("rig", "rpc", "relay"):
    sys.path.insert(0, os.path.join(HERE, sub))
sys.path.insert(0, os.path.join(ROOT, "VLEngine", "tests"))
import engine_run  # noqa: E402
import json_lines  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402
import upload_service  # noqa: E402
from relay_engine_support import plain  # noqa: E402

SKIP = 77
SCALE = 600
DATA = "Vellumo Data"
PASSWORD = "pw-Quill-7731-zebra"
LINK_B = "QkJCQkJCQkJCQkJC"
HASH_B = scenario.link_hash("acct-a", "acct-b", LINK_B)
SCENARIO = {
    "remote_enabled": False,
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": "pa", "engines": ["a1"]},
        {"id": "acct-b", "email": "bob@x.test", "secret": "sb", "first": "Bob", "last": "Bell", "remote_user": "bob",
         "remote_password": "pb", "engines": ["b1"]},
    ],
    "peers": [{"engine": "a1", "account": "acct-b", "state": 0, "link": LINK_B, "name": "Bob", "sn": 1}],
}
# Rows beside the scenario's: two requests, and an ignored peer.
EXTRA_PEERS = [
    {"account_id": "acct-c", "link_id": "link-c", "link_hash": "LHC", "peer_name": "Cy", "peer_email": "cy@x.test",
     "invite_message": "hello", "peer_sn": 2, "peer_state": 2},
    {"account_id": "acct-d", "link_id": "link-d", "link_hash": "LHD", "peer_name": "Di", "peer_sn": 3,
     "peer_state": 2},
    {"account_id": "acct-e", "link_id": "link-e", "link_hash": "LHE", "peer_name": "Ed", "peer_sn": 4,
     "peer_state": 3},
]
# name: (width, height, seed)
PHOTOS = {"p1.jpg": (800, 600, 1), "p2.jpg": (1000, 500, 2), "p3.jpg": (320, 240, 3)}


class Failed(Exception):
    pass


failures = []
# Checks of the databases, run once the engine has stopped (it keeps its databases locked while it runs).
after_stop = []


checked = [0]


def check(cond, what):
    checked[0] += 1
    if not cond:
        failures.append(what)
    return cond


def expect(cond, what):
    if not cond:
        raise Failed(what)


def iid(n):
    return n * 16 + 5


def sqlite_cli(db, sql):
    return subprocess.run(["sqlite3", "-batch", "-bail", "-cmd", ".timeout 10000", db], input=sql, text=True,
                          check=True, capture_output=True).stdout


def wait(predicate, timeout=60):
    return engine_run.wait(predicate, timeout)


def identity(endpoints):
    out = subprocess.run([endpoints, "--identity"], capture_output=True, text=True, check=True).stdout
    values = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
    return values["upload_service_engine_id"], values["upload_link_prefix"]


class Interface:
    """The local interface over JSON lines: each call's statuses (type 4) and its reply."""

    def __init__(self, port):
        self.c = json_lines.Client(port, timeout=120)
        v = self.c.call("version", {"protocolVersion": 1})
        expect(v and v.get("code") == 0, "version: %r" % v)

    def call(self, method, args=None):
        statuses = []
        m = self.c.call(method, args or {})
        while m is not None and (m.get("type") != 2 or m.get("id") != self.c.next_id):
            if m.get("type") == 4:
                statuses.append(m)
            m = self.c.message()
        expect(m is not None, "the engine closed the link during " + method)
        return m, statuses

    def ok(self, method, args=None):
        m, _ = self.call(method, args)
        expect(m.get("code") == 0, "%s %s: %r" % (method, json.dumps(args), m))
        return m.get("data")

    def error(self, method, args=None):
        m, _ = self.call(method, args)
        return None if m.get("code") == 0 else m.get("error", "")


class Journal:
    """The account stand-in's journal: its calls, read again on each look."""

    def __init__(self, path):
        self.path = path

    def records(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def calls(self, method):
        return [r for r in self.records() if r.get("event") == "call" and r.get("method") == method]


def start_account_server(work, cert, key, scenario_actions):
    path = os.path.join(work, "account-scenario.json")
    with open(path, "w") as f:
        json.dump(scenario_actions, f)
    journal = os.path.join(work, "account.jsonl")
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "account_server", "account_server.py"),
                               "--cert", cert, "--key", key, "--journal", journal, "--scenario", path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = server.stdout.readline().decode()
    expect(line.startswith("port "), "the account stand-in did not start: %r" % line)
    return server, int(line.split()[1]), Journal(journal)


def create_library(engine, home, lib):
    e = engine_run.Engine(engine, None, home)
    c = json_lines.Client(e.port, timeout=300)
    c.call("version", {"protocolVersion": 1})
    reply = c.call("createLibrary", {"BasePath": lib})
    while reply is not None and reply.get("type") != 2:
        reply = c.message()
    expect(reply is not None and reply.get("code") == 0, "createLibrary: %r" % reply)
    c.sock.close()
    e.wait_idle()
    e.stop()


def engine_log_position(e):
    return len(e.logs())


def relay_messages(r, of_type):
    """The "notify_once" messages of `of_type` that reached the relay stand-in, with their event times."""
    out = []
    for ev in list(r.log.events):
        if ev["event"] != "message" or ev["dir"] != "in":
            continue
        m = plain(ev["value"])
        if isinstance(m, dict) and m.get("method") == "notify_once":
            msg = (m.get("args") or {}).get("message")
            if isinstance(msg, dict) and msg.get("type") == of_type:
                out.append((ev["t"], msg))
    return out


LOG_ENTRY = re.compile(r"^- (\d\d):(\d\d):(\d\d)\.(\d+) (\S+) ", re.M)


def log_entries(text):
    """(seconds of the UTC day, thread, text) of each engine log entry."""
    out = []
    found = list(LOG_ENTRY.finditer(text))
    for i, m in enumerate(found):
        end = found[i + 1].start() if i + 1 < len(found) else len(text)
        h, mi, sec, frac = m.group(1, 2, 3, 4)
        out.append((int(h) * 3600 + int(mi) * 60 + int(sec) + int(frac) / 10 ** len(frac), m.group(5),
                    text[m.start():end]))
    return out


def day_seconds(epoch):
    t = time.gmtime(epoch)
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + epoch % 1


def commit_time(text, write):
    """When the user database's transaction holding the first entry with `write` committed (seconds of
    the UTC day), from the writing thread's entries; None when the log shows no such commit."""
    entries = log_entries(text)
    for i, (_, thread, body) in enumerate(entries):
        if write in body:
            for t, other, later in entries[i + 1:]:
                if other == thread and "DB[vellumo.db]: commit unique transaction" in later:
                    return t
            return None
    return None


def after(later, earlier):
    """True when `later` (seconds of the UTC day) is not before `earlier`, across midnight too."""
    if later is None or earlier is None:
        return False
    d = later - earlier
    if d < -43200:
        d += 86400
    return d >= 0


def sent_after_commit(text, write, method, received):
    """The engine's outgoing `method` calls, and the stand-in's receipt of them (epoch times), come after
    the commit of the transaction that made `write`."""
    committed = commit_time(text, write)
    outgoing = [t for t, _, body in log_entries(text) if '"method": "%s"' % method in body and "outgoing call" in body]
    return (committed is not None and outgoing and all(after(t, committed) for t in outgoing)
            and all(after(day_seconds(r), committed) for r in received))


def run(engine, endpoints, work):
    upload_id, link_prefix = identity(endpoints)
    expect(re.fullmatch(r"[0-9a-f]{40}", upload_id), "upload service id %r" % upload_id)
    config = scenario.make(SCENARIO, os.path.join(work, "out"))
    home, lib = os.path.join(work, "a1"), os.path.join(work, "a1-lib")
    os.makedirs(home)
    os.makedirs(lib)
    with open(os.path.join(work, "out", "a1.seed.json")) as f:
        seeded = json.load(f)
    seeded["peers"] += EXTRA_PEERS
    # The profile name as typed, with white space the set info trims.
    seeded["config"]["remote/display_name"] = "  Ann Able \n"
    seed.seed_engine(engine, home, seeded)
    user_folder = os.path.join(home, seed.USER_FOLDER)
    udb = os.path.join(user_folder, "vellumo.db")

    # The library: photos imported by the engine, then albums, people, faces, an edit and a caption.
    fixture = os.path.join(HERE, "photo_fixture.py")
    for name, (w, h, s) in PHOTOS.items():
        subprocess.run(["/usr/bin/python3", fixture, "jpeg", os.path.join(lib, name), str(w), str(h), str(s)],
                       check=True, capture_output=True)
    create_library(engine, home, lib)
    ldb = os.path.join(lib, DATA, "library.db")
    sizes = {}
    for line in sqlite_cli(ldb, "SELECT f.file_path, i.imageid, i.image_width, i.image_height FROM image_files f"
                                " JOIN images i USING (imageid);").splitlines():
        path, imageid, w, h = line.rsplit("|", 3)
        sizes[int(imageid)] = (os.path.basename(path), int(w), int(h))
    expect(sorted(n for n, _, _ in sizes.values()) == sorted(PHOTOS), "imported %r" % sizes)
    for n, w, h in sizes.values():
        expect((w, h) == PHOTOS[n][:2], "size of %s: %dx%d" % (n, w, h))
    # By ascending id, whatever order the worker took the files in: the turned photo, the photo with
    # faces, albums and a caption, and one in an album only.
    p1, p2, p3 = sorted(sizes)
    sqlite_cli(ldb, """
        UPDATE images SET manipulations = '[{"rotate":90}]' WHERE imageid = %(p1)d;
        UPDATE images SET caption = 'At the lake' WHERE imageid = %(p2)d;
        INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES
          (201, NULL, 'event', 'Trip'), (202, NULL, 'event', NULL), (203, NULL, 'event', 'Zoo');
        INSERT INTO album_images(albumid, imageid, image_position) VALUES
          (201, %(p2)d, 1), (202, %(p2)d, 1), (203, %(p2)d, 1), (203, %(p3)d, 2);
        INSERT INTO persons(personid, first_name, thumb_auto) VALUES (31, 'Ann', 1), (32, NULL, 1);
        INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, dirty_sem)
          VALUES (41, %(p2)d, 31, 100, 50, 80, 40, 40, 40, 0),
                 (42, %(p2)d, NULL, NULL, NULL, 301, 200, 20, 20, 0),
                 (43, %(p2)d, 32, 10, 20, NULL, NULL, NULL, NULL, 0);
    """ % {"p1": p1, "p2": p2, "p3": p3})
    idb = os.path.join(lib, DATA, "images.db")

    def thumbs(n):
        """The stored thumbnail of photo n, read with sqlite3."""
        blob = sqlite_cli(idb, "SELECT hex(image_thumbnail) FROM image_thumbnails WHERE imageid = %d;" % n)
        expect(blob.strip(), "no stored thumbnail of photo %d" % n)
        return bytes.fromhex(blob.strip())

    account_actions = {
        "setUserRegistration": [{"reply": {"Email": "ann@x.test", "EmailConfirmed": True, "AccountId": "acct-a",
                                           "AccountSecret": "sa"}}],
        # The engine's own certificate back, so that its relay link keeps working.
        "getClientCertificate": [{"reply": seeded["config"]["remote/certificate"]}],
        "linkGet": [{"reply": []}],
        "inviteRequest": [{"reply": "invite-7"}],
    }
    account, account_port, journal = start_account_server(work, config["cert"], config["key"], account_actions)
    r = relay.Relay(relay.RelayConfig(config["cert"], config["key"], config["ca"], ports=1, minute=60.0 / SCALE))
    r.start()
    engines = []

    def start():
        e = engine_run.Engine(engine, lib, home, options=[
            "proxy=localhost:%d" % r.ports[0], "reg=localhost:%d" % account_port, "server-ca=" + config["ca"]],
            env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
        engines.append(e)
        return e

    try:
        e = start()
        a1 = config["engines"]["a1"]["id"]
        expect(r.log.wait(lambda ev: ev["event"] == "registered" and a1 in json.dumps(ev), 120),
               "a1 did not register at the relay stand-in; log ends:\n%s" % e.logs()[-4000:])
        expect(wait(lambda: journal.calls("linkGet"), 120),
               "no linkGet at the account stand-in; log ends:\n%s" % e.logs()[-4000:])
        ui = Interface(e.port)
        peers_and_accounts(ui, e, r, journal, udb)
        uploads(ui, e, r, upload_id, link_prefix, (p1, p2, p3), sizes, thumbs, journal)
        email_settings(ui, p1)

        def stop(e, ui):
            ui.c.sock.close()
            e.stop()
            engines.remove(e)
            while after_stop:
                after_stop.pop(0)()

        stop(e, ui)
        email_after_stop(udb, user_folder)
        # The password after a restart; then a clear-text value written beside the engine is answered
        # unchanged, and sealed at the next write.
        sqlite_cli(udb, "UPDATE config_vars SET val = '\"old-clear-pw\"' WHERE name = 'email/password';"
                        "INSERT OR REPLACE INTO config_vars(name, val) VALUES ('usage/email_total', '12'),"
                        " ('usage/email_photos_total', '30');")
        e = start()
        ui = Interface(e.port)
        got = ui.ok("emailGetConfig")
        check(got.get("Password") == "old-clear-pw", "clear-text value: %r" % got)
        got = ui.ok("emailGetSent")
        check(got == {"total_email": 12, "total_photo": 30}, "emailGetSent: %r" % got)
        ui.ok("emailSetConfig", {"Provider": 1, "Username": "ann", "Password": PASSWORD})
        stop(e, ui)
        stored = sqlite_cli(udb, "SELECT val FROM config_vars WHERE name = 'email/password';")
        check("old-clear-pw" not in stored and "vlpw1:" in stored, "the clear value sealed: %r" % stored[:20])
        e = start()
        ui = Interface(e.port)
        got = ui.ok("emailGetConfig")
        check(got.get("Password") == PASSWORD, "the password after a restart: %r" % got)
        stop(e, ui)
        # A damaged value: null and a WARNING naming the key, not the value.
        sqlite_cli(udb, "UPDATE config_vars SET val = '\"vlpw1:AAAA\"' WHERE name = 'email/password';")
        e = start()
        ui = Interface(e.port)
        got = ui.ok("emailGetConfig")
        check(got.get("Password") is None, "damaged value: %r" % got)
        check(wait(lambda: "WARNING: emailGetConfig: the value of email/password cannot be read" in e.logs()),
              "no WARNING for the damaged value")
        stop(e, ui)
        logs = engine_run.log_text(home)
        check(PASSWORD not in logs and "old-clear-pw" not in logs, "a password is in an engine log")
        check(not r.log.faults(), "relay stand-in faults: %r" % r.log.faults()[:3])
    finally:
        for x in engines:
            try:
                x.stop()
            except Exception:  # noqa: BLE001 - the first failure is what the check reports
                x.proc.kill()
        r.stop()
        account.stdin.close()
        account.wait(timeout=60)


def peer_ids(ui):
    out = {}
    for p in ui.ok("vellersGet", {"States": [0, 1, 2, 3, 4, 5]}):
        out[p.get("AccountId") or p.get("Email")] = p
    return out


def peers_and_accounts(ui, e, r, journal, udb):
    invite_emails = lambda: [c["args"].get("Email") for c in journal.calls("inviteRequest")]  # noqa: E731

    # A call refused at its third invitation leaves no row and asks the account server for nothing; the
    # next call's invitations go out, each after the call's commit.
    before = peer_ids(ui)
    for args, text in [
        ({"Peers": [{"Email": "first@x.test"}, {"Email": "second@x.test"}, {"Email": "CY@X.test"}]},
         "peer already invited"),
        ({"Peers": [{"Email": "first@x.test"}, {"Email": "second@x.test"}, {"Email": "no"}]},
         "invalid email address"),
    ]:
        got = ui.error("vellersInvite", args)
        check(got is not None and text in got, "vellersInvite %s: %r" % (json.dumps(args), got))
    check(peer_ids(ui).keys() == before.keys(), "rows after the refused invitations")
    at = engine_log_position(e)
    ui.ok("vellersInvite", {"Peers": [{"Email": "Fay <Fay@X.test>", "Name": "Fay", "Message": "hi"},
                                      {"Email": "gus@x.test"}]})
    check(wait(lambda: {"fay@x.test", "gus@x.test"} <= set(invite_emails())),
          "inviteRequest at the account stand-in: %r" % invite_emails())
    check(sorted(x for x in invite_emails() if x in ("fay@x.test", "gus@x.test")) == ["fay@x.test", "gus@x.test"],
          "one inviteRequest per new peer: %r" % invite_emails())
    received = [c["time"] for c in journal.calls("inviteRequest") if c["args"].get("Email") in ("fay@x.test",
                                                                                               "gus@x.test")]
    # The log file takes its lines in batches: waited for.
    check(wait(lambda: sent_after_commit(e.logs()[at:], "EXEC INSERT INTO main.peers", "inviteRequest", received),
               30), "inviteRequest before the call's commit:\n" + e.logs()[at:][:3000])
    check(not {"first@x.test", "second@x.test"} & set(invite_emails()),
          "inviteRequest of a refused call: %r" % invite_emails())

    # State changes: unchanged and refused ones send nothing; two requests activated by one call share a
    # serial number, and the links go to the account server and the account's engines after the commit.
    p = peer_ids(ui)
    unchanged_from = len(journal.calls("linkSet"))
    bob, cy, di, ed, fay = p["acct-b"], p["acct-c"], p["acct-d"], p["acct-e"], p["fay@x.test"]
    for args, text in [
        ({"PeerIds": [bob["PeerId"]], "State": 0}, None),
        ({"PeerIds": [ed["PeerId"]], "State": 3}, None),
        ({"PeerIds": [cy["PeerId"], fay["PeerId"]], "State": 0}, "cannot activate non-request peer"),
        ({"PeerIds": [cy["PeerId"]], "State": 4}, "invalid state"),
    ]:
        got = ui.error("vellersChangeState", args)
        check(got is None if text is None else got is not None and text in got,
              "vellersChangeState %s: %r" % (json.dumps(args), got))
    p = peer_ids(ui)
    check(p["acct-c"]["State"] == 2 and p["acct-d"]["State"] == 2, "requests changed by a refused call")
    links_before = len(journal.calls("linkSet"))
    updates_before = len(relay_messages(r, "account_update"))
    at = engine_log_position(e)
    ui.ok("vellersChangeState", {"PeerIds": [cy["PeerId"], di["PeerId"]], "State": 0})
    sets = lambda: journal.calls("linkSet")[links_before:]  # noqa: E731
    check(wait(lambda: len(sets()) >= 2), "linkSet after activation: %r" % sets())
    got = {c["args"]["LinkHash"]: (c["args"]["Data"], c["args"]["Version"]) for c in sets()}
    check(set(got) == {"LHC", "LHD"}, "linkSet hashes: %r" % got)
    versions = {v for _, v in got.values()}
    check(len(versions) == 1 and all(d == 0 for d, _ in got.values()), "linkSet records: %r" % got)
    updates = lambda: relay_messages(r, "account_update")[updates_before:]  # noqa: E731
    check(wait(updates), "no account_update at the relay stand-in")
    if updates():
        listed = updates()[0][1].get("peers")
        check(isinstance(listed, list) and len(listed) == 2, "account_update peers: %r" % listed)
    check(wait(lambda: sent_after_commit(e.logs()[at:], "EXEC UPDATE main.peers", "linkSet",
                                         [c["time"] for c in sets()]), 30),
          "linkSet before the commit:\n" + e.logs()[at:][:3000])
    check(updates() and after(day_seconds(updates()[0][0]), commit_time(e.logs()[at:], "EXEC UPDATE main.peers")),
          "account_update before the commit")
    sn = versions.pop() if versions else None
    check(sn == 5, "the new serial number %r" % sn)

    def activated():
        rows = sqlite_cli(udb, "SELECT link_hash, peer_state, peer_sn, peer_email IS NULL FROM peers"
                               " WHERE link_hash IN ('LHC', 'LHD') ORDER BY link_hash;")
        check(rows == "LHC|0|5|1\nLHD|0|5|1\n", "rows after activation: %r" % rows)
    after_stop.append(activated)
    # Nothing for the unchanged rows.
    check(not [c for c in journal.calls("linkSet")[unchanged_from:] if c["args"]["LinkHash"] in ("LHE", HASH_B)],
          "linkSet of an unchanged row: %r" % journal.calls("linkSet")[unchanged_from:])

    # Removal: an unanswered invitation goes; the linked active peer leaves a state-5 row.
    links_before = len(journal.calls("linkSet"))
    hash_b = HASH_B
    ui.ok("vellersRemove", {"PeerIds": [p["gus@x.test"]["PeerId"], bob["PeerId"]]})

    def removed():
        rows = sqlite_cli(udb, "SELECT quote(account_id), quote(link_id), link_hash, quote(peer_name),"
                               " quote(profile_sn), quote(peer_email), quote(invite_message), quote(invite_images),"
                               " peer_sn, peer_state FROM peers WHERE link_hash = '%s';" % hash_b)
        check(rows == "NULL|NULL|%s|NULL|NULL|NULL|NULL|NULL|6|5\n" % hash_b, "B's row after removal: %r" % rows)
        check(sqlite_cli(udb, "SELECT count(*) FROM peers WHERE peer_email IN ('gus@x.test', 'hal@x.test',"
                              " 'first@x.test', 'second@x.test');") == "0\n",
              "rows of removed or refused invitations")
    after_stop.append(removed)
    check(wait(lambda: [c for c in journal.calls("linkSet")[links_before:] if c["args"] ==
                        {"LinkHash": hash_b, "Data": 5, "Version": 6}]),
          "linkSet of the removal: %r" % journal.calls("linkSet")[links_before:])


def http_rendering(port, image_id):
    url = "http://127.0.0.1:%d/getPhoto?ImageId=%d&MaxWidth=640&MaxHeight=480" % (port, image_id)
    with urllib.request.urlopen(url, timeout=60) as f:
        return f.read()


def status_list(statuses):
    out = []
    for s in statuses:
        d = s.get("data") if isinstance(s.get("data"), dict) else s.get("status", s)
        out.append((d.get("complete"), d.get("total"), d.get("step"), d.get("localizationId")))
    return out


def uploads(ui, e, r, upload_id, link_prefix, photos, sizes, thumbs, journal):
    from PIL import Image
    import io
    p1, p2, p3 = photos
    chosen = {"ImageIds": [iid(p3), iid(p1), iid(p2)]}

    # No upload engine at the relay: the call fails within the wait.
    got = ui.error("tallowickUpload", chosen)
    check(got == "tallowick: Cannot establish connection at this time", "upload without the service: %r" % got)

    service = upload_service.UploadService()
    r.add_virtual_engine(relay.VirtualEngine(upload_id, handlers=service.handlers()))
    m, statuses = ui.call("tallowickUpload", chosen)
    expect(m.get("code") == 0, "tallowickUpload: %r; log ends:\n%s" % (m, e.logs()[-4000:]))
    reply = m["data"]
    steps = [(0, 5, "Connecting to Tallowick", 103), (1, 5, "Starting photo set upload", 100)] + \
        [(n, 5, "Uploading photo(s)", 101) for n in (2, 3, 4)] + [(5, 5, "Upload complete", 102)]
    check(status_list(statuses) == steps, "statuses: %r" % statuses)
    check([m for m, _ in service.calls] == ["startSetUpload"] + ["uploadPhoto"] * 3,
          "service calls: %r" % [m for m, _ in service.calls])
    check(service.calls_of("startSetUpload") == [{"is_secure": False, "eid": "acct-a", "uname": "Ann Able"}],
          "set info: %r" % service.calls_of("startSetUpload"))
    set_hash = reply.get("hash")
    check(reply == {"hash": set_hash, "link": link_prefix + set_hash} and set_hash in service.open_sets,
          "reply %r" % reply)
    packets = service.calls_of("uploadPhoto")
    expect(len(packets) == 3, "packets: %d" % len(packets))
    for n, packet in zip((p1, p2, p3), packets):
        content = packet.get("content")
        check(isinstance(content, bytes), "content of %d is %r" % (n, type(content)))
        if isinstance(content, bytes):
            img = Image.open(io.BytesIO(content))
            check(img.format == "JPEG" and img.size[0] <= 640 and img.size[1] <= 480,
                  "rendition of %d: %s %r" % (n, img.format, img.size))
            check(content == http_rendering(e.port, iid(n)), "rendition of %d differs from getPhoto" % n)
        after_stop.append(lambda n=n, t=packet.get("thumbnail"): check(t == thumbs(n), "thumbnail of %d" % n))
        check(packet.get("hash") == set_hash and packet.get("ext") == "jpg", "packet of %d: %r" % (
            n, {k: v for k, v in packet.items() if k in ("hash", "ext")}))
    sized = [(q.get("width"), q.get("height"), q.get("caption")) for q in packets]
    check(sized == [(sizes[p1][2], sizes[p1][1], None), (sizes[p2][1], sizes[p2][2], "At the lake"),
                    (sizes[p3][1], sizes[p3][2], None)], "sizes and captions %r of %r" % (sized, sizes))
    check(packets[1].get("album") == "Trip, Zoo" and packets[2].get("album") == "Zoo" and packets[0].get("album") == "",
          "albums %r" % [q.get("album") for q in packets])
    check(packets[0].get("tags") == [] and packets[2].get("tags") == [], "tags of photos without faces")
    tags = packets[1].get("tags") or []
    check(len(tags) == 3, "tags %r" % tags)
    if len(tags) == 3:
        check(tags[0].get("ImageTag") == [100, 50] and tags[0].get("name") == "Ann", "stored tag %r" % tags[0])
        # A face without a stored tag: its box (centre 301, 200, 20 x 20) and the point two thirds along
        # the top edge that the face details give such a face.
        check([tags[1].get(k) for k in ("ImageTopLeft", "ImageTopRight", "ImageBottomLeft", "ImageBottomRight",
                                         "ImageTag", "name")] ==
              [[291, 190], [311, 190], [291, 210], [311, 210], [(291 + 2 * 311) // 3, 190], None],
              "untagged face %r" % tags[1])
        check(tags[2].get("ImageTag") == [10, 20] and tags[2].get("name") is None, "unnamed person's tag %r" % tags[2])

    # The same selection again: the first and last statuses only, the same link.
    service.calls.clear()
    m, statuses = ui.call("tallowickUpload", {"ImageIds": [iid(p1), iid(p2), iid(p3)]})
    check(m.get("data") == reply and not service.calls, "the same selection: %r, %r" % (m, service.calls))
    check(status_list(statuses) == [steps[0], steps[-1]], "statuses of the same selection: %r" % statuses)
    # Nothing selected (a photo id that is not there).
    m, statuses = ui.call("tallowickUpload", {"ImageIds": [iid(99)]})
    check(m.get("data") == {"hash": "", "link": ""} and not service.calls, "empty selection: %r" % m)
    check(status_list(statuses) == [(0, 2, "Connecting to Tallowick", 103), (2, 2, "Upload complete", 102)],
          "statuses of the empty selection: %r" % statuses)
    # Save, save without a hash, cancel; the cancelled set is forgotten.
    ui.ok("tallowickSave", {"hash": set_hash})
    ui.ok("tallowickSave", {})
    ui.ok("tallowickCancel", {"hash": set_hash})
    check(service.calls == [("commitUpload", {"hash": set_hash}), ("commitUpload", {"hash": ""}),
                            ("rollbackUpload", {"hash": set_hash})], "save and cancel: %r" % service.calls)
    service.calls.clear()
    again = ui.ok("tallowickUpload", chosen)
    check(again.get("hash") not in ("", set_hash) and [m for m, _ in service.calls] ==
          ["startSetUpload"] + ["uploadPhoto"] * 3, "upload after the cancel: %r" % again)

    # Faults of the service, each on a new selection.
    faults = [
        ("startSetUpload", lambda a, rep: dict(rep, success="true"), "tallowick error", ["startSetUpload"]),
        ("startSetUpload", lambda a, rep: {k: v for k, v in rep.items() if k != "hash"},
         "tallowick: Problem with json communication", ["startSetUpload"]),
        ("uploadPhoto", lambda a, rep: dict(rep, hash="other"), "tallowick error",
         ["startSetUpload", "uploadPhoto"]),
    ]
    for i, (method, fault, text, sent) in enumerate(faults):
        service.calls.clear()
        service.faults = {method: fault}
        picked = [[iid(p1)], [iid(p2)], [iid(p1), iid(p3)]][i]
        got = ui.error("tallowickUpload", {"ImageIds": picked})
        check(got == text, "fault %s %d: %r" % (method, i, got))
        check([m for m, _ in service.calls] == sent, "fault %s %d sent %r" % (method, i, service.calls))
    service.faults = {}

    # Invitations with photos: a secure set and the mail through the service, its answer to the account
    # server; the sixth invitation to the address in this run goes with the thumbnails.
    service.calls.clear()
    photo_calls_before = len(journal.calls("invitePhotos"))
    email = "hal@x.test"
    for run in range(1, 7):
        service_calls_before = len(service.calls)
        ui.ok("vellersInvite", {"Peers": [{"Email": email, "ImageIds": [iid(p3)]}]})
        expect(wait(lambda: len(journal.calls("invitePhotos")) >= photo_calls_before + run, 120),
               "invitation %d: no invitePhotos; log ends:\n%s" % (run, e.logs()[-4000:]))
        call = journal.calls("invitePhotos")[photo_calls_before + run - 1]["args"]
        sent = [m for m, _ in service.calls[service_calls_before:]]
        if run == 1:
            check(sent == ["startSetUpload", "uploadPhoto", "sendInvite"], "first invitation sent %r" % sent)
            check(service.calls_of("startSetUpload")[0].get("is_secure") is True, "a secure set")
            secure = service.calls_of("uploadPhoto")[0].get("hash")
            check(service.calls_of("sendInvite")[0] == {"email": email, "set_hash": secure},
                  "sendInvite %r" % service.calls_of("sendInvite"))
        if run <= 5:
            check(run == 1 or sent == ["sendInvite"], "invitation %d sent %r" % (run, sent))
            check(call.get("InviteId") == "invite-7" and call.get("Photos") == [] and
                  isinstance(call.get("URLData"), dict) and call["URLData"].get("photos_uploaded") is True,
                  "invitePhotos %d: %r" % (run, call))
        else:
            check(sent == [], "the sixth invitation reached the upload stand-in: %r" % sent)
            photos = call.get("Photos") or []
            check("URLData" not in call and len(photos) == 1, "sixth invitePhotos: %r" % call)
            if photos:
                t = base64.b64decode(photos[0])
                after_stop.append(lambda: check(t == thumbs(p3), "the sixth invitation's thumbnail"))
        peer = [q for q in ui.ok("vellersGet", {"States": [1]}) if q.get("Email") == email]
        expect(len(peer) == 1, "the invitation's row: %r" % peer)
        ui.ok("vellersRemove", {"PeerIds": [peer[0]["PeerId"]]})


def email_settings(ui, photo):
    check(ui.ok("emailGetConfig") == {"Provider": None, "Username": None, "Password": None}, "empty settings")
    for provider in (7, "imap.x.test", {"Host": "smtp.x.test", "Port": 587}):
        ui.ok("emailSetConfig", {"Provider": provider, "Username": "ann", "Password": PASSWORD})
        got = ui.ok("emailGetConfig")
        check(got == {"Provider": provider, "Username": "ann", "Password": PASSWORD}, "settings back: %r" % got)
    got = ui.error("emailSendPhotos", {"Recipients": ["x@x.test"], "ImageIDs": [iid(photo)]})
    check(got is not None and "not implemented" in got, "emailSendPhotos: %r" % got)


def email_after_stop(udb, user_folder):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    with open(udb, "rb") as f:
        check(PASSWORD.encode() not in f.read(), "the password is in the database's bytes")
    for name in os.listdir(user_folder):
        path = os.path.join(user_folder, name)
        if name.startswith("vellumo.db") or name == "email.key":
            mode = stat.S_IMODE(os.stat(path).st_mode)
            check(mode == 0o600, "%s mode %o" % (name, mode))
        if os.path.isfile(path) and not name.endswith(".log"):
            with open(path, "rb") as f:
                check(PASSWORD.encode() not in f.read(), "the password is in " + name)
    mode = stat.S_IMODE(os.stat(user_folder).st_mode)
    check(mode == 0o700, "user folder mode %o" % mode)
    con = sqlite3.connect(udb)
    try:
        stored = json.loads(con.execute("SELECT val FROM config_vars WHERE name = 'email/password'").fetchone()[0])
    finally:
        con.close()
    check(isinstance(stored, str) and stored.startswith("vlpw1:"), "stored form %r" % stored[:12])
    with open(os.path.join(user_folder, "email.key"), "rb") as f:
        key = f.read()
    raw = base64.b64decode(stored[len("vlpw1:"):])
    opened = AESGCM(key).decrypt(raw[:12], raw[12:], None)
    check(json.loads(opened) == PASSWORD, "the sealed password opens to %r" % opened)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get("RIG_MODE") != "lo":
        print("peers_upload_check: runs inside tools/rig/rig.py wrap (needs root); skipped")
        return SKIP
    endpoints = os.environ.get("VL_ENDPOINTS")
    if not endpoints:
        print("peers_upload_check: VL_ENDPOINTS (the built-in endpoints printer) is not set")
        return 2
    engine = os.path.abspath(argv[1])
    os.makedirs(argv[2], exist_ok=True)
    work = tempfile.mkdtemp(prefix="peers-upload-", dir=os.path.abspath(argv[2]))
    try:
        run(engine, endpoints, work)
    except Failed as e:
        failures.append(str(e))
    for f in failures:
        print("peers_upload_check: FAILED: %s" % f)
    if failures:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("peers_upload_check: passed (%d checks)" % checked[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
