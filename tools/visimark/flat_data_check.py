#!/usr/bin/env python3
"""Checks of the face library's flat data with the independent DATA reader and writer of data_form.py.

Commands (exit status 0 when every check holds, otherwise 1 with the failures on stderr):
  check <kind> <file> [source-name]
      kind face | face_list | track_list | gallery | matrix | group: the top dictionary holds the keys of
      its kind with their value types and "sdk_version" "5.2.2"; face lists and track lists hold
      "source_name" exactly when a source name is given ("-" for none); writing the decoded entries again
      gives the file's bytes. A gallery also shows its stored clustering in the nested level-list form.
  face_list <face-file> <out> <count> <source-name>
      a face list of count copies of the flattened face in face-file, with the source name ("-" for none)
  track_list <face-file> <out>
      a track list of two tracks over frames 3-5 and 5-9 (three and five copies of the face with their
      frame numbers), start frame 3 and the per-frame counts; or, with face-file "-", a list without tracks
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import data_form as df  # noqa: E402

FACE_KEYS = {
    "detection": df.DICTIONARY, "tracked_object": df.DICTIONARY, "detection_by_yaw": df.DICTIONARY_ARRAY,
    "landmarks": df.DICTIONARY_ARRAY, "used_landmark_pose_determination": df.INT, "thumbnail": df.BYTE_ARRAY,
    "template_type": df.STRING, "templates": df.DICTIONARY_ARRAY, "string": df.STRING, "id": df.INT,
}
GROUP_KEYS = {
    "child_adjustment": df.INT, "recognizer_name": df.STRING, "num_representative_faces": df.INT,
    "straggler_cutoff": df.INT, "level_1_clustering_aggressiveness": df.INT,
    "level_1_galleries": df.DICTIONARY_ARRAY, "level_2_gallery": df.DICTIONARY, "subject_diffs": df.DICTIONARY,
    "combined_clusters": df.DICTIONARY, "result_clusters": df.DICTIONARY, "need_to_recluster": df.INT,
    "prev_level_2_aggressiveness": df.INT,
}
SUMMARY_KEYS = ["track_id", "start_frame_number", "stop_frame_number", "start_position_x", "start_position_y",
                "stop_position_x", "stop_position_y", "min_dim_width", "min_dim_height", "max_dim_width",
                "max_dim_height", "avg_dim_width", "avg_dim_height", "min_confidence", "max_confidence",
                "avg_confidence"]

failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)


def table(entries):
    return {k.decode(): (t, v) for k, t, v in entries}


def expect_keys(entries, wanted, exact, where):
    got = table(entries)
    for key, t in wanted.items():
        expect(key in got, "%s: no %r" % (where, key))
        if key in got:
            expect(got[key][0] == t, "%s: %r has type %d, not %d" % (where, key, got[key][0], t))
    if exact:
        expect(set(got) == set(wanted), "%s: keys %s, not %s" % (where, sorted(got), sorted(wanted)))


def expect_version(entries):
    got = table(entries)
    expect(got.get("sdk_version") == (df.STRING, b"5.2.2"), "sdk_version is %r" % (got.get("sdk_version"),))


def expect_source_name(entries, source):
    got = table(entries)
    if source == "-":
        expect("source_name" not in got, "a source name is stored: %r" % (got.get("source_name"),))
    else:
        expect(got.get("source_name") == (df.STRING, source.encode()), "source_name is %r" % (got.get("source_name"),))


def check(kind, path, source):
    data = open(path, "rb").read()
    entries = df.read(data)
    expect(df.write_block(entries) == data, "the bytes written again differ")
    expect_version(entries)
    got = table(entries)
    if kind == "face":
        expect_keys(entries, dict(FACE_KEYS, sdk_version=df.STRING), True, "face")
    elif kind == "face_list":
        keys = {"objects": df.DICTIONARY_ARRAY, "sdk_version": df.STRING}
        if source != "-":
            keys["source_name"] = df.STRING
        expect_keys(entries, keys, True, "face list")
        expect_source_name(entries, source)
        for face in got.get("objects", (0, []))[1]:
            expect_keys(face, FACE_KEYS, True, "listed face")
    elif kind == "track_list":
        keys = {"track_list": df.DICTIONARY_ARRAY, "start_frame": df.INT, "faces_per_frame": df.INT_ARRAY,
                "sdk_version": df.STRING}
        if source != "-":
            keys["source_name"] = df.STRING
        expect_keys(entries, keys, True, "track list")
        expect_source_name(entries, source)
        for track in got.get("track_list", (0, []))[1]:
            expect_keys(track, {"summary": df.DICTIONARY, "tracked_faces": df.DICTIONARY,
                                "visual_instances": df.DICTIONARY_ARRAY}, True, "track")
            t = table(track)
            summary = t["summary"][1]
            expect(set(k.decode() for k, _, _ in summary) == set(SUMMARY_KEYS),
                   "summary keys %s" % [k for k, _, _ in summary])
            expect_keys(t["tracked_faces"][1], {"objects": df.DICTIONARY_ARRAY}, True, "tracked faces")
            for instance in t["visual_instances"][1]:
                expect_keys(instance, {"frame_number": df.INT, "image": df.DICTIONARY}, True, "visual instance")
                expect_keys(table(instance)["image"][1], {"data": df.BYTE_ARRAY, "width": df.INT, "height": df.INT,
                                                          "bytes_per_line": df.INT, "color_space": df.INT},
                            True, "raw image")
    elif kind == "gallery":
        expect_keys(entries, {"object_list": df.DICTIONARY, "object_ids": df.INT_ARRAY, "sdk_version": df.STRING},
                    False, "gallery")
        if "clusters" in got:
            levels = table(got["clusters"][1]) if got["clusters"][0] == df.DICTIONARY else {}
            if "log_levels" in levels:
                for level in levels["log_levels"][1]:
                    outer = table(level)["partitions"]
                    expect(outer[0] == df.DICTIONARY, "a level's partitions are not a dictionary")
                    inner = table(outer[1])["partitions"]
                    expect(inner[0] == df.DICTIONARY_ARRAY, "a level's inner partitions are not an array")
                    for cluster in inner[1]:
                        expect(table(cluster)["subject_ids"][0] == df.INT_ARRAY, "a cluster's ids are no INT_ARRAY")
                print("levels %d" % len(levels["log_levels"][1]))
    elif kind == "matrix":
        expect_keys(entries, {"query_gallery": df.DICTIONARY, "target_gallery": df.DICTIONARY,
                              "sdk_version": df.STRING}, False, "matrix")
    elif kind == "group":
        expect_keys(entries, dict(GROUP_KEYS, sdk_version=df.STRING), True, "group")
    else:
        failures.append("unknown kind %r" % kind)


def with_frame(face_entries, frame):
    """The face's entries with its tracked object's frame number set."""
    out = []
    for k, t, v in face_entries:
        if k == b"tracked_object":
            v = [(kk, tt, frame if kk == b"frame_number" else vv) for kk, tt, vv in v]
        if k != b"sdk_version":
            out.append((k, t, v))
    return out


def summary(track_id, start, stop):
    entries = []
    for i, key in enumerate(SUMMARY_KEYS):
        if i < 3:
            entries.append((key.encode(), df.INT, [track_id, start, stop][i]))
        else:
            entries.append((key.encode(), df.FLOAT, float(i)))
    return entries


def main(argv):
    if len(argv) >= 4 and argv[1] == "check":
        check(argv[2], argv[3], argv[4] if len(argv) > 4 else "-")
    elif len(argv) == 6 and argv[1] == "face_list":
        face = [e for e in df.read(open(argv[2], "rb").read()) if e[0] != b"sdk_version"]
        entries = [(b"objects", df.DICTIONARY_ARRAY, [face] * int(argv[4]))]
        if argv[5] != "-":
            entries.append((b"source_name", df.STRING, argv[5].encode()))
        entries.append((b"sdk_version", df.STRING, b"5.2.2"))
        open(argv[3], "wb").write(df.write_block(entries))
    elif len(argv) == 4 and argv[1] == "track_list":
        tracks = []
        counts = []
        if argv[2] != "-":
            face = df.read(open(argv[2], "rb").read())
            spans = [(0, 3, 5), (1, 5, 9)]
            counts = [0] * 7
            for track_id, start, stop in spans:
                faces = [with_frame(face, f) for f in range(start, stop + 1)]
                for f in range(start, stop + 1):
                    counts[f - 3] += 1
                tracks.append([(b"summary", df.DICTIONARY, summary(track_id, start, stop)),
                               (b"tracked_faces", df.DICTIONARY, [(b"objects", df.DICTIONARY_ARRAY, faces)]),
                               (b"visual_instances", df.DICTIONARY_ARRAY,
                                [[(b"frame_number", df.INT, start),
                                  (b"image", df.DICTIONARY, [(b"data", df.BYTE_ARRAY, list(range(6))),
                                                             (b"width", df.INT, 3), (b"height", df.INT, 2),
                                                             (b"bytes_per_line", df.INT, 3),
                                                             (b"color_space", df.INT, 0)])]])])
        entries = [(b"track_list", df.DICTIONARY_ARRAY, tracks), (b"start_frame", df.INT, 3 if tracks else 0),
                   (b"faces_per_frame", df.INT_ARRAY, counts), (b"sdk_version", df.STRING, b"5.2.2")]
        open(argv[3], "wb").write(df.write_block(entries))
    else:
        sys.stderr.write(__doc__)
        return 2
    for f in failures:
        sys.stderr.write(f + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
