#!/usr/bin/env python3
"""Reader of a track list in the face library's "DATA" dictionary form, written from the form's key table
apart from the library's own code. It checks the keys and value types of every level and prints one line
per track, face and visual instance, so a test can compare what the library wrote with what it meant.

  summary <file>   the lines below, or a message and exit status 1 when a level's keys or types differ

  track <id> faces <n> instances <m>
  face <track_id> <frame_number> <confidence_level> <track_confidence> <x> <y> <scale_factor> <yaw> <roll>
  instance <frame_number> <quality> <byte count> <the bytes in hex>

Floats are printed as the 8 hex digits of their float32 bits. Standard library only.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "visimark"))
import data_form  # noqa: E402

INT, FLOAT, STRING, BYTE_ARRAY = data_form.INT, data_form.FLOAT, data_form.STRING, data_form.BYTE_ARRAY
DICTIONARY, DICTIONARY_ARRAY = data_form.DICTIONARY, data_form.DICTIONARY_ARRAY

TRACK_LIST = {"tracks": DICTIONARY_ARRAY}
TRACK = {"id": INT, "object_array": DICTIONARY, "visual_instance_array": DICTIONARY}
OBJECT_ARRAY = {"objects": DICTIONARY_ARRAY}
VISUAL_INSTANCE_ARRAY = {"visual_instances": DICTIONARY_ARRAY}
VISUAL_INSTANCE = {"thumbnail": BYTE_ARRAY, "quality": FLOAT, "frame_number": INT}
DETECTION = {
    "x": FLOAT, "y": FLOAT, "confidence": FLOAT, "log_likelihood": FLOAT, "scale_factor": FLOAT,
    "width": INT, "height": INT, "model_name": STRING, "yaw": FLOAT, "pitch": FLOAT, "roll": FLOAT,
    "model_category": STRING,
}
TRACKED_OBJECT = dict(DETECTION, track_id=INT, track_confidence=FLOAT, confidence_level=INT, frame_number=INT)


def bits(value):
    return "%08x" % struct.unpack("<I", struct.pack("<f", value))[0]


class FormError(Exception):
    pass


def level(entries, table, where):
    keys = {}
    for key, t, v in entries:
        name = key.decode("latin-1")
        if name in keys:
            raise FormError("%s: key %r twice" % (where, name))
        keys[name] = (t, v)
    expected = set(table)
    if set(keys) != expected:
        raise FormError("%s: keys %s, expected %s" % (where, sorted(keys), sorted(expected)))
    for name, t in table.items():
        if keys[name][0] != t:
            raise FormError("%s: %r has type %d, expected %d" % (where, name, keys[name][0], t))
    return {name: v for name, (t, v) in keys.items()}


def summary(data):
    out = []
    top = level(data_form.read(data), TRACK_LIST, "track list")
    for n, track_entries in enumerate(top["tracks"]):
        track = level(track_entries, TRACK, "track %d" % n)
        faces = level(track["object_array"], OBJECT_ARRAY, "track %d object_array" % n)["objects"]
        instances = level(track["visual_instance_array"], VISUAL_INSTANCE_ARRAY,
                          "track %d visual_instance_array" % n)["visual_instances"]
        out.append("track %d faces %d instances %d" % (track["id"], len(faces), len(instances)))
        for f, face_entries in enumerate(faces):
            face = {k.decode("latin-1"): (t, v) for k, t, v in face_entries}
            if "tracked_object" not in face or face["tracked_object"][0] != DICTIONARY:
                raise FormError("track %d face %d: no tracked_object dictionary" % (n, f))
            tracked = level(face["tracked_object"][1], TRACKED_OBJECT, "track %d face %d tracked_object" % (n, f))
            out.append("face %d %d %d %s" % (
                tracked["track_id"], tracked["frame_number"], tracked["confidence_level"],
                " ".join(bits(tracked[k]) for k in ("track_confidence", "x", "y", "scale_factor", "yaw", "roll"))))
        for v, instance_entries in enumerate(instances):
            instance = level(instance_entries, VISUAL_INSTANCE, "track %d visual instance %d" % (n, v))
            raw = bytes(instance["thumbnail"])
            out.append("instance %d %s %d %s" % (instance["frame_number"], bits(instance["quality"]), len(raw),
                                                 raw.hex()))
    return out


def main(argv):
    if len(argv) != 3 or argv[1] != "summary":
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2], "rb") as f:
        data = f.read()
    try:
        lines = summary(data)
    except (FormError, ValueError) as e:
        print("error: %s" % e)
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
