"""What the process tests of one real engine against the relay stand-in (tools/relay) share: the tools on
the import path, the skip outside the rig's namespace, a running stand-in, a seeded home, an engine pointed
at a relay endpoint with shortened timers, and the stand-in's logged values back as Python."""
import hashlib
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
for sub in ("rig", "rpc", "relay"):
    sys.path.insert(0, os.path.join(TOOLS, sub))
import engine_run  # noqa: E402
import relay  # noqa: E402
import seed  # noqa: E402

ENGINE = os.environ.get("VLENGINE")
SCALE = 600
MINUTE = 60.0 / SCALE


def need_rig():
    """Skips the module unless it runs inside tools/rig/rig.py wrap with an engine to test."""
    if os.environ.get("RIG_MODE") != "lo":
        raise unittest.SkipTest("runs inside tools/rig/rig.py wrap (needs root)")
    if not ENGINE:
        raise unittest.SkipTest("VLENGINE not set")


def sha1hex(text):
    return hashlib.sha1(text.encode()).hexdigest()


def plain(v):
    """A value of the stand-in's typed form back as Python."""
    kind = v[0]
    if kind == "null":
        return None
    if kind in ("bool", "int", "real", "str"):
        return v[1]
    if kind == "bin":
        return bytes.fromhex(v[1])
    if kind == "arr":
        return [plain(e) for e in v[1]]
    if kind == "obj":
        return {k: plain(e) for k, e in v[1]}
    return v


def start_relay(config, **options):
    """A started stand-in with the scenario's certificates and the shortened minute; `options` go to its
    RelayConfig."""
    r = relay.Relay(relay.RelayConfig(config["cert"], config["key"], config["ca"], minute=MINUTE, **options))
    r.start()
    return r


def seed_home(work, name="a1", edit=None):
    """The folder `work`/home, seeded as the scenario's engine `name` (its seed changed by `edit` first)."""
    with open(os.path.join(work, "out", name + ".seed.json")) as f:
        s = json.load(f)
    if edit:
        edit(s)
    home = os.path.join(work, "home")
    os.makedirs(home)
    seed.seed_engine(ENGINE, home, s)
    return home


def start_engine(home, port, ca, scale=SCALE, options=()):
    """The engine on `home`, its relay at localhost:`port` verified against `ca`, timers divided by
    `scale`."""
    return engine_run.Engine(
        ENGINE, None, home, options=["proxy=localhost:%d" % port, "server-ca=" + ca] + list(options),
        env={"VLENGINE_TEST_TIMER_SCALE": str(scale)})
