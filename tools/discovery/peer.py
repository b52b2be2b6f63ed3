#!/usr/bin/python3
"""Stand-in peer for the engine's local-network discovery, written apart from the engine's code.

Datagrams are single AES-128 blocks (ECB, no padding) under the MD5 digest of the key text.
Probe plain block: 8 random bytes, then the 8-byte check value.
Answer plain block: the probe's 8 random bytes, the first 4 bytes of the check value, the port as
a big-endian unsigned 32-bit number.

  peer.py server --key TEXT --port N [--bind-port P] [--delay S] [--answer-after FILE] [--bad-answers]
      Prints "udp <port>" once bound, then answers each valid probe; prints one line per datagram
      ("probe <size> valid|invalid <host>:<port>"). With --answer-after, an answer waits until FILE
      exists and "answered" is printed once it is sent.
  peer.py probe --key TEXT --port P [--size N] [--wait S] [--unicast HOST] [--source ADDRESS]
      Sends one probe to 255.255.255.255:P (or HOST:P), from ADDRESS when given, and prints the random
      value sent (hex), then the decrypted answer (hex) and its sender's address, or "none" when none
      came within the wait.

Runs under Debian's /usr/bin/python3, which has python3-cryptography.
"""
import argparse
import hashlib
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CHECK_VALUE = bytes.fromhex("564c444953433031")


def cipher(key_text):
    return Cipher(algorithms.AES(hashlib.md5(key_text.encode()).digest()), modes.ECB())


def encrypt(key_text, block):
    e = cipher(key_text).encryptor()
    return e.update(block) + e.finalize()


def decrypt(key_text, block):
    d = cipher(key_text).decryptor()
    return d.update(block) + d.finalize()


def answer(key_text, nonce, port):
    return encrypt(key_text, nonce + CHECK_VALUE[:4] + struct.pack(">I", port & 0xFFFFFFFF))


def server(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", args.bind_port))
    print("udp", s.getsockname()[1], flush=True)
    while True:
        data, sender = s.recvfrom(2048)
        valid = len(data) == 16 and decrypt(args.key, data)[8:] == CHECK_VALUE
        print("probe", len(data), "valid" if valid else "invalid", "%s:%d" % sender, flush=True)
        if not valid:
            continue
        nonce = decrypt(args.key, data)[:8]
        if args.delay:
            time.sleep(args.delay)
        if args.answer_after:
            while not os.path.exists(args.answer_after):
                time.sleep(0.01)
        if args.bad_answers:
            # A port of 0, a port above 65535, another search's random value, a short datagram.
            s.sendto(answer(args.key, nonce, 0), sender)
            s.sendto(answer(args.key, nonce, 70000), sender)
            s.sendto(answer(args.key, os.urandom(8), args.port), sender)
            s.sendto(answer(args.key, nonce, args.port)[:15], sender)
        else:
            s.sendto(answer(args.key, nonce, args.port), sender)
        if args.answer_after:
            print("answered", flush=True)


def probe(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((args.source, 0))
    nonce = os.urandom(8)
    block = encrypt(args.key, nonce + CHECK_VALUE)
    if args.size < 16:
        block = block[: args.size]
    elif args.size > 16:
        block = block + os.urandom(args.size - 16)
    s.sendto(block, (args.unicast or "255.255.255.255", args.port))
    s.settimeout(args.wait)
    try:
        data, sender = s.recvfrom(2048)
        shown = decrypt(args.key, data).hex() if len(data) == 16 else "size-%d" % len(data)
        print(nonce.hex(), shown, sender[0], flush=True)
    except socket.timeout:
        print(nonce.hex(), "none", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["server", "probe"])
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--bind-port", type=int, default=0)
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--answer-after")
    p.add_argument("--bad-answers", action="store_true")
    p.add_argument("--size", type=int, default=16)
    p.add_argument("--wait", type=float, default=1.0)
    p.add_argument("--unicast")
    p.add_argument("--source", default="0.0.0.0")
    args = p.parse_args()
    server(args) if args.mode == "server" else probe(args)


if __name__ == "__main__":
    sys.exit(main())
