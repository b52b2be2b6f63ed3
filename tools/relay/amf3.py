"""An AMF3 codec of the test stand-ins, written apart from the engine's (standard library only).

Values map to Python as: null None, booleans bool, integers int, reals float (a real stays a float even
when whole, so 5 and 5.0 differ), strings str (bytes that are not UTF-8 survive as surrogate escapes),
binary bytes, arrays list, objects dict in member order.

Reading accepts every marker the engine's form accepts, the three reference tables, and the stream
extension ("amf3.stream.string", "amf3.stream.binary", "amf3.stream.array"). Writing is plain AMF3: one
anonymous dynamic traits record written with the first object, later objects refer to it; keys are
written inline on first use and by string reference afterwards; values are always inline; no object
references and no stream extension.

The reference tables belong to a `Tables` object. An RPC connection gives each message fresh tables (one
encoded stream per message); a `Tables` kept across messages reads and writes references into earlier
messages, for a peer that keeps them per connection.
"""
import math
import struct

STREAM_STRING = "amf3.stream.string"
STREAM_BINARY = "amf3.stream.binary"
STREAM_ARRAY = "amf3.stream.array"

# Bounds on what a message may make the decoder hold.
MAX_DEPTH = 64
MAX_COUNT = 1 << 24

INT_MIN = -(1 << 28)
INT_MAX = (1 << 28) - 1


class NeedMore(Exception):
    """The bytes end inside a value: the value goes on in a later read. `needed` is the length the
    bytes must reach at least before another try can get further."""

    def __init__(self, needed=0):
        super().__init__(needed)
        self.needed = needed


class DecodeError(ValueError):
    """Bytes that do not form a value of the form."""


def text_of(data):
    return data.decode("utf-8", "surrogateescape")


def bytes_of(text):
    return text.encode("utf-8", "surrogateescape")


class Tables:
    """The string, traits and object tables of one direction of a stream."""

    _PENDING = object()

    def __init__(self):
        self.strings = []
        self.traits = []
        self.objects = []
        # What the writer has put in the reader's string table, text to its first index, and how many
        # slots it holds: a text written inline again takes another slot.
        self.written_strings = {}
        self.written_slots = 0
        self.written_traits = False

    def mark(self):
        return (len(self.strings), len(self.traits), len(self.objects), dict(self.written_strings),
                self.written_slots, self.written_traits)

    def restore(self, mark):
        s, t, o, w, ws, wt = mark
        del self.strings[s:]
        del self.traits[t:]
        del self.objects[o:]
        self.written_strings = w
        self.written_slots = ws
        self.written_traits = wt


