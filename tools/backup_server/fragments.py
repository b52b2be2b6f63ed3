#!/usr/bin/python3
"""An independent reading of backup fragments for the tests: the cut rule written from its description,
libgcrypt's Tiger (as tools/photo_fixture.py reaches it) and the openssl CLI for AES-128-CBC.

  fragments.py layouts DIR     writes the JPEG byte layouts of the fragment table into DIR
  fragments.py expect FILE...  one JSON line per file: {"file", "fragments": [{"size", "plainhash",
                               "cipherhash", "cipher_size"}, ...]}, the fragments of the file as the
                               engine must cut and encrypt them
  fragments.py encrypt FILE    the ciphertext of the whole file (key and vector from its Tiger hash) on
                               standard output
"""
import base64
import ctypes
import hashlib
import json
import os
import subprocess
import sys

MARKERS = set(range(0xC0, 0xC4)) | set(range(0xC9, 0xCC)) | set(range(0xE0, 0xF0)) | {0xFE}


def tiger(data):
    lib = ctypes.CDLL("libgcrypt.so.20")
    lib.gcry_check_version(None)
    digest = ctypes.create_string_buffer(24)
    lib.gcry_md_hash_buffer(6, digest, data, len(data))  # GCRY_MD_TIGER
    return digest.raw


def b64(raw):
    return base64.b64encode(raw).decode()


def cut(data):
    """Piece sizes: a marker starts a piece unless the pieces around it stay small."""
    if not data or data[0] != 0xFF:
        return [len(data)]
    half = len(data) // 2
    sizes = [0]
    after_ff = False
    for b in data:
        if after_ff and b in MARKERS:
            sizes[-1] -= 1
            if sizes[-1] == 0:
                sizes[-1] = 2
            elif len(sizes) > 1 and sizes[-1] <= half:
                if sizes[-2] > half:
                    sizes[-1] += 2
                else:
                    sizes[-2] += sizes[-1]
                    sizes[-1] = 2
            else:
                sizes.append(2)
            after_ff = False
        else:
            sizes[-1] += 1
            after_ff = b == 0xFF
    return sizes


def aes(data, h):
    key = h[:16].hex()
    iv = (h[16:24] + bytes(8)).hex()
    return subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key, "-iv", iv], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def expect(path):
    data = open(path, "rb").read()
    out = []
    at = 0
    file_hash = tiger(data)
    sizes = cut(data)
    for n in sizes:
        piece = data[at:at + n]
        at += n
        h = file_hash if len(sizes) == 1 else tiger(piece)
        c = aes(piece, h)
        out.append({"size": n, "plainhash": b64(h), "cipherhash": b64(hashlib.sha256(c).digest()[:24]),
                    "cipher_size": len(c)})
    return out


def segment(marker, body):
    return bytes([0xFF, marker]) + (len(body) + 2).to_bytes(2, "big") + body


def layouts(folder):
    os.makedirs(folder, exist_ok=True)
    soi, eoi = b"\xff\xd8", b"\xff\xd9"

    def write(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def sized(marker, total):  # a segment of `total` bytes, markers included
        return segment(marker, bytes((i * 7 + 1) % 0xFE for i in range(total - 4)))

    scan600 = bytes((i % 250) + 1 for i in range(600))
    # SOI 2, APP0 18, APP1 104, DQT 69, SOF0 19, DHT 34, SOS 14, 600 scan bytes, EOI 2: 862 bytes.
    write("jpeg862.jpg", soi + sized(0xE0, 18) + sized(0xE1, 104) + sized(0xDB, 69) + sized(0xC0, 19) +
          sized(0xC4, 34) + sized(0xDA, 14) + scan600 + eoi)
    # SOI 2, APP0 18, SOF0 19, SOS 14, 100 scan bytes, COM 9, EOI 2: 164 bytes.
    write("jpeg164.jpg", soi + sized(0xE0, 18) + sized(0xC0, 19) + sized(0xDA, 14) + scan600[:100] +
          sized(0xFE, 9) + eoi)
    # An APP1 larger than half the file.
    write("bigapp1.jpg", soi + sized(0xE1, 600) + sized(0xC0, 19) + sized(0xDA, 14) + scan600[:200] + eoi)
    # 0xFF first, none of the markers.
    write("nomarkers.jpg", soi + sized(0xDB, 69) + sized(0xDA, 14) + scan600[:50] + eoi)
    write("ff.jpg", b"\xff")


def find_a(path, size):
    """Writes a non-JPEG file of `size` bytes whose one fragment's cipher hash begins with "a"."""
    for seed in range(100000):
        data = bytes([0x42]) + hashlib.sha256(b"seed%d" % seed).digest() * (size // 32 + 1)
        data = data[:size]
        c = aes(data, tiger(data))
        if b64(hashlib.sha256(c).digest()[:24]).startswith("a"):
            with open(path, "wb") as f:
                f.write(data)
            return
    raise SystemExit("no content found")


def verify(library_folder, store):
    """Every photo of the closed library: its stored fragments, decrypted with the recorded plaintext
    hashes and joined in order, equal its file. Prints one line per photo: "imageid ok" or the fault."""
    import sqlite3
    db = sqlite3.connect(os.path.join(library_folder, "Vellumo Data", "library.db"))
    files = dict(db.execute("SELECT imageid, file_path FROM image_files"))
    rows = {}
    for imageid, num, size, fh, eh in db.execute(
            "SELECT imageid, frag_num, frag_size, frag_hash, enc_hash FROM image_fragments "
            "ORDER BY imageid, frag_num"):
        rows.setdefault(imageid, []).append((num, size, fh, eh))
    for imageid, frags in sorted(rows.items()):
        if [f[0] for f in frags] != list(range(len(frags))):
            print(imageid, "numbering", [f[0] for f in frags])
            continue
        joined = b""
        fault = None
        for num, size, fh, eh in frags:
            path = os.path.join(store, "fragments", base64.b64decode(eh).hex())
            if not os.path.exists(path):
                fault = "fragment %d not stored" % num
                break
            h = base64.b64decode(fh)
            plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", h[:16].hex(), "-iv",
                                    (h[16:24] + bytes(8)).hex(), "-in", path], stdout=subprocess.PIPE,
                                   check=True).stdout
            if len(plain) != size:
                fault = "fragment %d size %d, recorded %d" % (num, len(plain), size)
                break
            joined += plain
        if fault is None:
            original = open(os.path.join(library_folder, files[imageid]), "rb").read()
            fault = "ok" if joined == original else "differs from the file"
        print(imageid, fault)


def main(argv):
    if argv[1] == "layouts":
        layouts(argv[2])
    elif argv[1] == "expect":
        for p in argv[2:]:
            print(json.dumps({"file": p, "fragments": expect(p)}))
    elif argv[1] == "encrypt":
        data = open(argv[2], "rb").read()
        sys.stdout.buffer.write(aes(data, tiger(data)))
    elif argv[1] == "find_a":
        find_a(argv[2], int(argv[3]))
    elif argv[1] == "verify":
        verify(argv[2], argv[3])
    elif argv[1] == "cut":
        print(",".join(str(n) for n in cut(open(argv[2], "rb").read())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
