#!/usr/bin/env python3
"""Makes the accounts and engines of a rig scenario: keys and certificates from the test authority
(tools/testca/testca.sh), one seed per engine (tools/rig/seed.py) and the relay stand-in's configuration.

    scenario.py SCENARIO.json OUTDIR [--relay-host HOST]...

SCENARIO.json:
    {"accounts": [{"id": "acct-a", "email": "a@x.test", "secret": "...", "first": "Ann", "last": "Able",
                   "remote_user": "ann", "remote_password": "...", "engines": ["a1", "a2"]}, ...],
     "peers": [{"engine": "a1", "account": "acct-b", "state": 0, "link": "link-ab", "name": "Bob",
                "sn": 1}, ...],
     "remote_enabled": true}

OUTDIR receives the certificates (ca.pem, relay.pem, NAME.pem/.key/.der/.rsakey/.id), NAME.seed.json per
engine, and relay.json: {"ca", "cert", "key", "foreign", "engines": {NAME: {"id", "relay_ids", "cert",
"key", "account"}}, "accounts": {id: {"hash", "email_hash"}}}. The relay certificate names localhost and
every --relay-host. An incomplete scenario is refused, naming what is missing, before anything is
written.
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTCA = os.path.join(os.path.dirname(HERE), "testca", "testca.sh")
ACCOUNT_KEYS = ["id", "email", "secret", "remote_user", "remote_password", "engines"]


class Refused(Exception):
    pass


def sha1(text):
    return hashlib.sha1(text.encode()).hexdigest()


def account_hash(account_id):
    return sha1("@" + account_id + "@")


def link_hash(mine, theirs, link):
    return base64.b64encode(hashlib.sha1(("%s %s %s" % (mine, theirs, link)).encode()).digest()[:18]).decode()


def check(scenario):
    accounts = scenario.get("accounts")
    if not isinstance(accounts, list) or not accounts:
        raise Refused("the scenario has no accounts")
    by_id, engines = {}, {}
    for i, a in enumerate(accounts):
        missing = [k for k in ACCOUNT_KEYS if k not in a]
        if missing:
            raise Refused("account %s lacks %s" % (a.get("id", "#%d" % i), ", ".join(missing)))
        if a["id"] in by_id:
            raise Refused("account %s is given twice" % a["id"])
        by_id[a["id"]] = a
        if not a["engines"]:
            raise Refused("account %s has no engines" % a["id"])
        for e in a["engines"]:
            if e in engines:
                raise Refused("engine %s belongs to two accounts" % e)
            engines[e] = a["id"]
    for i, p in enumerate(scenario.get("peers", [])):
        for k in ("engine", "account", "link"):
            if k not in p:
                raise Refused("peer row %d lacks %s" % (i, k))
        if p["engine"] not in engines:
            raise Refused("peer row %d names the engine %s, which no account has" % (i, p["engine"]))
        if p["account"] not in by_id:
            raise Refused("peer row %d names the account %s, which the scenario does not make" % (i, p["account"]))
    return by_id, engines


def testca(*args):
    subprocess.run(["sh", TESTCA] + list(args), check=True)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def make(scenario, out, relay_hosts=()):
    by_id, engines = check(scenario)
    os.makedirs(out, exist_ok=True)
    testca("authorities", out)
    testca("relay", out, "relay", *relay_hosts)
    ca_der = subprocess.run(["openssl", "x509", "-in", os.path.join(out, "ca.pem"), "-outform", "DER"],
                            capture_output=True, check=True).stdout
    config = {"ca": os.path.join(out, "ca.pem"), "cert": os.path.join(out, "relay.pem"),
              "key": os.path.join(out, "relay.key"), "foreign": os.path.join(out, "foreign.pem"),
              "engines": {}, "accounts": {}}
    for a in scenario["accounts"]:
        config["accounts"][a["id"]] = {"hash": account_hash(a["id"]), "email_hash": sha1(a["email"])}
        for name in a["engines"]:
            testca("engine", out, name, a["id"], a["email"], a["remote_user"])
            p = lambda ext: os.path.join(out, name + ext)  # noqa: E731
            eid = read(p(".id")).strip()
            config["engines"][name] = {
                "id": eid, "account": a["id"], "cert": p(".pem"), "key": p(".key"),
                "relay_ids": [eid, account_hash(a["id"]), sha1(a["email"]), sha1(a["remote_user"])]}
            values = {
                "reg/user/AccountId": a["id"], "reg/user/Email": a["email"], "reg/user/AccountSecret": a["secret"],
                "reg/user/FirstName": a.get("first", ""), "reg/user/LastName": a.get("last", ""),
                "reg/rsakey": read(p(".rsakey")).strip(),
                "remote/certificate": base64.b64encode(read(p(".der"), "rb")).decode(),
                "remote/issuer_certificate": base64.b64encode(ca_der).decode(),
                "remote/online": True, "remote/enabled": bool(scenario.get("remote_enabled", True)),
                "remote/username": a["remote_user"], "remote/password": a["remote_password"],
                "remote/update_date": "20260101T000000",
                "remote/display_name": ("%s %s" % (a.get("first", ""), a.get("last", ""))).strip(),
                "remote/display_email": a["email"], "remote/display_sn": 1,
            }
            peers = []
            for row in scenario.get("peers", []):
                if row["engine"] != name:
                    continue
                other = by_id[row["account"]]
                peers.append({"account_id": other["id"], "link_id": row["link"],
                              "link_hash": link_hash(a["id"], other["id"], row["link"]),
                              "peer_name": row.get("name", other.get("first", "")), "profile_sn": row.get("profile_sn"),
                              "peer_email": other["email"], "peer_sn": row.get("sn", 1),
                              "peer_state": row.get("state", 0)})
            with open(p(".seed.json"), "w") as f:
                json.dump({"config": values, "peers": peers}, f, indent=1)
    with open(os.path.join(out, "relay.json"), "w") as f:
        json.dump(config, f, indent=1)
    return config


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario")
    ap.add_argument("out")
    ap.add_argument("--relay-host", action="append", default=[])
    a = ap.parse_args()
    try:
        make(json.loads(read(a.scenario)), a.out, a.relay_host)
    except Refused as e:
        print("scenario.py: refused: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
