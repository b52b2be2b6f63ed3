#!/usr/bin/python3
"""Pausing and resuming face detection through the local interface of a running engine.

  face_detection_pause.py ENGINE WORKDIR MODELS

The engine runs with detection on, "models-path" a copy of MODELS (the generator's engine preset) and a
version-30 library of two photos of `facegen photo`, under `unshare --mount --ipc` with a private /tmp and
a HOME of its own (needs root); JSON-lines clients (tools/rpc/json_lines.py) talk to it on loopback.
Once the two photos are detected, the steps of STEPS run in order, each on the connection it names:

- a new connection of an idle engine reads "getEngineStatus" 1;
- "pauseProcessing" with nothing queued is told "EngineStatus" 0;
- photos moved into the library folder meanwhile are taken in and wait undetected;
- "pauseProcessing" on a second connection finds the pause held elsewhere and does not join it ("Engine
  already in Idle state");
- "resumeProcessing" with photos queued is told "EngineStatus" 2, and "pauseProcessing" right after,
  with photos still queued, 0 ("Engine Processing -> Engine Idle");
- closing the pausing connection releases its pause: every photo gets detected;
- on a new connection, "pauseProcessing" and "resumeProcessing" with an empty queue end on 1.

Prints one line per failed check and exits 1 when any failed, else prints "detection pause ok".
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import json_lines  # noqa: E402
import face_detection_road as road  # noqa: E402
from engine_run import Engine, log_text  # noqa: E402
from face_road import DETECTED, check, prepare, report, wait_in_logs, write_photos  # noqa: E402

FIRST = road.PHOTOS[:2]
# Moved in while detection is paused: enough photos that a few workers cannot finish them between two
# calls of one connection.
LATER = road.PHOTOS[2:]
TOTAL = len(FIRST) + len(LATER)


class Client(json_lines.Client):
    def __init__(self, port):
        super().__init__(port, timeout=120)
        self.seen = 0
        r = self.call("version", {"protocolVersion": 1})
        check(r is not None and r.get("code") == 0, "version", "code 0", r)

    def ok(self, method, args=None):
        r = self.call(method, args)
        check(r is not None and r.get("id") == self.next_id and r.get("code") == 0, method, "code 0", r)
        return None if r is None else r.get("data")

    def status(self):
        """The "EngineStatus" values told to this connection since the last look, in order."""
        values = [m.get("data") for m in self.notifications[self.seen:] if m.get("kind") == "EngineStatus"]
        self.seen = len(self.notifications)
        return values

    def wait_status(self, value):
        """The "EngineStatus" values told until `value` comes (read from the stream as they arrive)."""
        values = self.status()
        while value not in values:
            m = self.message()
            if m is None:
                break
            if m.get("type") == 3:
                self.notifications.append(m)
                values += self.status()
        return values


def wait_until(predicate, timeout=300):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def pause_road(engine, work, models):
    lib, _, copy = prepare(work, FIRST, models)
    home = os.path.join(work, "home")
    os.makedirs(home)
    e = Engine(engine, lib, home, detection=True, models_path=copy)
    try:
        e.wait_idle()
        check(wait_in_logs(home, DETECTED, len(FIRST)), "first photos detected", len(FIRST),
              log_text(home).count(DETECTED))
        a = Client(e.port)
        b = c = None

        def move_in():
            staging = os.path.join(work, "staging")
            write_photos(staging, LATER)
            # Moved in whole: the library worker sees the photos arrive together.
            os.rename(staging, os.path.join(lib, "later"))
            # The library's photos as the interface counts them (the engine holds the file locked).
            return wait_until(lambda: a.ok("photosCounts", {"Items": ["present"]}) == [TOTAL])

        def pause_elsewhere():
            nonlocal b
            b = Client(e.port)
            b.ok("pauseProcessing")
            b.sock.close()
            return True

        def resume_and_pause():
            a.ok("resumeProcessing")
            told = a.wait_status(2)
            a.ok("pauseProcessing")
            return told + a.wait_status(0)

        def close_pausing():
            a.sock.close()
            return wait_in_logs(home, DETECTED, TOTAL, timeout=300)

        def empty_queue():
            nonlocal c
            c = Client(e.port)
            c.ok("pauseProcessing")
            c.ok("resumeProcessing")
            return c.wait_status(1)

        # (what, action, expected result, log text that the step adds)
        steps = (
            ("getEngineStatus on a new connection", lambda: a.ok("getEngineStatus"), 1, None),
            ("pauseProcessing with nothing queued", lambda: a.ok("pauseProcessing") or a.wait_status(0), [0],
             "Engine monitoring -> Engine Idle"),
            ("photos taken in while paused", move_in, True, None),
            ("paused photos wait", lambda: log_text(home).count(DETECTED), len(FIRST), None),
            ("a pause held elsewhere is not joined", pause_elsewhere, True, "Engine already in Idle state"),
            ("resume with photos queued, then pause", resume_and_pause, [2, 0], "Engine Processing -> Engine Idle"),
            ("photos still wait after the pause", lambda: log_text(home).count(DETECTED) < TOTAL, True, None),
            ("closing the connection releases its pause", close_pausing, True, None),
            ("pause and resume with an empty queue", empty_queue, [1], "Engine Idle -> Monitoring"),
        )
        for what, action, expected, logged in steps:
            before = log_text(home).count(logged) if logged else 0
            got = action()
            check(got == expected, what, expected, got)
            if logged:
                check(wait_until(lambda: log_text(home).count(logged) > before, 60), what + " logs", logged, None)
        c.sock.close()
    finally:
        e.stop()


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    engine, work, models = (os.path.abspath(a) for a in argv[1:4])
    os.makedirs(work, exist_ok=True)
    pause_road(engine, work, models)
    return report("detection pause ok")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
