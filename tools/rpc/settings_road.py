#!/usr/bin/python3
"""Library management, settings and support requests through a running engine, against the stand-in
account server (tools/account_server), checked with Python's sqlite3 on the closed user database, the
stand-in's journal and gzip.

  settings_road.py ENGINE WORKDIR

Each engine runs under `unshare --mount --ipc` with a private /tmp and a HOME of its own (needs root);
the client speaks JSON lines (tools/rpc/json_lines.py). The TLS fixtures come from
tools/tls_test_fixtures.sh (openssl only).

- "suggestLibrary"; "getLibraries" with nothing configured; "createLibrary" while none runs;
- with a library running: "createLibrary" and "openLibrary" of another folder (configured for the next
  start, the running one still listed), a missing folder, an existing library, no or an empty
  "BasePath", and the running library's own folder;
- "librarySetState" with an account, both switches changed;
- "setConfig" of the engine's own keys refused, their rows as they were;
- "submitSupportRequest" with every log file: the files reach the stand-in, gzip-packed, with the bytes
  they had;
- afterwards: no password, code or account secret in any log, the user folder 0700 and its database 0600.

Prints one line per failed check and exits 1 when any failed, else prints "settings ok".
"""
import base64
import glob
import json
import os
import sqlite3
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import json_lines  # noqa: E402
from engine_run import Engine, log_text  # noqa: E402

failures = []
SECRETS = ["road-pw-7f3a", "road-code-5521", "road-secret-c0de"]


def check(cond, what, expected=None, got=None):
    if not cond:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")
    return cond


class Client:
    def __init__(self, port):
        self.c = json_lines.Client(port, timeout=120)
        v = self.c.call("version", {"protocolVersion": 1})
        check(v and v.get("code") == 0, "version", 0, v)

    def call(self, method, args=None):
        m = self.c.call(method, args or {})
        # Statuses (type 4) and notifications (type 3) of a call come before its reply.
        while m is not None and (m.get("type") != 2 or m.get("id") != self.c.next_id):
            m = self.c.message()
        if m is None:
            raise RuntimeError("engine closed the link during " + method)
        return m

    def ok(self, method, args=None):
        m = self.call(method, args)
        check(m.get("code") == 0, method + " " + json.dumps(args), 0, m)
        return m.get("data")


def user_folder(home):
    return os.path.join(home, ".local/share/Corvantis Inc./Vellumo")


def user_config(home):
    con = sqlite3.connect(os.path.join(user_folder(home), "vellumo.db"))
    try:
        out = {}
        for n, v in con.execute("SELECT name, val FROM main.config_vars"):
            try:
                out[n] = json.loads(v)
            except (TypeError, ValueError):
                out[n] = v  # a binary value
        return out
    finally:
        con.close()


def journal(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip():
                    out.append(json.loads(line))
    return out


def wait_until(done, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.1)
    return done()


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    engine, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(work, exist_ok=True)
    tls = os.path.join(work, "tls")
    subprocess.run(["sh", os.path.join(TOOLS, "tls_test_fixtures.sh"), tls], check=True)
    journal_path = os.path.join(work, "journal.jsonl")
    scenario = os.path.join(work, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"setUserRegistration": [{"reply": {"EmailConfirmed": False, "AccountId": "acc-1",
                                                      "AccountSecret": SECRETS[2]}}]}, f)
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(TOOLS, "account_server/account_server.py"),
                               "--cert", os.path.join(tls, "server.pem"), "--key", os.path.join(tls, "server.key"),
                               "--journal", journal_path, "--scenario", scenario],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port_line = server.stdout.readline().decode()
    if not port_line.startswith("port "):
        print("stand-in did not start: %r" % port_line)
        return 1
    options = ["reg=localhost:" + port_line.split()[1], "server-ca=" + os.path.join(tls, "ca.pem")]
    try:
        road(engine, work, options, journal_path)
    except Exception as e:  # noqa: BLE001 - reported with the checks that failed before it
        failures.append("road ended: %s: %s" % (type(e).__name__, e))
    finally:
        server.stdin.close()
        server.wait(timeout=60)
    for f in failures:
        print(f)
    if failures:
        return 1
    print("settings ok")
    return 0


