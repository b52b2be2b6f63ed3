#!/usr/bin/env python3
"""Album sharing rules through a running engine, checked against the closed files and a model of the rules.

  album_permissions_check.py ENGINE WORKDIR

Makes a library in WORKDIR/lib (tools/gen_old_library.py), runs the engine once without an account, then
writes with the sqlite3 program, into the closed files: the account "me", four peers and three peer groups
into the user database "vellumo.db"; an album tree and the permission tables of other accounts
("album_perms_2", "album_perms_10" and a value of another form) into the library. Then, as a JSON-lines
interface client (tools/rpc/json_lines.py):

- the writer's cases, each call's undo record replayed at once and the rules compared before and after;
- the inheritance chains of "albumsGetPermissions" and the lists of "albumsGetEntityPermissions";
- random rule sets written through "albumsSetPermissions", kept in a model of the writer's rules; "albums"
  with "EntityId" must give, for every album and every peer and group, the rule that the model's ranking and
  level walk choose (any of the rows tied for the highest rank); after every undo record replayed in reverse
  the closed file (sqlite3) holds the rows before the sequence; the same calls made again in a later run
  leave exactly the model's rows in the closed file;
- a parent cycle and an entity that is no longer a peer, both written with sqlite3: answered, and logged;
- a stored table name of another form: the writer refuses it and runs no DDL, the readers answer as without
  a table.

Every engine runs under `unshare --mount --ipc` with a private /tmp and HOME in WORKDIR (needs root).
Prints "ok" (exit 0), or the first failure (exit 1).
"""
import glob
import json
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "rpc"))

from engine_run import Engine, log_files, prepare  # noqa: E402
from json_lines import Client  # noqa: E402

PEERS = {1: "pa", 2: "pb", 3: "pc", 4: "pd"}
GROUPS = {1: "ga", 2: "gb", 3: "gc"}
MEMBERS = {1: {"ga"}, 2: {"ga", "gb"}, 3: {"gb"}, 4: set()}  # peer -> group guids
TYPES = ["event", "place", "keyword", "fixed"]
CHAIN = (100, 101, 102)  # event albums: 102 below 101 below 100
TABLE = "album_perms_11"


class Failure(Exception):
    pass


def log_marks(home):
    """Where each engine log ends now. An engine started within the same second as the one before it
    appends to that one's file, so a run's lines are what lies past these ends, not the new files."""
    return {path: os.path.getsize(path) for path in log_files(home)}


def log_text_since(home, marks):
    """The text written to the engine logs since `marks` were taken."""
    text = ""
    for path in sorted(log_files(home)):
        with open(path, "rb") as f:
            f.seek(marks.get(path, 0))
            text += f.read().decode(errors="replace")
    return text


def expect(condition, what):
    if not condition:
        raise Failure(what)


def sql(path, statements):
    """Runs statements with the sqlite3 program; its output."""
    done = subprocess.run(["sqlite3", path], input=statements, capture_output=True, text=True)
    expect(done.returncode == 0, "sqlite3: %s" % done.stderr)
    return done.stdout


def album(n):
    return n * 16 + 3


def id_of(value, token):
    """The number of a peer or group id in any of its json forms, or None for another family."""
    if isinstance(value, dict) and list(value) == [token]:
        return value[token]
    if isinstance(value, list) and len(value) == 2 and value[0] == token:
        return value[1]
    if isinstance(value, str) and value.startswith(token) and value[len(token):].isdigit():
        return int(value[len(token):])
    return None


def level(obj):
    """A level object with its peer and group ids as sorted numbers, whatever id form the run writes."""
    out = dict(obj)
    for key, token in (("GroupsAllow", "h"), ("GroupsDeny", "h"), ("PeersAllow", "r"), ("PeersDeny", "r")):
        if key in out:
            out[key] = sorted(id_of(v, token) for v in out[key])
    if "Inherit" in out:
        out["Inherit"] = level(out["Inherit"])
    return out


def peer(n):
    return {"r": n}


def group(n):
    return {"h": n}