class _Reader:
    def __init__(self, data, pos, tables):
        self.data = data
        self.pos = pos
        self.t = tables

    def byte(self):
        if self.pos >= len(self.data):
            raise NeedMore(self.pos + 1)
        b = self.data[self.pos]
        self.pos += 1
        return b

    def take(self, n):
        if n > len(self.data) - self.pos:
            raise NeedMore(self.pos + n)
        out = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return out

    def u29(self):
        value = 0
        for i in range(3):
            b = self.byte()
            value = (value << 7) | (b & 0x7F)
            if not b & 0x80:
                return value
        return (value << 8) | self.byte()

    def string_body(self):
        """A U29S string (values, class names, member names, keys)."""
        header = self.u29()
        if not header & 1:
            index = header >> 1
            if index >= len(self.t.strings):
                raise DecodeError("invalid string reference")
            return self.t.strings[index]
        text = text_of(self.take(header >> 1))
        if text:
            self.t.strings.append(text)
        return text

    def pieces(self):
        out = bytearray()
        while True:
            start = self.pos
            n = self.u29()
            if n == 0:
                if self.pos - start != 1:
                    raise DecodeError("invalid stream piece length")
                return bytes(out)
            if len(out) + n > MAX_COUNT * 16:
                raise DecodeError("stream value too long")
            out += self.take(n)

    def value(self, depth=0):
        if depth > MAX_DEPTH:
            raise DecodeError("nesting too deep")
        marker = self.byte()
        if marker in (0x00, 0x01):
            return None
        if marker == 0x02:
            return False
        if marker == 0x03:
            return True
        if marker == 0x04:
            v = self.u29()
            if v >= 1 << 28:
                v -= 1 << 29
            return v
        if marker == 0x05:
            return read_double(self.take(8))
        if marker == 0x06:
            return self.string_body()
        if marker == 0x07:
            raise DecodeError("xml-doc not supported")
        if marker == 0x08:
            raise DecodeError("date not supported")
        if marker == 0x0B:
            raise DecodeError("xml not supported")
        if marker == 0x09:
            return self.array(depth)
        if marker == 0x0A:
            return self.object(depth)
        if marker == 0x0C:
            header = self.u29()
            if not header & 1:
                v = self.reference(header >> 1, "invalid binary reference")
                if not isinstance(v, bytes):
                    raise DecodeError("referenced object has invalid type (expected binary)")
                return v
            v = self.take(header >> 1)
            self.t.objects.append(v)
            return v
        raise DecodeError("invalid value 0x%02x" % marker)

    def reference(self, index, beyond):
        if index >= len(self.t.objects):
            raise DecodeError(beyond)
        v = self.t.objects[index]
        if v is Tables._PENDING:
            raise DecodeError("invalid referenced object (possible recursive reference)")
        return v

    def array(self, depth):
        header = self.u29()
        if not header & 1:
            v = self.reference(header >> 1, "invalid array reference")
            if not isinstance(v, list):
                raise DecodeError("referenced object has invalid type (expected array)")
            return v
        n = header >> 1
        if n > MAX_COUNT:
            raise DecodeError("array too long")
        slot = len(self.t.objects)
        self.t.objects.append(Tables._PENDING)
        if self.byte() != 0x01:
            raise DecodeError("amf3 array decoder only supports dense arrays")
        out = [self.value(depth + 1) for _ in range(n)]
        self.t.objects[slot] = out
        return out

    def object(self, depth):
        header = self.u29()
        if not header & 1:
            return self.reference(header >> 1, "invalid object reference")
        if not header & 2:
            index = header >> 2
            if index >= len(self.t.traits):
                raise DecodeError("invalid traits reference")
            traits = self.t.traits[index]
        else:
            traits_slot = len(self.t.traits)
            self.t.traits.append(None)
            if header & 4:
                traits = {"external": True, "dynamic": False, "sealed": []}
                traits["class"] = self.string_body()
            else:
                traits = {"external": False, "dynamic": bool(header & 8), "sealed": []}
                traits["class"] = self.string_body()
                count = header >> 4
                if count > MAX_COUNT:
                    raise DecodeError("too many sealed members")
                traits["sealed"] = [self.string_body() for _ in range(count)]
            self.t.traits[traits_slot] = traits
        slot = len(self.t.objects)
        self.t.objects.append(Tables._PENDING)
        if traits["external"]:
            cls = traits["class"]
            if cls == STREAM_STRING:
                out = text_of(self.pieces())
            elif cls == STREAM_BINARY:
                out = self.pieces()
            elif cls == STREAM_ARRAY:
                out = []
                while True:
                    if self.pos >= len(self.data):
                        raise NeedMore(self.pos + 1)
                    if self.data[self.pos] == 0x00:
                        self.pos += 1
                        break
                    if len(out) >= MAX_COUNT:
                        raise DecodeError("array too long")
                    out.append(self.value(depth + 1))
            else:
                raise DecodeError("unrecognized externalizable object")
        else:
            out = {}
            for name in traits["sealed"]:
                out[name] = self.value(depth + 1)
            if traits["dynamic"]:
                while True:
                    key = self.string_body()
                    if key == "":
                        break
                    if len(out) >= MAX_COUNT:
                        raise DecodeError("too many members")
                    out[key] = self.value(depth + 1)
        self.t.objects[slot] = out
        return out


def read_double(raw):
    d = struct.unpack(">d", raw)[0]
    if (2.0 ** 28 <= d < 2.0 ** 63) or (-(2.0 ** 63) <= d < -(2.0 ** 28)):
        k = math.floor(d + 0.5)
        if float(k) == d:
            return int(k)
    return d


def decode_front(data, pos=0, tables=None):
    """(value, end position) of the value that starts at `pos`. Raises NeedMore when the bytes end inside
    it (the tables are then as they were) and DecodeError for bytes that are not the form."""
    tables = tables if tables is not None else Tables()
    mark = tables.mark()
    r = _Reader(data, pos, tables)
    try:
        v = r.value()
    except NeedMore:
        tables.restore(mark)
        raise
    return v, r.pos


