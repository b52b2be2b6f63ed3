"""The stand-in's AMF3 codec against the byte examples of the form, the vectors that an independent codec
wrote, and that codec reading back what the stand-in writes."""
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(HERE))
import amf3  # noqa: E402

VECTORS = os.path.join(ROOT, "InternalLibs", "json", "tests", "fixtures", "amf3")
NODE_DIR = os.path.join(ROOT, "tools", "amf3")

H = bytes.fromhex


class ByteExamples(unittest.TestCase):
    def test_values_both_ways(self):
        # value, its bytes as the form gives them
        table = [
            (0, "0400"), (1, "0401"), (127, "047f"), (128, "048100"), (16383, "04ff7f"), (16384, "04818000"),
            (2097151, "04ffff7f"), (2097152, "0480c08000"), (2 ** 28 - 1, "04bfffffff"), (-1, "04ffffffff"),
            (-(2 ** 28), "04c0808000"), (2 ** 28, "0541b0000000000000"), (-(2 ** 28) - 1, "05c1b0000001000000"),
            (0.5, "053fe0000000000000"), ("ab", "06056162"), ("", "0601"), ([], "090101"), ([1], "0903010401"),
            ({}, "0a0b0101"), (None, "01"), (False, "02"), (True, "03"), (b"\x00\xff", "0c0500ff"),
            # the first {} of a stream, then a later {"a": 1}: a traits reference and a new key
            ([{}, {"a": 1}], "090501" "0a0b0101" "0a0103610401" "01"),
            # a repeated key is written by reference to its first occurrence
            ([{"ab": 1}, {"ab": 2}], "090501" "0a0b0105616204010" "1" "0a01000402" "01"),
            # a value written inline twice takes two slots: the key after it refers past both
            ([{"a": "v", "b": "v", "c": 1}, {"c": 2}], "090501" "0a0b01" "0361" "060376" "0362" "060376" "0363"
             "0401" "01" "0a01" "08" "0402" "01"),
        ]
        for value, hexed in table:
            with self.subTest(value=value):
                self.assertEqual(amf3.encode(value).hex(), hexed)
                back = amf3.decode(H(hexed))
                self.assertEqual(amf3.typed(back), amf3.typed(value))

    def test_reading_rules(self):
        stream_abc = "0a0725" + b"amf3.stream.string".hex() + "02616201" "63" "00"
        table = [
            ("0540140000000000" "00", ["real", 5.0]),      # a whole double in the U29 range stays a real
            ("0543d0000000000000", ["int", 2 ** 62]),       # beyond it, a whole double is an integer
            ("0543e0000000000000", ["real", 2.0 ** 63]),    # 2^63 stays a real
            (stream_abc, ["str", "abc"]),
            ("00", ["null"]),                               # undefined reads as null
            # the empty string takes no table entry: 00 then names "b"
            ("0907" "01" "0601" "0a0b01" "0362" "0601" "01" "0600", ["arr", [["str", ""], ["obj", [["b", ["str", ""]]]],
                                                                   ["str", "b"]]]),
        ]
        for hexed, expected in table:
            with self.subTest(hexed=hexed):
                self.assertEqual(amf3.typed(amf3.decode(H(hexed))), expected)

    def test_refusals(self):
        for hexed in ["07", "08", "0b", "0d", "ff", "090502", "0a0703" "78" "00", "0600", "0902", "0c02",
                      "0a02", "0a0d", "0a0780" "00", "09030109020101"]:
            with self.subTest(hexed=hexed):
                self.assertRaises(amf3.DecodeError, amf3.decode, H(hexed))

    def test_member_order_and_types_are_kept(self):
        message = {"type": 1, "id": [b"\x01", "x"], "method": "m", "args": {"z": 1.0, "a": 1}}
        back = amf3.decode(amf3.encode(message))
        self.assertEqual(list(back), ["type", "id", "method", "args"])
        self.assertEqual(amf3.typed(back), amf3.typed(message))

    def test_a_cut_value_waits_for_more(self):
        whole = amf3.encode({"type": 2, "id": ["s", 7], "code": 0, "data": {"text": "x" * 200, "bin": b"\x01" * 300,
                                                                         "n": 2 ** 40, "r": 0.25}})
        for cut in range(len(whole)):
            with self.assertRaises(amf3.NeedMore, msg="cut at %d" % cut):
                amf3.decode_front(whole[:cut])
        self.assertEqual(amf3.decode_front(whole)[1], len(whole))

    def test_tables_kept_across_messages(self):
        # A peer that keeps its tables per connection refers to a key of an earlier message.
        out = amf3.Tables()
        first, second = amf3.encode({"key": 1}, out), amf3.encode({"key": 2}, out)
        self.assertEqual(second.hex(), "0a01" "00" "0402" "01")
        kept = amf3.Tables()
        self.assertEqual(amf3.decode(first, kept), {"key": 1})
        self.assertEqual(amf3.decode(second, kept), {"key": 2})
        # With fresh tables per message, as the engine reads, the same bytes are a fault.
        self.assertRaises(amf3.DecodeError, amf3.decode, second)


