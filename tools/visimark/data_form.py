#!/usr/bin/env python3
"""The face library's "DATA" dictionary form, written from its byte tables as an independent reader and
writer for tests, together with a model of the dictionary's key table (the two key hashes, double-hash
probing, growth and removal), which gives the iteration order, and so the bytes, of a dictionary built by
a sequence of set and remove calls. Standard library only.

Block: "DATA", int32 entry count, entries. Entry: int32 key length, key bytes, int32 type code, value.
All numbers little-endian; no padding.

Commands:
  print <file>         the printed form of the dictionary in the file (entries in file order)
  script               reads set/remove lines on stdin, prints the hex of the resulting dictionary's bytes:
                         set k:<key-hex> INT <n> | FLOAT <x> | BYTE <n> | STRING <hex>
                         remove k:<key-hex>
                       a line "end" closes one script and prints its bytes; the next one starts empty
  fixtures <dir>       writes the reading fixtures into dir
"""
import struct
import sys

BYTE, INT, FLOAT, STRING, BYTE_ARRAY, INT_ARRAY, FLOAT_ARRAY, DICTIONARY, DICTIONARY_ARRAY = range(1, 10)
TYPE_NAMES = {
    BYTE: "BYTE", INT: "INT", FLOAT: "FLOAT", STRING: "STRING", BYTE_ARRAY: "BYTE_ARRAY",
    INT_ARRAY: "INT_ARRAY", FLOAT_ARRAY: "FLOAT_ARRAY", DICTIONARY: "DICTIONARY",
    DICTIONARY_ARRAY: "DICTIONARY_ARRAY",
}
TAG = b"DATA"


# ---- reading: a block becomes a list of (key, type, value) in file order, as the data holds them


class Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("data ends early at %d" % self.pos)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]


def read_block(c):
    if c.take(4) != TAG:
        raise ValueError("not a DATA block")
    n = c.i32()
    entries = []
    for _ in range(max(n, 0)):
        # The key is the text up to its first zero byte; every byte of it is consumed.
        key = c.take(c.i32()).split(b"\0", 1)[0]
        t = c.i32()
        if t > 9 or t < 0:
            continue
        if t == 0:
            raise ValueError("type code 0")
        if t == BYTE:
            v = c.take(1)[0]
        elif t == INT:
            v = c.i32()
        elif t == FLOAT:
            v = struct.unpack("<f", c.take(4))[0]
        elif t in (STRING, BYTE_ARRAY):
            raw = c.take(c.i32())
            v = raw if t == STRING else list(raw)
        elif t == INT_ARRAY:
            m = c.i32()
            v = list(struct.unpack("<%di" % m, c.take(4 * m)))
        elif t == FLOAT_ARRAY:
            m = c.i32()
            v = list(struct.unpack("<%df" % m, c.take(4 * m)))
        elif t == DICTIONARY:
            v = read_block(c)
        else:
            v = [read_block(c) for _ in range(c.i32())]
        entries.append((key, t, v))
    return entries


def read(data):
    c = Cursor(data)
    entries = read_block(c)
    if c.pos != len(data):
        raise ValueError("%d bytes after the block" % (len(data) - c.pos))
    return entries


# ---- writing: entries are written exactly as given (any key bytes, repeated keys, any type code)


def i32(v):
    return struct.pack("<i", v)


def write_block(entries, tag=TAG):
    out = [tag, i32(len(entries))]
    for key, t, v in entries:
        out += [i32(len(key)), key, i32(t)]
        if t == BYTE:
            out.append(bytes([v]))
        elif t == INT:
            out.append(i32(v))
        elif t == FLOAT:
            out.append(struct.pack("<f", v))
        elif t == STRING:
            out += [i32(len(v)), v]
        elif t == BYTE_ARRAY:
            out += [i32(len(v)), bytes(v)]
        elif t == INT_ARRAY:
            out += [i32(len(v)), struct.pack("<%di" % len(v), *v)]
        elif t == FLOAT_ARRAY:
            out += [i32(len(v)), struct.pack("<%df" % len(v), *v)]
        elif t == DICTIONARY:
            out.append(write_block(v))
        elif t == DICTIONARY_ARRAY:
            out.append(i32(len(v)))
            out += [write_block(e) for e in v]
    return b"".join(out)


# ---- the printed form, for comparing a tree with the library's own printing


def number(t, v):
    return ("%g" % v) if t == FLOAT else str(v)


def array_form(t, values):
    element = FLOAT if t == FLOAT_ARRAY else INT
    if len(values) < 13:
        return "[" + ", ".join(number(element, x) for x in values) + "]"
    return "[" + "".join(number(element, x) + ", " for x in values[:12]) + " ... ] (n=%d)" % len(values)


def print_entries(entries, depth, out):
    for key, t, v in entries:
        out.append(b" " * (4 * depth) + b'"' + key + b'" => ')
        if t == DICTIONARY:
            out.append(b"(DICTIONARY) \n")
            print_entries(v, depth + 1, out)
        elif t == DICTIONARY_ARRAY:
            out.append(b"(DICTIONARY_ARRAY)\n")
            for i, element in enumerate(v):
                out.append(b" " * (4 * depth + 4) + str(i).encode() + b" => \n")
                print_entries(element, depth + 2, out)
        else:
            if t == STRING:
                text = b'"' + v + b'"'
            elif t in (BYTE_ARRAY, INT_ARRAY, FLOAT_ARRAY):
                text = array_form(t, v).encode()
            else:
                text = number(t, v).encode()
            out.append(text + b" (" + TYPE_NAMES[t].encode() + b")\n")


def printed(entries):
    out = [b"(DICTIONARY)\n"]
    print_entries(entries, 1, out)
    return b"".join(out)


