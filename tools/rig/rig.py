#!/usr/bin/env python3
"""The multi-engine test rig's namespaces (standard library only; needs root and unshare).

    rig.py wrap [--endpoints PROGRAM] [--name HOST=IPV4]... -- COMMAND...
        COMMAND runs in a network namespace of its own (tools/netns/run.sh lo): lo up with the broadcast
        route, 10.0.0.1/32 on lo (glibc counts loopback addresses as not configured, so lookups with the
        address-configured flag need one), every nameserver address of /etc/resolv.conf (127.0.0.1 when
        none) on lo with the name stand-in (names.py) listening there.
    rig.py bridge [--engines N] [--endpoints PROGRAM] [--name HOST=IPV4]... -- COMMAND...
        COMMAND runs in a hub namespace (with its own mount namespace and a private /run, so namespace
        names stay off the machine's list) holding the bridge br0 at 10.77.0.1/24 and the name stand-in;
        engine namespaces eng1..engN (2 by default) each join the bridge by a veth pair at 10.77.0.(10+i)
        with a default route to the hub and their own broadcast route. Engines start in them with
        `ip netns exec engI ...` (tools/rpc/engine_run.py does so when given a namespace).

The names the stand-in answers are the hosts that PROGRAM (the built-in endpoints printer) prints, and
in the bridged variant "relay.rig.test", all at the rig's own address (127.0.0.1, or the hub's 10.77.0.1),
plus every --name. Every other name is refused and logged as a fault. No file of the machine is
bind-mounted or replaced.

COMMAND sees: RIG_MODE ("lo" or "bridge"), RIG_DIR (a scratch folder removed afterwards), RIG_NAMES_LOG
(the name stand-in's JSON lines), RIG_NAMES (JSON of host -> address), RIG_ADDRESS (the address the
rig's stand-ins listen on), and in the bridged variant RIG_ENGINE_NS and RIG_ENGINE_ADDRS (spaces
between). The exit status is COMMAND's; 77 (with a message) when the rig cannot run here, which ctest
reports as skipped.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
SKIP = 77
HUB = "10.77.0.1"
RIG_RELAY_NAME = "relay.rig.test"


def skip(why):
    print("SKIP: %s" % why, flush=True)
    sys.exit(SKIP)


def hosts_sources(path="/etc/nsswitch.conf"):
    """The sources of the hosts line, without their action items."""
    try:
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line.startswith("hosts:"):
                    words = line[len("hosts:"):].split()
                    return [w for w in words if not w.startswith("[")]
    except OSError:
        pass
    return ["files", "dns"]


def nameservers(path="/etc/resolv.conf"):
    out = []
    try:
        with open(path) as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == "nameserver" and words[1] not in out:
                    out.append(words[1].split("%")[0])
    except OSError:
        pass
    return out or ["127.0.0.1"]


def endpoint_hosts(program):
    if not program:
        return []
    out = subprocess.run([program], capture_output=True, text=True, check=True).stdout
    return [line.split()[1] for line in out.splitlines() if len(line.split()) == 3]


def run(*cmd):
    subprocess.run(list(cmd), check=True)


def is_loopback(address):
    return address.startswith("127.") or address == "::1"


def add_address(address, dev="lo"):
    if ":" in address:
        run("ip", "-6", "addr", "add", address + "/128", "dev", dev)
    elif address != "127.0.0.1":
        run("ip", "addr", "add", address + "/32", "dev", dev)


def start_names(names, listen, log, netns=None):
    cmd = [sys.executable, os.path.join(HERE, "names.py"), "--log", log]
    for a in listen:
        cmd += ["--listen", a]
    for host, address in names.items():
        cmd += ["--name", "%s=%s" % (host, address)]
    if netns:
        cmd = ["ip", "netns", "exec", netns] + cmd
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    if p.stdout.readline().strip() != "ready":
        p.kill()
        raise RuntimeError("the name stand-in did not start")
    return p


def inside(config, command):
    """Runs in the new namespaces: sets them up, runs the command, tears down."""
    env = dict(os.environ)
    env.update(RIG_MODE=config["mode"], RIG_DIR=config["dir"], RIG_NAMES_LOG=config["log"],
               RIG_NAMES=json.dumps(config["names"]))
    servers = []
    namespaces = []
    try:
        if config["mode"] == "lo":
            run("ip", "addr", "add", "10.0.0.1/32", "dev", "lo")
            for a in config["nameservers"]:
                add_address(a)
            servers.append(start_names(config["names"], config["nameservers"], config["log"]))
            env["RIG_ADDRESS"] = "127.0.0.1"
        else:
            run("mount", "-t", "tmpfs", "tmpfs", "/run")
            run("ip", "link", "set", "lo", "up")
            run("ip", "link", "add", "br0", "type", "bridge")
            run("ip", "addr", "add", HUB + "/24", "dev", "br0")
            run("ip", "link", "set", "br0", "up")
            run("ip", "route", "add", "255.255.255.255/32", "dev", "br0", "src", HUB)
            routed = [a for a in config["nameservers"] if not is_loopback(a)]
            local = [a for a in config["nameservers"] if is_loopback(a)]
            for a in routed:
                add_address(a)
            servers.append(start_names(config["names"], [HUB] + routed + local, config["log"]))
            addrs = []
            for i in range(1, config["engines"] + 1):
                ns, address = "eng%d" % i, "10.77.0.%d" % (10 + i)
                run("ip", "netns", "add", ns)
                namespaces.append(ns)
                run("ip", "link", "add", "vh%d" % i, "type", "veth", "peer", "name", "ve%d" % i)
                run("ip", "link", "set", "ve%d" % i, "netns", ns)
                run("ip", "link", "set", "vh%d" % i, "master", "br0", "up")
                x = ["ip", "netns", "exec", ns]
                run(*x, "ip", "link", "set", "lo", "up")
                run(*x, "ip", "addr", "add", address + "/24", "dev", "ve%d" % i)
                run(*x, "ip", "link", "set", "ve%d" % i, "up")
                run(*x, "ip", "route", "add", "default", "via", HUB)
                run(*x, "ip", "route", "add", "255.255.255.255/32", "dev", "ve%d" % i, "src", address)
                # A loopback nameserver cannot be routed to the hub: a stand-in of the same log answers
                # inside the engine's namespace.
                if local:
                    servers.append(start_names(config["names"], local, config["log"], netns=ns))
                addrs.append(address)
            env.update(RIG_ADDRESS=HUB, RIG_ENGINE_NS=" ".join(namespaces), RIG_ENGINE_ADDRS=" ".join(addrs))
        return subprocess.call(command, env=env)
    finally:
        for p in servers:
            p.kill()
            p.wait()
        for ns in namespaces:
            subprocess.call(["ip", "netns", "del", ns])


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "_inside":
        config = json.loads(sys.argv[2])
        sys.exit(inside(config, sys.argv[4:]))
    p = argparse.ArgumentParser(usage=__doc__)
    p.add_argument("mode", choices=["wrap", "bridge"])
    p.add_argument("--engines", type=int, default=2)
    p.add_argument("--endpoints", help="the built-in endpoints printer")
    p.add_argument("--name", action="append", default=[])
    args = sys.argv[1:]
    if "--" not in args:
        p.error("no command (give it after --)")
    cut = args.index("--")
    a = p.parse_args(args[:cut])
    command = args[cut + 1:]
    if not command:
        p.error("no command")
    if os.geteuid() != 0:
        skip("the rig needs root (network and mount namespaces)")
    if not shutil.which("unshare") or not shutil.which("ip"):
        skip("the rig needs unshare and ip")
    sources = hosts_sources()
    others = [s for s in sources if s not in ("files", "dns")]
    if others:
        print("rig: refusing to run: the hosts line of /etc/nsswitch.conf uses %s; only files and dns keep "
              "lookups inside the namespace" % " ".join(others), file=sys.stderr)
        sys.exit(2)
    own = "127.0.0.1" if a.mode == "wrap" else HUB
    names = {h: own for h in endpoint_hosts(a.endpoints)}
    if a.mode == "bridge":
        names[RIG_RELAY_NAME] = HUB
    for item in a.name:
        host, _, address = item.partition("=")
        names[host] = address
    scratch = tempfile.mkdtemp(prefix="rig-")
    config = {"mode": "lo" if a.mode == "wrap" else "bridge", "dir": scratch, "names": names,
              "log": os.path.join(scratch, "names.log"), "nameservers": nameservers(), "engines": a.engines}
    me = [sys.executable, os.path.abspath(__file__), "_inside", json.dumps(config), "--"] + command
    try:
        if a.mode == "wrap":
            status = subprocess.call(["sh", os.path.join(TOOLS, "netns", "run.sh"), "lo"] + me)
        else:
            status = subprocess.call(["unshare", "-n", "-m", "--propagation", "private"] + me)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