def decode(data, tables=None):
    """The one value that `data` holds whole."""
    v, end = decode_front(data, 0, tables)
    if end != len(data):
        raise DecodeError("%d bytes after the value" % (len(data) - end))
    return v


def u29(i):
    if i < 0 or i >= 0x40000000:
        raise ValueError("U29 out of range: %d" % i)
    if i <= 0x7F:
        return bytes([i])
    if i <= 0x3FFF:
        return bytes([0x80 | (i >> 7), i & 0x7F])
    if i <= 0x1FFFFF:
        return bytes([0x80 | (i >> 14), 0x80 | ((i >> 7) & 0x7F), i & 0x7F])
    return bytes([0x80 | ((i >> 22) & 0xFF), 0x80 | ((i >> 15) & 0x7F), 0x80 | ((i >> 8) & 0x7F), i & 0xFF])


class _Writer:
    def __init__(self, tables):
        self.t = tables
        self.out = bytearray()

    def inline_string(self, text):
        raw = bytes_of(text)
        self.out += u29((len(raw) << 1) | 1) + raw
        if raw:
            # Every non-empty inline string takes a slot in the reader's table, a repeated value too.
            self.t.written_strings.setdefault(text, self.t.written_slots)
            self.t.written_slots += 1

    def key(self, text):
        if text == "":
            raise ValueError("an empty key cannot be written")
        index = self.t.written_strings.get(text)
        if index is not None:
            self.out += u29(index << 1)
        else:
            self.inline_string(text)

    def value(self, v, depth=0):
        if depth > MAX_DEPTH:
            raise ValueError("nesting too deep")
        if v is None:
            self.out.append(0x01)
        elif v is True:
            self.out.append(0x03)
        elif v is False:
            self.out.append(0x02)
        elif isinstance(v, int):
            if INT_MIN <= v <= INT_MAX:
                self.out.append(0x04)
                self.out += u29(v & 0x1FFFFFFF)
            else:
                self.out += b"\x05" + struct.pack(">d", float(v))
        elif isinstance(v, float):
            self.out += b"\x05" + struct.pack(">d", v)
        elif isinstance(v, str):
            self.out.append(0x06)
            self.inline_string(v)
        elif isinstance(v, (bytes, bytearray)):
            self.out.append(0x0C)
            self.out += u29((len(v) << 1) | 1) + bytes(v)
        elif isinstance(v, (list, tuple)):
            self.out.append(0x09)
            self.out += u29((len(v) << 1) | 1)
            self.out.append(0x01)
            for e in v:
                self.value(e, depth + 1)
        elif isinstance(v, dict):
            self.out.append(0x0A)
            if self.t.written_traits:
                self.out.append(0x01)
            else:
                self.out += b"\x0b\x01"
                self.t.written_traits = True
            for k, e in v.items():
                self.key(k)
                self.value(e, depth + 1)
            self.out.append(0x01)
        else:
            raise TypeError("no AMF3 form for %r" % type(v))


def encode(v, tables=None):
    w = _Writer(tables if tables is not None else Tables())
    w.value(v)
    return bytes(w.out)


def typed(v):
    """`v` as JSON with its types spelt out, for logs and for comparing beyond Python's equality:
    ["null"], ["bool", b], ["int", n], ["real", x or "nan"/"inf"/"-inf"], ["str", text], ["bin", hex],
    ["arr", [...]], ["obj", [[key, ...], ...]]."""
    if v is None:
        return ["null"]
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", v]
    if isinstance(v, float):
        if math.isnan(v) or math.isinf(v):
            return ["real", repr(v)]
        return ["real", v]
    if isinstance(v, str):
        return ["str", v.encode("utf-8", "surrogateescape").decode("utf-8", "replace")]
    if isinstance(v, (bytes, bytearray)):
        return ["bin", bytes(v).hex()]
    if isinstance(v, (list, tuple)):
        return ["arr", [typed(e) for e in v]]
    if isinstance(v, dict):
        return ["obj", [[k, typed(e)] for k, e in v.items()]]
    return ["unknown", repr(v)]