# ---- the key table


M32 = 0xFFFFFFFF
EMPTY, DELETED, OCCUPIED = 0, 1, 2


def signed_byte(b):
    return b - 256 if b > 127 else b


def start_hash(key):
    h = 0
    for b in key:
        h = (h * 65599 + signed_byte(b)) & M32
    return h


def rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & M32


def step_hash(key):
    g = 5381
    for b in key:
        g = (g * 31 + signed_byte(b)) & M32
    g = (g + (~(g << 9) & M32)) & M32
    g ^= rotl(g, 18)
    g = (g + (g << 4)) & M32
    g ^= rotl(g, 22)
    s = g - (1 << 32) if g & 0x80000000 else g
    return abs(s) or 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class KeyTable:
    """Keys and values in buckets as the dictionary keeps them; entries() gives the bucket order."""

    def __init__(self):
        self.buckets = []  # [state, key, value]
        self.count = 0

    def probe(self, key):
        n = len(self.buckets)
        start = start_hash(key) % n
        step = step_hash(key)
        i = start
        while True:
            yield i
            i = (i + step) % n
            if i == start:
                return

    def contains(self, key):
        if not self.buckets:
            return False
        for i in self.probe(key):
            state, k, _ = self.buckets[i]
            if state == EMPTY:
                return False
            if state == OCCUPIED and k == key:
                return True
        return False

    def remove(self, key):
        if not self.contains(key):
            return
        for i in self.probe(key):
            b = self.buckets[i]
            if b[0] == EMPTY:
                break
            if b[0] == OCCUPIED and b[1] == key:
                self.buckets[i] = [DELETED, b"", None]
                self.count -= 1

    def grow(self, n):
        if len(self.buckets) >= n:
            return
        old = self.buckets
        fresh = KeyTable()
        fresh.buckets = [[EMPTY, b"", None] for _ in range(max(n, 5))]
        for state, k, v in old:
            if state == OCCUPIED:
                fresh.insert(k, v)
        self.buckets, self.count = fresh.buckets, fresh.count

    def insert(self, key, value):
        while True:
            n = len(self.buckets)
            if f32(self.count) >= f32(f32(0.8) * f32(n)):
                self.grow(int(f32(f32(f32(1.75) * f32(n)) + f32(1.0))))
                n = len(self.buckets)
            order = list(self.probe(key))
            for pos, i in enumerate(order):
                b = self.buckets[i]
                if b[0] == DELETED:
                    for j in order[pos + 1:]:
                        later = self.buckets[j]
                        if later[0] == EMPTY:
                            break
                        if later[0] == OCCUPIED and later[1] == key:
                            self.buckets[j] = [DELETED, b"", None]
                            self.count -= 1
                if b[0] != OCCUPIED or b[1] == key:
                    if b[0] != OCCUPIED:
                        self.count += 1
                    self.buckets[i] = [OCCUPIED, key, value]
                    return
            self.grow(int(f32(f32(f32(n) * f32(1.75)) + f32(1.0))))

    def set(self, key, value):
        self.remove(key)
        self.insert(key, value)

    def entries(self):
        return [(k, v[0], v[1]) for state, k, v in self.buckets if state == OCCUPIED]


def run_script(lines):
    table = KeyTable()
    for line in lines:
        words = line.split()
        if not words:
            continue
        key = bytes.fromhex(words[1][2:])
        if words[0] == "remove":
            table.remove(key)
            continue
        kind = words[2]
        if kind == "INT":
            value = (INT, int(words[3]))
        elif kind == "BYTE":
            value = (BYTE, int(words[3]))
        elif kind == "FLOAT":
            value = (FLOAT, float(words[3]))
        else:
            value = (STRING, bytes.fromhex(words[3]) if len(words) > 3 else b"")
        table.set(key, value)
    return write_block(table.entries())


# ---- fixtures written here and read by the library's tests


def fixtures():
    return {
        # Of two entries with one key, the later remains.
        "repeated_keys.data": write_block([(b"k", INT, 1), (b"k", INT, 2)]),
        # Type codes above 9 or below 0 carry no value bytes and are skipped.
        "unknown_types.data": write_block([(b"a", 10, None), (b"b", -1, None), (b"c", INT, 7)]),
        # The tag in the other byte order.
        "reversed_tag.data": write_block([(b"x", INT, 5)], tag=b"ATAD"),
        # A key is cut at its first zero byte; a string value keeps its zero bytes.
        "zero_bytes.data": write_block([(b"ab\0cd", INT, 3), (b"s", STRING, b"x\0y\0")]),
        "empty_array.data": write_block([(b"list", DICTIONARY_ARRAY, [])]),
        "example.data": write_block([(b"x", INT, 5)]),
        "empty.data": write_block([]),
        # A legacy float matrix over columns 10 to 12 and rows 5 to 6: value = row * 100 + column + 0.25.
        "float_matrix.bin": struct.pack("<4i", 10, 5, 12, 6)
        + b"".join(struct.pack("<f", r * 100 + c + 0.25) for r in (5, 6) for c in (10, 11, 12)),
    }


def main(argv):
    if len(argv) >= 3 and argv[1] == "print":
        with open(argv[2], "rb") as f:
            sys.stdout.buffer.write(printed(read(f.read())))
    elif len(argv) >= 2 and argv[1] == "script":
        lines = []
        for line in sys.stdin.read().splitlines() + ["end"]:
            if line.strip() == "end":
                if lines:
                    sys.stdout.write(run_script(lines).hex() + "\n")
                lines = []
            else:
                lines.append(line)
    elif len(argv) >= 3 and argv[1] == "fixtures":
        for name, data in fixtures().items():
            with open(argv[2] + "/" + name, "wb") as f:
                f.write(data)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