class Session:
    def __init__(self, port):
        self.client = Client(port)
        self.ok("version", {"protocolVersion": 1})

    def call(self, method, args):
        """(error text or None, data)."""
        m = self.client.call(method, args)
        expect(m is not None and m.get("type") == 2, "%s: no reply" % method)
        if m.get("code", 0) != 0:
            return m.get("error", ""), None
        return None, m.get("data")

    def ok(self, method, args):
        error, data = self.call(method, args)
        expect(error is None, "%s %s: %s" % (method, json.dumps(args), error))
        return data

    def rules(self):
        """Every rule of the table as the engine lists it: sorted (entity key, type, album number, permission)."""
        data = self.ok("albumsGetEntityPermissions", {"EntityIds": [peer(p) for p in PEERS] + [group(g) for g in GROUPS],
                                                      "IncludePolicy": True})
        out = []
        for r in data:
            key = None
            if "PeerId" in r:
                key = PEERS[id_of(r["PeerId"], "r")]
            elif "PeerGroupId" in r:
                key = GROUPS[id_of(r["PeerGroupId"], "h")]
            a = None if r["AlbumId"] is None else (r["AlbumId"] - 3) // 16
            out.append((key, r["AlbumType"], a, r["Permission"]))
        return sorted(out, key=repr)


def file_rules(db):
    """The rows of the account's table, read with sqlite3, in the form of Session.rules."""
    text = sql(db, ".mode json\nSELECT entityid, album_type, albumid, permission FROM %s;\n" % TABLE)
    rows = json.loads(text) if text.strip() else []
    return sorted(((r["entityid"], r["album_type"], r["albumid"], r["permission"]) for r in rows), key=repr)


# ----- the model of the writer and of the rules ----------------------------------------------------------

