"""Shared fixtures of the stand-in's checks: certificates from the test authority, a running stand-in and
clients acting as engines."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY_DIR = os.path.dirname(HERE)
TOOLS = os.path.dirname(RELAY_DIR)
sys.path.insert(0, RELAY_DIR)
import relay  # noqa: E402,F401
from client import Client  # noqa: E402,F401

TESTCA = os.path.join(TOOLS, "testca", "testca.sh")


def sha1(text):
    return hashlib.sha1(text.encode()).hexdigest()


def account_hash(account):
    return sha1("@" + account + "@")


def need_rig():
    """Skips unless the check runs as root inside the rig's namespace (tools/rig/rig.py wrap)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        raise unittest.SkipTest("needs root and unshare (runs inside tools/rig/rig.py wrap)")
    if not os.environ.get("RIG_MODE"):
        raise unittest.SkipTest("runs inside the rig's namespace (tools/rig/rig.py wrap -- ...)")


def built_in_relay_host():
    """The engine's built-in relay host, from the endpoints printer the rig is given (VL_ENDPOINTS)."""
    program = os.environ.get("VL_ENDPOINTS")
    if not program:
        return None
    out = subprocess.run([program], capture_output=True, text=True, check=True).stdout
    return next((line.split()[1] for line in out.splitlines() if line.startswith("proxy ")), None)


class Certs:
    """Authorities, the relay certificate (localhost and the built-in relay host) and engine certificates
    in a temporary folder."""

    def __init__(self, relay_hosts=None):
        if relay_hosts is None:
            relay_hosts = [h for h in [built_in_relay_host()] if h]
        self.dir = tempfile.mkdtemp(prefix="relay-certs-")
        self.run("authorities", self.dir)
        self.run("relay", self.dir, "relay", *relay_hosts)
        self.ca = self.path("ca.pem")
        self.foreign = self.path("foreign.pem")
        self.engines = {}

    def run(self, *args):
        subprocess.run(["sh", TESTCA] + list(args), check=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def engine(self, name, account, email, user="user", authority="ca"):
        self.run("engine", self.dir, name, account, email, user, authority)
        with open(self.path(name + ".id")) as f:
            eid = f.read().strip()
        e = {"name": name, "id": eid, "cert": self.path(name + ".pem"), "key": self.path(name + ".key"),
             "account": account, "email": email,
             "ids": [eid, account_hash(account), sha1(email), sha1(user)]}
        with open(self.path(name + ".der"), "rb") as f:
            e["der"] = f.read()
        self.engines[name] = e
        return e

    def server(self, name, cn, authority="ca"):
        self.run("server", self.dir, name, cn, authority)
        return {"cert": self.path(name + ".pem"), "key": self.path(name + ".key")}

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
