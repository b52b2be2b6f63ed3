#!/usr/bin/env python3
"""Checks a running engine's interface methods over loopback with JSON, one message per line
(standard library only).

usage: engine_check.py <port> <stub folder>
The stub folder is first on the engine's PATH; this script writes the stubs `xdg-open` and `javaws`
there, which record their arguments (one per line after the count) and exit with the status given in
<name>.status. Prints one line per failed check and exits 1 when any failed.
"""
import http.client
import json
import os
import sys

import json_lines

PORT = int(sys.argv[1])
STUBS = sys.argv[2]
failures = []


def check(cond, what, expected=None, got=None):
    if not cond:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")


class Client(json_lines.Client):
    def __init__(self):
        super().__init__(PORT)

    def call(self, method, args=None):
        reply = super().call(method, args)
        check(reply is not None and reply.get("id") == self.next_id, f"reply to {method}", "its id", reply)
        return reply


def write_stub(name):
    path = os.path.join(STUBS, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                f"log='{path}.args'\n"
                "printf '%s\\n' \"$#\" > \"$log\"\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
                f"exit $(cat '{path}.status' 2>/dev/null || echo 0)\n")
    os.chmod(path, 0o755)
    return path


def stub_args(path):
    try:
        with open(path + ".args") as f:
            lines = f.read().split("\n")[:-1]
        os.remove(path + ".args")
        return lines[1:] if lines and int(lines[0]) == len(lines) - 1 else ["count mismatch"] + lines
    except FileNotFoundError:
        return None


def ok(data):
    return lambda r: r is not None and r.get("code") == 0 and r.get("data") == data


def error(code, text):
    return lambda r: r is not None and r.get("code") == code and r.get("error") == text