def level_of(args):
    if args.get("AlbumId") is not None:
        return ("album", (args["AlbumId"] - 3) // 16)
    if args.get("AlbumType") is not None:
        return ("type", args["AlbumType"])
    return ("root", None)


def key_of(value):
    p = id_of(value, "r")
    return PEERS[p] if p is not None else GROUPS[id_of(value, "h")]


def model_apply(model, args):
    """The writer's effect on the model: {level: {entity key or None: permission}}."""
    level = model.setdefault(level_of(args), {})
    final = {}
    for kind, perm in (("Allow", 1), ("Deny", 2), ("Remove", None)):
        for e in args.get(kind) or []:
            final[key_of(e)] = perm
    for key, perm in final.items():
        if perm is None:
            level.pop(key, None)
        else:
            level[key] = perm
    policy = args.get("Policy")
    if isinstance(policy, int) and not isinstance(policy, bool):
        if policy == 0:
            level.pop(None, None)
        else:
            level[None] = policy


def model_rows(model):
    out = []
    for (kind, what), entries in model.items():
        for key, perm in entries.items():
            out.append((key, what if kind == "type" else None, what if kind == "album" else None, perm))
    return sorted(out, key=repr)


def oracle_rules(model, tree, own, groups, a):
    """The rules allowed to decide album a for a viewer: walk from the album up its parents, to the top
    album's type, to the root; the nearest level with a row of the viewer, its groups or a policy decides,
    by rank (own deny 6, own allow 5, group deny 4, group allow 3, policy deny 2, policy allow 1). Returns
    the set of rule texts tied for that rank, or {None} when no level decides."""
    levels, current, seen = [], a, set()
    while True:
        if current in seen:
            return {None}
        seen.add(current)
        levels.append(("album", current))
        parent, atype = tree[current]
        if parent is None:
            levels += [("type", atype), ("root", None)]
            break
        current = parent
    for level in levels:
        ranked = []
        for key, perm in model.get(level, {}).items():
            if key is None:
                rank = 2 if perm == 2 else 1
            elif key == own:
                rank = 6 if perm == 2 else 5
            elif key in groups:
                rank = 4 if perm == 2 else 3
            else:
                continue
            ranked.append((rank, key, perm))
        if not ranked:
            continue
        best = max(r[0] for r in ranked)
        out = set()
        for rank, key, perm in ranked:
            if rank != best:
                continue
            rule = {"AlbumType": level[1] if level[0] == "type" else None,
                    "AlbumId": album(level[1]) if level[0] == "album" else None, "Permission": perm}
            if key is not None:
                rule["Entity"] = key
            out.add(json.dumps(rule, sort_keys=True))
        return out
    return {None}


def engine_rule(rule):
    if rule is None:
        return None
    out = {k: rule[k] for k in ("AlbumType", "AlbumId", "Permission")}
    if "PeerId" in rule:
        out["Entity"] = PEERS[id_of(rule["PeerId"], "r")]
    elif "PeerGroupId" in rule:
        out["Entity"] = GROUPS[id_of(rule["PeerGroupId"], "h")]
    return json.dumps(out, sort_keys=True)


# ----- the runs ---------------------------------------------------------------------------------------

EMPTY = {"Policy": 0, "GroupsAllow": [], "GroupsDeny": [], "PeersAllow": [], "PeersDeny": []}
ROOT = dict(EMPTY, Policy=2)


def writer_cases(s):
    """Each case from the same rules; its undo record replayed at once must bring them back."""
    a = album(CHAIN[0])
    cases = [
        # (call made first or None, call, error or None, rules of the level afterwards)
        (None, {"AlbumId": a, "Allow": [peer(1)], "Deny": [peer(1)]}, None, [("pa", None, 100, 2)]),
        (None, {"AlbumId": a, "Allow": [peer(1)], "Remove": [peer(1)]}, None, []),
        ({"AlbumId": a, "Deny": [peer(1)]}, {"AlbumId": a, "Allow": [peer(1)]}, None, [("pa", None, 100, 1)]),
        (None, {"AlbumId": a, "Policy": 0}, None, []),
        (None, {"AlbumId": a, "Policy": 3, "Allow": [peer(1)]}, "invalid policy", []),
        (None, {"AlbumId": a, "Policy": -1, "Allow": [peer(1)]}, "invalid policy", []),
        (None, {"AlbumId": a, "Policy": "2", "Allow": [group(1)]}, None, [("ga", None, 100, 1)]),
        (None, {"AlbumId": a, "Policy": 2.0, "Allow": [group(1)]}, None, [("ga", None, 100, 1)]),
        (None, {"AlbumId": a, "Allow": [], "Deny": [], "Remove": []}, None, []),
        (None, {"AlbumId": a, "AlbumType": "place", "Deny": [group(2)], "Policy": 1}, None,
         [("gb", None, 100, 2), (None, None, 100, 1)]),
        (None, {"AlbumId": a, "Allow": [peer(1), peer(99)]}, "peer not found", []),
        (None, {"AlbumId": a, "Deny": [group(99)]}, "group not found", []),
    ]
    for before, args, error, level_rules in cases:
        undo_first = s.ok("albumsSetPermissions", before) if before else None
        start = s.rules()
        reply_error, record = s.call("albumsSetPermissions", args)
        if error:
            expect(reply_error is not None and error in reply_error,
                   "%s: error %r, expected %r" % (json.dumps(args), reply_error, error))
            expect(s.rules() == start, "%s: refused call wrote rules" % json.dumps(args))
        else:
            expect(reply_error is None, "%s: %s" % (json.dumps(args), reply_error))
            got = [r for r in s.rules() if r[2] == 100]
            expect(got == sorted(level_rules, key=repr), "%s: rules %r, expected %r" % (json.dumps(args), got,
                                                                                      level_rules))
            s.ok("undo", {"handle": record})
            expect(s.rules() == start, "%s: undo gave %r, expected %r" % (json.dumps(args), s.rules(), start))
        if undo_first:
            s.ok("undo", {"handle": undo_first})


def chain_cases(s):
    top, middle, low = (album(n) for n in CHAIN)
    expect(level(s.ok("albumsGetPermissions", {})) == level(ROOT), "root without rows")
    s.ok("albumsSetPermissions", {"AlbumType": "event", "Allow": [group(1)]})
    event = dict(EMPTY, AlbumType="event", GroupsAllow=[group(1)], Inherit=ROOT)
    got = s.ok("albumsGetPermissions", {"AlbumId": top})
    expect(level(got) == level(dict(EMPTY, Inherit=event)), "album to type to root: %s" % json.dumps(got))
    s.ok("albumsSetPermissions", {"AlbumId": top, "Policy": 1, "Deny": [peer(2)]})
    got = s.ok("albumsGetPermissions", {"AlbumId": low})
    expect(level(got) == level(dict(EMPTY, Inherit=dict(EMPTY, AlbumId=top, Policy=1, PeersDeny=[peer(2)]))),
           "grandparent: %s" % json.dumps(got))
    got = s.ok("albumsGetPermissions", {"AlbumId": middle, "AlbumType": "place"})
    expect(got["Inherit"]["AlbumId"] == top, "AlbumId over AlbumType: %s" % json.dumps(got))
    got = s.ok("albumsGetEntityPermissions", {"EntityIds": [], "IncludePolicy": True})
    expect(got == [{"AlbumType": None, "AlbumId": top, "Permission": 1}], "policy rows: %s" % json.dumps(got))
    expect(s.ok("albumsGetEntityPermissions", {"EntityIds": [peer(99)]}) == [], "unknown peer")
    expect(s.ok("albumsGetEntityPermissions", {"EntityIds": [peer(99)], "IncludePolicy": False}) == [],
           "unknown peer without policy")


def random_rules(s, rng, albums, model):
    """Random calls through the writer, applied to the model too; returns their arguments and undo records."""
    calls, records = [], []
    ids = [peer(p) for p in PEERS] + [group(g) for g in GROUPS]
    for _ in range(60):
        args = {}
        where = rng.random()
        if where < 0.7:
            args["AlbumId"] = album(rng.choice(albums))
        elif where < 0.9:
            args["AlbumType"] = rng.choice(TYPES)
        for kind in ("Allow", "Deny", "Remove"):
            if rng.random() < 0.6:
                args[kind] = rng.sample(ids, rng.randint(0, 3))
        if rng.random() < 0.5:
            args["Policy"] = rng.choice([0, 1, 2])
        records.append(s.ok("albumsSetPermissions", args))
        model_apply(model, args)
        calls.append(args)
    return calls, records


def model_of(rows):
    model = {}
    for key, t, a, perm in rows:
        level = ("album", a) if a is not None else (("type", t) if t is not None else ("root", None))
        model.setdefault(level, {})[key] = perm
    return model


def check_rules(s, model, tree):
    """Returns how many (viewer, album) pairs a rule of each rank decided."""
    viewers = [(peer(p), PEERS[p], MEMBERS[p]) for p in PEERS] + [(group(g), GROUPS[g], set()) for g in GROUPS]
    decided = {}
    for entity, own, groups in viewers:
        listed = s.ok("albums", {"EntityId": entity})
        seen = set()
        for a in listed:
            n = (a["AlbumId"] - 3) // 16
            seen.add(n)
            want = oracle_rules(model, tree, own, groups, n)
            got = engine_rule(a.get("Rule"))
            expect(got in want, "album %d for %s: rule %s, expected one of %s" % (n, own, got, sorted(map(str, want))))
            if got is not None:
                rule = json.loads(got)
                kind = "policy" if "Entity" not in rule else ("own" if rule["Entity"] == own else "group")
                decided[kind, rule["Permission"]] = decided.get((kind, rule["Permission"]), 0) + 1
        expect(seen == set(tree), "albums listed for %s: %s" % (own, sorted(seen)))
    return decided


def main(argv):
    prepared = prepare(argv, __doc__)
    if prepared is None:
        return 2
    engine, work, home, library = prepared
    db = os.path.join(library, "Vellumo Data", "library.db")

    # Without an account nothing can be set.
    e = Engine(engine, library, home)
    s = Session(e.port)
    error, _ = s.call("albumsSetPermissions", {"Policy": 1})
    expect(error is not None and "account required to set permissions" in error, "without an account: %r" % error)
    expect(s.ok("albumsGetPermissions", {}) == EMPTY, "reader without an account")
    s.client.sock.close()
    e.stop()

    user_dbs = glob.glob(os.path.join(home, ".local/share/*/Vellumo/vellumo.db"))
    expect(len(user_dbs) == 1, "user database: %s" % user_dbs)
    sql(user_dbs[0], "".join(
        ["INSERT OR REPLACE INTO config_vars(name, val) VALUES ('reg/user/AccountId', '\"me\"');\n"] +
        ["INSERT INTO peers(peerid, account_id) VALUES (%d, '%s');\n" % p for p in PEERS.items()] +
        ["INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (%d, '%s', 'G');\n" % g
         for g in GROUPS.items()] +
        ["INSERT INTO peers_in_groups(groupid, peerid) VALUES (%d, %d);\n" % (g, p)
         for p, guids in MEMBERS.items() for g, guid in GROUPS.items() if guid in guids]))

    # The album tree: the chain, then random albums below earlier ones of a type with children.
    rng = random.Random(36)
    statements = ["INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                  " (100, NULL, 'event', 'c0'), (101, 100, 'event', 'c1'), (102, 101, 'event', 'c2');\n"]
    types = {100: "event", 101: "event", 102: "event"}
    for n in range(110, 140):
        t = rng.choice(TYPES)
        parents = [a for a, at in types.items() if at == t and t != "keyword"]
        parent = rng.choice(parents) if parents and rng.random() < 0.7 else None
        types[n] = t
        statements.append("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                          " (%d, %s, '%s', 'r%d');\n" % (n, "NULL" if parent is None else parent, t, n))
    statements.append("INSERT INTO config_vars(name, val) VALUES"
                      " ('account/o1/table/album_permissions', '\"album_perms_2\"'),"
                      " ('account/o2/table/album_permissions', '\"album_perms_10\"'),"
                      " ('account/o3/table/album_permissions', '\"album_perms_7; DROP TABLE albums\"');\n")
    sql(db, "".join(statements))
    tree = {}
    for line in sql(db, "SELECT albumid, album_parentid, album_type FROM albums WHERE _df IS NULL;").splitlines():
        a, parent, t = line.split("|")
        tree[int(a)] = (int(parent) if parent else None, t)

    # The first table, the writer's cases and the chains.
    e = Engine(engine, library, home)
    s = Session(e.port)
    expect(s.ok("albumsGetPermissions", {}) == EMPTY, "reader before the first table")
    record = s.ok("albumsSetPermissions", {})
    expect(record["ops"] == [], "empty call recorded %r" % record)
    writer_cases(s)
    chain_cases(s)
    s.client.sock.close()
    e.stop()
    name = sql(db, "SELECT val FROM config_vars WHERE name = 'account/me/table/album_permissions';").strip()
    expect(name == '"%s"' % TABLE, "the new account's table is %s" % name)
    before = file_rules(db)

    # Random rule sets against the model, then every record replayed in reverse: the rows before come back.
    e = Engine(engine, library, home)
    s = Session(e.port)
    model = model_of(before)
    calls, records = random_rules(s, rng, sorted(tree), model)
    decided = check_rules(s, model, tree)
    # Every kind of deciding row occurs, so that the comparison covers the whole ranking.
    expect(len(decided) == 6, "deciding rows by kind: %r" % decided)
    expect(s.rules() == model_rows(model), "listed rules differ from the model")
    for record in reversed(records):
        s.ok("undo", {"handle": record})
    s.client.sock.close()
    e.stop()
    expect(file_rules(db) == before, "after the undo: %r, before: %r" % (file_rules(db), before))

    # A parent cycle (two albums without rules, each the other's parent) and a rule of an entity that is no
    # longer a peer, written into the closed file: the walk ends at the type and the root, logging once.
    sql(db, "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
            " (103, NULL, 'event', 'x3'), (104, 103, 'event', 'x4');"
            " UPDATE albums SET album_parentid = 104 WHERE albumid = 103;"
            " INSERT INTO %s(album_type, albumid, entityid, permission) VALUES (NULL, NULL, 'gone', 1);" % TABLE)
    logged = log_marks(home)
    e = Engine(engine, library, home)
    s = Session(e.port)
    got = s.ok("albumsGetPermissions", {"AlbumId": album(103)})
    event = dict(EMPTY, AlbumType="event", GroupsAllow=[group(1)], Inherit=ROOT)
    expect(level(got) == level(dict(EMPTY, Inherit=event)), "cycle: %s" % json.dumps(got))
    s.client.sock.close()
    e.stop()
    new_lines = log_text_since(home, logged)
    expect(new_lines.count("album parent cycle") == 1, "cycle logged %d times" % new_lines.count("album parent cycle"))
    expect("albumsGetPermissions: unknown entity: gone" in new_lines, "unknown entity not logged")

    # The same calls once more in a new run: the closed file holds exactly the model's rows.
    e = Engine(engine, library, home)
    s = Session(e.port)
    model = model_of(before)
    model.setdefault(("root", None), {})["gone"] = 1
    for args in calls:
        s.ok("albumsSetPermissions", args)
        model_apply(model, args)
    s.client.sock.close()
    e.stop()
    expect(file_rules(db) == model_rows(model), "file rules %r differ from the model %r" % (file_rules(db),
                                                                                          model_rows(model)))

    # A stored table name of another form: no DDL, the writer refuses, the readers see no table.
    sql(db, "UPDATE config_vars SET val = '\"%s; DROP TABLE albums\"'"
            " WHERE name = 'account/me/table/album_permissions';\n" % TABLE)
    # Tables and indexes: the reference triggers are made again at every opening, from the tables the
    # engine registers.
    tables = "SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'index') ORDER BY type, name;"
    schema = sql(db, tables)
    logged = log_marks(home)
    e = Engine(engine, library, home)
    s = Session(e.port)
    error, _ = s.call("albumsSetPermissions", {"Policy": 1, "Allow": [peer(1)]})
    expect(error is not None and "invalid album permission table name" in error, "corrupt name: %r" % error)
    expect(s.ok("albumsGetPermissions", {"AlbumId": album(CHAIN[0])}) == EMPTY, "reader with a corrupt name")
    expect(s.ok("albumsGetEntityPermissions", {"EntityIds": [peer(1)], "IncludePolicy": True}) == [],
           "entity reader with a corrupt name")
    s.client.sock.close()
    e.stop()
    expect(sql(db, tables) == schema, "tables or indexes changed")
    errors = [line for line in log_text_since(home, logged).splitlines()
              if "ERROR" in line and "invalid album permission table name" in line]
    expect(len(errors) == 3, "corrupt name logged %d times" % len(errors))
    print("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print(failure)
        sys.exit(1)