def road(engine, work, options, journal_path):
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    lib_a, lib_b = os.path.join(work, "lib-a"), os.path.join(work, "lib-b")
    os.makedirs(lib_a)
    os.makedirs(lib_b)

    # No library configured: nothing listed; then one created and brought into use at once.
    e = Engine(engine, None, home, options)
    c = Client(e.port)
    check(c.ok("suggestLibrary") == os.path.join(home, "Pictures"), "suggestLibrary", home + "/Pictures")
    check(c.ok("getLibraries") == [], "getLibraries with nothing stored", [])
    check(c.ok("createLibrary", {"BasePath": lib_a}) == 0, "createLibrary while none runs", 0)
    listed = c.ok("getLibraries")
    check(listed == [{"Handle": 0, "BasePath": lib_a}], "getLibraries after createLibrary", lib_a, listed)

    # A library running: other folders are checked or made, and configured for the next start.
    table = [
        ("createLibrary", {"BasePath": lib_b}, 0, 1, None),
        ("openLibrary", {"BasePath": lib_b}, 0, 1, None),
        ("openLibrary", {"BasePath": os.path.join(work, "missing")}, 0, None,
         "openLibrary: base path directory not found"),
        ("createLibrary", {"BasePath": lib_b}, 0, None, "createLibrary: library exists"),
        ("openLibrary", {}, 5, None, None),
        ("openLibrary", {"BasePath": ""}, 5, None, None),
        ("openLibrary", {"BasePath": lib_a + "/"}, 0, 1, None),
    ]
    for method, args, code, reply, warning in table:
        m = c.call(method, args)
        check(m.get("code") == code, f"{method} {args} code", code, m)
        if code == 0:
            check(m.get("data") == reply, f"{method} {args}", reply, m.get("data"))
        if warning:
            check(wait_until(lambda: warning in e.logs(), 30), "WARNING " + warning, warning)
        listed = c.ok("getLibraries")
        check(listed == [{"Handle": 0, "BasePath": lib_a}], f"running library listed after {method} {args}",
              lib_a, listed)
    m = c.call("openLibrary", {"BasePath": ""})
    check("invalid base path" in m.get("error", ""), "empty BasePath error", "invalid base path", m)

    # The library state with an account (the registration reply's): both switches change.
    check(wait_until(lambda: c.ok("getConfig", {"Name": "reg/user/AccountId"}) == "acc-1", 60),
          "the account id of the registration reply", "acc-1")
    state = c.ok("librarySetState", {"sharing_enable": True, "backup_enable": True, "description": "mine"})
    if not isinstance(state, dict):
        failures.append("librarySetState reply: %r" % (state,))
        state = {}
    check(state.get("sharing_enable") is True and state.get("backup_enable") is True, "switches set", True, state)
    check(len(state.get("guid") or "") == 24, "guid of 24 characters", 24, state.get("guid"))
    again = c.ok("librarySetState", {}) or {}
    if not isinstance(again, dict):
        again = {}
    check(again.get("guid") == state.get("guid"), "the same guid", state.get("guid"), again.get("guid"))

    # Settings: the engine's own keys are refused.
    c.ok("setConfig", {"Name": "Colour", "Data": 3})
    check(c.ok("getConfig", {"Name": "Colour"}) == 3, "getConfig Colour", 3)
    for key in ["reg/rsakey", "reg/user/AccountSecret", "remote/online", "remote/password", "usage/engine_total"]:
        m = c.call("setConfig", {"Name": key, "Data": "refused-value"})
        check(m.get("code") == 5 and f"configuration key '{key}' is reserved" in m.get("error", ""),
              "setConfig " + key, "reserved", m)
    check(c.ok("getConfig", {"Name": "reg/user/AccountSecret", "Default": "d"}) == "d", "secret read", "d")
    m = c.call("login", {"Email": "Road@Example.TEST", "Code": SECRETS[1]})
    check(m.get("code") == 0, "login", 0, m)
    m = c.call("setRemoteAccessConfig", {"Password": SECRETS[0]})
    check(m.get("code") == 0 and m["data"].get("PasswordValid") is True, "remote password", True, m)

    # A support request with every log file; the files reach the stand-in with their bytes.
    logs = user_folder(home)
    old_log = os.path.join(logs, "vle20200101T000000.log")
    updater_log = os.path.join(logs, "vlupdater-road.log")
    with open(old_log, "w") as f:
        f.write("an older engine log\n")
    with open(updater_log, "w") as f:
        f.write("the updater's log\n")
    current = c.ok("logPath")
    check(current is not None and os.path.exists(os.path.join(logs, current)), "logPath names a file", "file",
          current)
    newest = max(os.path.basename(p) for p in glob.glob(os.path.join(logs, "vle*.log")))
    check(current == newest, "logPath is the newest engine log", newest, current)
    check(c.ok("submitSupportRequest", {"SubmitLogs": 3, "Message": "road"}) is None, "submitSupportRequest")

    def uploads():
        return {r["filename"]: r for r in journal(journal_path) if r.get("event") == "upload"}

    wanted = {"vle20200101T000000.log.gz", "vlupdater-road.log.gz", current + ".gz"}
    check(wait_until(lambda: wanted <= set(uploads()) and any(n.startswith("fsr") for n in uploads())),
          "uploads reach the stand-in", sorted(wanted), sorted(uploads()))
    got = uploads()
    for name, path in [("vle20200101T000000.log.gz", old_log), ("vlupdater-road.log.gz", updater_log)]:
        if name in got:
            check("unpack_error" not in got[name], name + " unpacks with gzip", None, got[name].get("unpack_error"))
            with open(path, "rb") as f:
                check(base64.b64decode(got[name]["content"]) == f.read(), name + " bytes", "file bytes")
    if current + ".gz" in got:
        with open(os.path.join(logs, current), "rb") as f:
            now = f.read()
        sent = base64.b64decode(got[current + ".gz"]["content"])
        check(len(sent) > 0 and now.startswith(sent), "current log bytes as read", "a prefix", len(sent))
    docs = [r for n, r in got.items() if n.startswith("fsr")]
    if docs:
        doc = json.loads(base64.b64decode(docs[0]["content"]))
        check(doc.get("SubmitLogs") == 3 and doc.get("CurrentLogfile") == current and "WaitForSend" not in doc,
              "support document", "level 3 with the current file", doc)
    e.stop()

    config = user_config(home)
    check(config.get("library_basepath") == lib_a + "/", "library_basepath after the running folder",
          lib_a + "/", config.get("library_basepath"))
    for key in ["reg/rsakey", "reg/user/AccountSecret", "remote/online", "usage/engine_total"]:
        check(config.get(key) != "refused-value", "row of " + key + " unchanged", "not written",
              config.get(key))
    check(config.get("reg/user/AccountSecret") == SECRETS[2], "the account secret stays",
          SECRETS[2], config.get("reg/user/AccountSecret"))
    check(config.get("ui/Colour") == 3, "ui/Colour stored", 3, config.get("ui/Colour"))

    # Configured for the next start: the last folder given while a library ran.
    e = Engine(engine, None, home, options)
    c = Client(e.port)
    listed = c.ok("getLibraries")
    check(listed and listed[0].get("BasePath") in (lib_a, lib_a + "/"), "the configured library opens", lib_a,
          listed)
    e.stop()

    text = log_text(home)
    for secret in SECRETS:
        check(secret not in text, "no secret in the logs", "absent", secret)
    mode = stat.S_IMODE(os.stat(user_folder(home)).st_mode)
    check(mode == 0o700, "user folder mode", "0700", oct(mode))
    mode = stat.S_IMODE(os.stat(os.path.join(user_folder(home), "vellumo.db")).st_mode)
    check(mode == 0o600, "user database mode", "0600", oct(mode))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