class ByteByByte(unittest.TestCase):
    """The stand-in's connection codec, fed a client's bytes one at a time, decides compression and
    protocol from the first bytes and yields each message once it is whole."""

    def test_every_form_byte_by_byte(self):
        import relay
        messages = [{"type": 1, "id": 1, "method": "register", "args": {"protocolVersion": 1}}, {},
                    {"type": 2, "id": ["s", 2], "code": 0, "data": {"bin": b"\x00" * 50, "r": 0.5}}]
        for protocol in ("amf3", "json"):
            for compressed in (True, False):
                with self.subTest(protocol=protocol, compressed=compressed):
                    client = relay.Codec(protocol, compressed)
                    wire = b"".join(client.wrap(client.encode_plain(m)) for m in messages)
                    server = relay.Codec()
                    got = []
                    for i in range(len(wire)):
                        got += [v for _raw, v, _ping in server.feed(wire[i:i + 1])]
                    self.assertEqual((server.protocol, server.compressed), (protocol, compressed))
                    expected = messages if protocol == "amf3" else [relay.jsonable(m) for m in messages]
                    self.assertEqual(got, expected)


def expected_value(d):
    kind = d[0]
    if kind == "null":
        return None
    if kind == "bool":
        return d[1]
    if kind == "int":
        return int(d[1])
    if kind == "real":
        return struct.unpack(">d", H(d[1]))[0]
    if kind == "str":
        return amf3.text_of(H(d[1]))
    if kind == "bin":
        return H(d[1])
    if kind == "binpat":
        return bytes((i * 31 + 7) & 0xFF for i in range(d[1]))
    if kind == "arr":
        return [expected_value(e) for e in d[1]]
    if kind == "obj":
        return {amf3.text_of(H(k)): expected_value(v) for k, v in d[1]}
    raise ValueError(kind)


def load_vectors():
    with open(os.path.join(VECTORS, "vectors.json")) as f:
        vectors = json.load(f)
    for v in vectors:
        if "file" in v:
            with open(os.path.join(VECTORS, v["file"]), "rb") as f:
                v["bytes"] = f.read()
        else:
            v["bytes"] = H(v["hex"])
    return vectors


def node_form(value):
    """What the independent decoder reports for a value: numbers without a type, objects by sorted key
    (a JavaScript object puts integer-like keys first)."""
    if value is None:
        return ["null"]
    if isinstance(value, bool):
        return ["bool", value]
    if isinstance(value, (int, float)):
        return ["num", float(value)]
    if isinstance(value, str):
        return ["str", amf3.bytes_of(value).hex()]
    if isinstance(value, bytes):
        return ["bin", value.hex()]
    if isinstance(value, list):
        return ["arr", [node_form(e) for e in value]]
    return ["obj", sorted([amf3.bytes_of(k).hex(), node_form(e)] for k, e in value.items())]


def normal_node(d):
    if d[0] == "num":
        return ["num", float(d[1])]
    if d[0] == "arr":
        return ["arr", [normal_node(e) for e in d[1]]]
    if d[0] == "obj":
        return ["obj", sorted([k, normal_node(e)] for k, e in d[1])]
    return d


class Vectors(unittest.TestCase):
    def test_every_vector_decodes_to_its_value(self):
        for v in load_vectors():
            with self.subTest(v["name"]):
                if "error" in v:
                    with self.assertRaises(amf3.DecodeError) as e:
                        amf3.decode(v["bytes"])
                    core = v["error"].replace("AMF3 decoder failed (", "").rstrip(")")
                    self.assertIn(core, str(e.exception))
                else:
                    got = amf3.decode(v["bytes"])
                    self.assertEqual(amf3.typed(got), amf3.typed(expected_value(v["expect"])))

    def test_independent_codec_reads_what_the_stand_in_writes(self):
        node = shutil.which("node")
        if not node or not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "amf3-ts")):
            self.skipTest("node or tools/amf3/node_modules missing (cd tools/amf3 && npm ci --ignore-scripts)")
        values = [expected_value(v["expect"]) for v in load_vectors() if "expect" in v]
        values.append({"type": 1, "id": ["s", 3], "method": "connect", "args": {"endpoint": {"address": "x"}}})
        encoded = "".join(amf3.encode(v).hex() + "\n" for v in values)
        out = subprocess.run([node, os.path.join(NODE_DIR, "decode.js")], input=encoded, capture_output=True,
                             text=True, check=True).stdout.splitlines()
        self.assertEqual(len(out), len(values))
        for value, line in zip(values, out):
            with self.subTest(value=repr(value)[:60]):
                self.assertEqual(normal_node(json.loads(line)), node_form(value))


if __name__ == "__main__":
    unittest.main()