def main():
    with open("/proc/meminfo") as f:
        mem_kb = next(int(l.split()[1]) for l in f if l.startswith("MemTotal:"))
    system_info = {"InstalledMemoryMB": mem_kb // 1024}

    c = Client()
    r = c.call("version", {"protocolVersion": 1})
    d = (r or {}).get("data") or {}
    check(r and r.get("code") == 0 and d.get("protocolVersion") == 1 and d.get("maxMessageType") == 4
          and d.get("maxMessageSize") == 16777216 and str(d.get("idString", "")).startswith("VLEngine/"),
          "version", "the engine's parameters", r)
    r = c.call("version", {"protocolVersion": 0})
    check(error(5, "logic error; probably an invalid argument (was: minimum protocolVersion is 1)")(r),
          "version 0 on the local port", "code 5 with the cause", r)

    cases = [
        ("getSystemInfo", {}, ok(system_info)),
        ("get.systemInfo", {}, ok(system_info)),
        ("get..systemInfo", {}, ok(system_info)),
        ("Get.systemInfo", {}, error(2, "method 'Get.systemInfo' was not found")),
        ("getsysteminfo", {}, error(2, "method 'getsysteminfo' was not found")),
        ("nosuch", {}, error(2, "method 'nosuch' was not found")),
        ("", {}, error(2, "method '' was not found")),
        ("getExternalDevices", {}, error(6, "runtime error (was: not implemented)")),
        ("getDeviceItems", {"DeviceId": "x"}, ok([])),
        ("getDeviceItems", {"DeviceId": 5}, lambda r: r is not None and r.get("code") == 5),
        ("getEngineStatus", {}, ok(1)),
        # Face detection publishes its queue length and time estimate when it starts.
        # "RemoteStatus" 0: the account server manager's start, with remote access off.
        ("ProcessingStatus", {}, ok({"ImagesInQueue": 0, "RemoteStatus": 0, "TimeInQueue": 0})),
        ("GetStatus", {"Name": "EngineStatus"}, ok(0)),
        # Undo records come from this session's own undo store; a forged one names nothing.
        ("undo", {"handle": {"db": 12345, "ops": [[1, None]]}},
         error(5, "logic error; probably an invalid argument (was: invalid undo record)")),
        ("unmergePersons", {"handle": None, "Handle": {"db": 7, "ops": [[7, 1]]}},
         error(5, "logic error; probably an invalid argument (was: invalid undo record)")),
        ("undeleteAlbums", {"Handle": {"db": 1, "ops": []}}, ok(None)),
        ("undo", {"handle": [1]}, lambda r: r is not None and r.get("code") == 5),
        # Paged arrays and live queries refuse results that are not arrays and nested producers.
        ("arrayOpen", {"method": "ProcessingStatus", "args": {}},
         error(6, "runtime error (was: method did not return an array)")),
        ("arraySlice", {"handle": {"ah": 1}}, error(9, "array handle not found")),
        ("arrayClose", {"handle": {"ah": 1}}, ok(None)),
        ("queryBegin", {"method": "array.open", "args": {}},
         error(5, "logic error; probably an invalid argument "
                  "(was: method 'array.open' cannot run inside an array or live query)")),
        ("queryEnd", {"handle": {"qh": 1}},
         error(5, "logic error; probably an invalid argument (was: invalid query handle)")),
    ]
    for method, args, want in cases:
        r = c.call(method, args)
        check(want(r), f"{method!r} {args}", "the table's answer", r)

    # Opening a path: one absolute argument, no shell; a path that names nothing never reaches the opener.
    opener = write_stub("xdg-open")
    folder = os.path.join(STUBS, "a folder; with 'quotes'")
    os.makedirs(folder, exist_ok=True)
    photo = os.path.join(folder, "my photo.jpg")
    open(photo, "w").close()
    r = c.call("openPath", {"Path": photo})
    check(ok(None)(r), "openPath of an existing file", "null", r)
    check(stub_args(opener) == [photo], "opener arguments", [photo], None)
    for missing in ("--help", "/no/such/file", os.path.join(folder, "missing.jpg"), "https://example.invalid/"):
        r = c.call("openPath", {"Path": missing})
        check(error(6, "runtime error (was: unable to open path)")(r), f"openPath {missing!r}", "code 6", r)
        check(stub_args(opener) is None, f"opener not run for {missing!r}", None, "it ran")
    r = c.call("openPath", {"Path": 5})
    check(r and r.get("code") == 5, "openPath with a number", "code 5", r)

    javaws = write_stub("javaws")
    for status, want in ((0, True), (1, False)):
        with open(javaws + ".status", "w") as f:
            f.write(str(status))
        r = c.call("launchTessaro")
        check(ok(want)(r), f"launchTessaro with exit status {status}", want, r)
        args = stub_args(javaws)
        check(args is not None and len(args) == 1 and args[0].endswith("/Contents/Resources/launch.jnlp"),
              "launchTessaro's one argument", ".../Contents/Resources/launch.jnlp", args)
    os.remove(javaws)
    r = c.call("launchTessaro")
    check(ok(False)(r), "launchTessaro without javaws", False, r)

    # Usage reports add up per name in the user database (read back after the engine stops); a member
    # that is not a number changes nothing.
    for report in ({"clicks": 2}, {"clicks": 2}, {"clicks": "x"}, ["not", "an", "object"]):
        c.sock.sendall(json.dumps({"type": 3, "kind": "UsageReport", "data": report}).encode() + b"\n")

    # A failed call never ends the session.
    r = c.call("getSystemInfo")
    check(ok(system_info)(r), "the session after failures", system_info, r)

    http_checks()

    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


def http_get(path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    try:
        conn.request("GET", path, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read()
    except (ConnectionError, http.client.HTTPException) as e:
        return None, None, repr(e)
    finally:
        conn.close()


def http_checks():
    # The same port answers HTTP: a request is a call of the session's endpoint.
    status, kind, body = http_get("/version?protocolVersion=1")
    data = json.loads(body) if status == 200 else None
    check(status == 200 and kind == "application/json" and isinstance(data, dict)
          and data.get("protocolVersion") == 1 and str(data.get("idString", "")).startswith("VLEngine/"),
          "HTTP version", "200, application/json and the version answer", (status, kind, body))
    status, kind, body = http_get("/nosuch")
    check(status == 405 and b"<p><code>2</code> method 'nosuch' was not found</p>" in body,
          "HTTP /nosuch", "405 naming the method", (status, body))
    # A page from another site must not drive the local interface through the browser.
    status, _, body = http_get("/getEngineStatus", {"Host": "evil.example"})
    check(status == 403, "HTTP with Host evil.example", 403, (status, body))
    status, _, body = http_get("/getEngineStatus", {"Origin": "http://evil.example"})
    check(status == 403, "HTTP with a foreign Origin", 403, (status, body))


main()
