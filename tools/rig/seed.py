#!/usr/bin/env python3
"""Seeds an engine's user database for the rig (standard library and the sqlite3 CLI).

    seed.py ENGINE HOME SEED.json

The user database ("vellumo.db" in the user folder under HOME/.local/share) is made by a first start
and stop of the engine when it does not exist yet (tools/rpc/engine_run.py); then the sqlite3 CLI writes
the seed's configuration values into main.config_vars as JSON text and its rows into main.peers. The
values reach the CLI through an imported file, never pasted into SQL.

SEED.json: {"config": {key: any json value}, "peers": [{column: value}]} (tools/rig/scenario.py
writes it). An incomplete seed (a certificate without its key, a peer row without its account id or link
hash, an unknown column) is refused with a message naming what is missing, before anything is written.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "rpc"))
import engine_run  # noqa: E402

USER_FOLDER = os.path.join(".local", "share", "Corvantis Inc.", "Vellumo")
PEER_COLUMNS = ["account_id", "link_id", "link_hash", "peer_name", "profile_sn", "peer_email", "invite_message",
                "invite_images", "peer_sn", "peer_state"]
# Keys that make no sense without another one.
NEEDS = {"remote/certificate": "reg/rsakey", "remote/issuer_certificate": "remote/certificate",
         "remote/password": "remote/username"}


class Refused(Exception):
    pass


def check(seed):
    """Refuses an incomplete seed, naming what is missing."""
    if not isinstance(seed, dict) or not isinstance(seed.get("config", {}), dict):
        raise Refused("the seed must be an object with a \"config\" object")
    config = seed.get("config", {})
    for key, needed in NEEDS.items():
        if key in config and needed not in config:
            raise Refused("%s is given without %s" % (key, needed))
    for i, row in enumerate(seed.get("peers", [])):
        unknown = sorted(set(row) - set(PEER_COLUMNS))
        if unknown:
            raise Refused("peer row %d has unknown columns: %s" % (i, ", ".join(unknown)))
        if row.get("peer_state", 0) in (0, 3) and not row.get("account_id"):
            raise Refused("peer row %d (state %s) has no account_id" % (i, row.get("peer_state", 0)))
        if not row.get("link_hash"):
            raise Refused("peer row %d has no link_hash" % i)


def user_db(home):
    return os.path.join(home, USER_FOLDER, "vellumo.db")


def first_start(engine, home):
    e = engine_run.Engine(engine, None, home)
    e.stop()


def sqlite(db, script):
    subprocess.run(["sqlite3", "-batch", "-bail", db], input=script, text=True, check=True,
                   capture_output=True)


def write(db, seed):
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "config")
        peers = os.path.join(tmp, "peers")
        # One JSON line per record, in the CLI's ASCII mode (unit 0x1F, record 0x1E), which the JSON
        # texts never contain.
        with open(config, "w") as f:
            f.write("\x1e".join(json.dumps({"name": k, "val": json.dumps(v)})
                                for k, v in seed.get("config", {}).items()))
        with open(peers, "w") as f:
            f.write("\x1e".join(json.dumps(r) for r in seed.get("peers", [])))
        columns = ", ".join(PEER_COLUMNS)
        values = ", ".join("json_extract(j, '$.%s')" % c for c in PEER_COLUMNS)
        script = "\n".join([
            "CREATE TEMP TABLE seed_config(j TEXT);",
            "CREATE TEMP TABLE seed_peers(j TEXT);",
            ".import --ascii '%s' seed_config" % config if seed.get("config") else "",
            ".import --ascii '%s' seed_peers" % peers if seed.get("peers") else "",
            "BEGIN;",
            "INSERT OR REPLACE INTO main.config_vars(name, val) "
            "SELECT json_extract(j, '$.name'), json_extract(j, '$.val') FROM seed_config;",
            "INSERT INTO main.peers(%s) SELECT %s FROM seed_peers;" % (columns, values),
            "COMMIT;",
        ])
        sqlite(db, script + "\n")


def seed_engine(engine, home, seed):
    check(seed)
    db = user_db(home)
    if not os.path.exists(db):
        first_start(engine, home)
    if not os.path.exists(db):
        raise Refused("the engine made no user database at %s" % db)
    write(db, seed)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    with open(sys.argv[3]) as f:
        seed = json.load(f)
    try:
        seed_engine(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), seed)
    except Refused as e:
        print("seed.py: refused: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
