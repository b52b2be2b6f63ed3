#!/usr/bin/env python3
"""Speed of the relay stand-in: "echo" calls from one Python client to another acting as an engine,
relayed through the stand-in, beside the same calls made directly between the two over TLS in the same
run. Both ends run the same Python codec either way, so the ratio says how much of a relayed call is the
stand-in's own.

    bench.py [--calls N]      (run inside tools/rig/rig.py wrap, or anywhere with loopback)

Prints calls per second and the median latency of each road, and their ratios.
"""
import argparse
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "tests"))
import relay  # noqa: E402
import support  # noqa: E402
from client import Client  # noqa: E402

ARGS = {"text": "x" * 100, "n": 12345, "list": [1, 2.5, "three"]}


def run_calls(client, calls, session_args=None):
    latencies = []
    start = time.perf_counter()
    for i in range(calls):
        t = time.perf_counter()
        r = client.call("echo", ARGS)
        latencies.append(time.perf_counter() - t)
        assert r["code"] == 0 and r["data"] == ARGS, r
    total = time.perf_counter() - start
    return calls / total, statistics.median(latencies)


def direct_server(certs, ready, stop):
    """A TLS listener that answers "echo" with the same codec as the engine-side client."""
    ctx = relay.make_server_context(certs.path("relay.pem"), certs.path("relay.key"), certs.ca)
    lsock = socket.create_server(("127.0.0.1", 0))
    ready.append(lsock.getsockname()[1])
    conn, _ = lsock.accept()
    s = ctx.wrap_socket(conn, server_side=True)
    codec = relay.Codec()
    while not stop.is_set():
        data = s.recv(65536)
        if not data:
            break
        for _raw, m, ping in codec.feed(data):
            if not ping and m.get("type") == 1:
                s.sendall(codec.wrap(codec.encode_plain({"type": 2, "id": m["id"], "code": 0, "data": m["args"]})))
    s.close()
    lsock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    a = ap.parse_args()
    certs = support.Certs()
    try:
        certs.engine("eng", "acct", "e@x.test")
        certs.engine("cli", "acct2", "c@x.test")
        r = relay.Relay(relay.RelayConfig(certs.path("relay.pem"), certs.path("relay.key"), certs.ca,
                                          log_path=os.path.join(tempfile.gettempdir(), "relay-bench.log")))
        r.start()
        stop = threading.Event()
        engine = Client(r.ports[0], certs.ca, certs.engines["eng"]["cert"], certs.engines["eng"]["key"])
        engine.register()
        handlers = {"echo": lambda args: args, "connect": lambda args: dict(relay.PARAMETERS)}
        served = threading.Thread(target=engine.serve, args=(handlers, stop))
        served.start()
        caller = Client(r.ports[0], certs.ca, certs.engines["cli"]["cert"], certs.engines["cli"]["key"])
        caller.send({"type": 1, "id": "c", "method": "connect",
                     "args": {"EngineId": certs.engines["eng"]["id"], "SessionId": None}})
        assert caller.wait(lambda m: m.get("type") == 2)["data"]["SessionId"] is not None
        ready = []
        server = threading.Thread(target=direct_server, args=(certs, ready, stop))
        server.start()
        while not ready:
            time.sleep(0.01)
        direct = Client(ready[0], certs.ca, certs.engines["cli"]["cert"], certs.engines["cli"]["key"])
        run_calls(direct, 100)
        run_calls(caller, 100)
        d_rate, d_p50 = run_calls(direct, a.calls)
        r_rate, r_p50 = run_calls(caller, a.calls)
        print("direct:  %.0f calls/s, p50 %.3f ms" % (d_rate, d_p50 * 1000))
        print("relayed: %.0f calls/s, p50 %.3f ms" % (r_rate, r_p50 * 1000))
        print("ratio relayed/direct: rate %.2f, p50 latency %.2f" % (r_rate / d_rate, r_p50 / d_p50))
        stop.set()
        direct.close()
        caller.close()
        engine.close()
        served.join()
        server.join()
        r.stop()
    finally:
        certs.cleanup()


if __name__ == "__main__":
    main()
