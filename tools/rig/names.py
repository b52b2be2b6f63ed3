#!/usr/bin/env python3
"""The rig's name stand-in: a small DNS responder (standard library only) that answers A queries for the
names it is given and refuses every other name, logging each query as a JSON line.

    names.py --listen ADDRESS [--listen ADDRESS...] [--port 53] --name HOST=IPV4 [...] --log FILE

Prints "ready" once every address is bound, then serves UDP queries until killed. A name it knows gets
its address for A and an empty answer for other types (so a lookup of both families ends at once); any
other name gets REFUSED and a "fault" line, since the rig's engines must not look up outside names.
"""
import argparse
import json
import socket
import struct
import sys
import threading
import time

NOERROR, FORMERR, REFUSED = 0, 1, 5
TYPE_A, CLASS_IN = 1, 1
TYPE_NAMES = {1: "A", 28: "AAAA", 5: "CNAME", 12: "PTR", 15: "MX", 16: "TXT", 33: "SRV", 65: "HTTPS"}


def parse_question(data):
    """(id, flags, name, type, class, end of the question) of a query; ValueError when malformed."""
    if len(data) < 12:
        raise ValueError("short header")
    qid, flags, qd = struct.unpack(">HHH", data[:6])
    if qd != 1:
        raise ValueError("%d questions" % qd)
    pos, labels = 12, []
    while True:
        if pos >= len(data):
            raise ValueError("name past the end")
        n = data[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0 or pos + n > len(data):
            raise ValueError("bad label")
        labels.append(data[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(data):
        raise ValueError("question past the end")
    qtype, qclass = struct.unpack(">HH", data[pos:pos + 4])
    return qid, flags, ".".join(labels).lower(), qtype, qclass, pos + 4


def answer(data, names):
    """(reply bytes, log event) for one query."""
    try:
        qid, flags, name, qtype, qclass, end = parse_question(data)
    except ValueError as e:
        if len(data) < 2:
            return None, {"event": "fault", "what": "malformed query: %s" % e}
        return struct.pack(">HHHHHH", struct.unpack(">H", data[:2])[0], 0x8000 | FORMERR, 0, 0, 0, 0), \
            {"event": "fault", "what": "malformed query: %s" % e}
    question = data[12:end]
    rd = flags & 0x0100
    event = {"event": "query", "name": name, "type": TYPE_NAMES.get(qtype, str(qtype))}
    if name not in names:
        event.update(event="fault", what="query for an outside name", answered=False)
        return struct.pack(">HHHHHH", qid, 0x8000 | 0x0400 | rd | REFUSED, 1, 0, 0, 0) + question, event
    records = b""
    count = 0
    if qtype == TYPE_A and qclass == CLASS_IN:
        records = b"\xc0\x0c" + struct.pack(">HHIH", TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(names[name])
        count = 1
    event["answered"] = bool(count)
    header = struct.pack(">HHHHHH", qid, 0x8000 | 0x0400 | rd | 0x0080 | NOERROR, 1, count, 0, 0)
    return header + question + records, event


class NameServer:
    def __init__(self, names, log_path, listen, port=53):
        self.names = {k.lower().rstrip("."): v for k, v in names.items()}
        self.log = open(log_path, "a", buffering=1)
        self.lock = threading.Lock()
        self.socks = []
        for address in listen:
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            s = socket.socket(family, socket.SOCK_DGRAM)
            s.bind((address, port))
            self.socks.append(s)

    def write(self, event, sender):
        event["t"] = round(time.time(), 6)
        event["from"] = "%s:%d" % sender[:2]
        with self.lock:
            self.log.write(json.dumps(event) + "\n")

    def serve(self, s):
        while True:
            data, sender = s.recvfrom(4096)
            reply, event = answer(data, self.names)
            self.write(event, sender)
            if reply:
                s.sendto(reply, sender)

    def run(self):
        threads = [threading.Thread(target=self.serve, args=(s,), daemon=True) for s in self.socks]
        for t in threads:
            t.start()
        print("ready", flush=True)
        for t in threads:
            t.join()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", action="append", required=True)
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--name", action="append", default=[])
    p.add_argument("--log", required=True)
    a = p.parse_args()
    names = {}
    for item in a.name:
        host, _, address = item.partition("=")
        socket.inet_aton(address)
        names[host] = address
    NameServer(names, a.log, a.listen, a.port).run()


if __name__ == "__main__":
    sys.exit(main())
