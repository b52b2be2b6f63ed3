#!/usr/bin/env python3
"""Attribute classifier folders for the face library's tests, written apart from the library's own writer.

A classifier file is a stored gallery in "DATA" form (written with tools/visimark/data_form.py) whose
faces are the exemplars: each face's string holds its parameters as "p=%f,w=%f,s=%f,o=%f" and its
templates come from the nine lookup models of a recognition models folder (recognition.py). A face scores
sum_i w_i ((s_i p_i) sim_i - o_i) / sum_i w_i in float32 in exemplar order, sim_i being the recognizer's
similarity of exemplar i (row) and the face (column) with both its flags off, kept at the score matrix's
1/1024 steps. Parameters are multiples of 1/64, so that "%f" prints them exactly.

  write MODELS OUT SEED

writes
  OUT/classifiers/{frontal,multi-pose,fast_multi-pose}/classifier_{child,male,sunglasses}.bin
      the same exemplars in each folder, stored with that folder's template type and recognizer name
  OUT/damaged/<case>/classifiers/multi-pose/classifier_child.bin, and OUT/damaged.txt with a line
      "<case> <error code>" each: three_values, empty_string, zero_weights and no_faces (48), not_data (5)
  OUT/classify.txt, the faces a test classifies and the numpy reference of what they get:
      face <template type> <template count>   then its "t ..." lines (recognition.write_templates)
      exemplars <classifier> <face ids ...>
      scores <classifier> <float32 bits per face>   one line per exemplar: the classification matrix
      values <classifier> <float32 bits, or - for a face that gets none, per face>
      child_self <float32 bits per face>            one line per face: the self matrix of all faces
                                                    under the child adjustment (as stored; -1.5 unset)
      child_pair <query count>                      then one "child_pair_row <bits per target face>"
                                                    per query face: the first faces against the rest
The child classifier's offsets are chosen so that some faces' child values lie above -1.5 and some not.
"""
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "visimark"))

import data_form as df  # noqa: E402
import recognition  # noqa: E402
import recognition_reference as ref  # noqa: E402

NAMES = ["classifier_child", "classifier_male", "classifier_sunglasses"]
EXEMPLAR_COUNTS = {"classifier_child": 3, "classifier_male": 4, "classifier_sunglasses": 2}
# Type folder, template type and recognizer name, and the clusterer's minimum cost of that type.
FOLDERS = [("frontal", "frontal_22_b", 0.0), ("multi-pose", "multi_pose4", -0.5),
           ("fast_multi-pose", "fast_multi_pose4", -0.5)]
CHILD_THRESHOLD = np.float32(-1.5)
FACE_COUNT = 10
PAIR_QUERY_COUNT = 6


def k(key):
    return key.encode()


def detected(extra=()):
    entries = [(k("x"), df.FLOAT, 0.0), (k("y"), df.FLOAT, 0.0), (k("confidence"), df.FLOAT, 0.0),
               (k("log_likelihood"), df.FLOAT, 0.0), (k("scale_factor"), df.FLOAT, 1.0),
               (k("width"), df.INT, -1), (k("height"), df.INT, -1), (k("model_name"), df.STRING, b""),
               (k("yaw"), df.FLOAT, 0.0), (k("pitch"), df.FLOAT, 0.0), (k("roll"), df.FLOAT, 0.0),
               (k("model_category"), df.STRING, b"unspecified")]
    return entries + list(extra)


def template_entries(template):
    name, argument, reflected, precodes = template
    stages = [[(k("ordering"), df.BYTE_ARRAY, list(o)), (k("magnitude"), df.BYTE_ARRAY, list(m))]
              for o, m in precodes]
    return [(k("model"), df.STRING, name.encode()), (k("is_reflected"), df.INT, int(reflected)),
            (k("argument"), df.INT, argument), (k("precodes"), df.DICTIONARY_ARRAY, stages)]


def face_entries(internal_id, text, templates, template_type):
    tracked = detected([(k("track_id"), df.INT, -1), (k("track_confidence"), df.FLOAT, -1.0),
                        (k("confidence_level"), df.INT, 0), (k("frame_number"), df.INT, -1)])
    return [(k("detection"), df.DICTIONARY, detected()), (k("tracked_object"), df.DICTIONARY, tracked),
            (k("detection_by_yaw"), df.DICTIONARY_ARRAY, [detected() for _ in range(5)]),
            (k("landmarks"), df.DICTIONARY_ARRAY, []), (k("used_landmark_pose_determination"), df.INT, 0),
            (k("thumbnail"), df.BYTE_ARRAY, []), (k("template_type"), df.STRING, template_type.encode()),
            (k("templates"), df.DICTIONARY_ARRAY, [template_entries(t) for t in templates]),
            (k("string"), df.STRING, text.encode()), (k("id"), df.INT, internal_id)]


def gallery_bytes(exemplars, template_type, min_cost):
    """A stored gallery of the exemplars (face id, string, templates), each its own subject, with a self
    matrix that was never updated."""
    never_updated = [(k("x_range_start"), df.INT, 0), (k("x_range_end"), df.INT, -1),
                     (k("y_range_start"), df.INT, 0), (k("y_range_end"), df.INT, -1),
                     (k("is_symmetric"), df.INT, 1), (k("ignore_range_start"), df.FLOAT, -1.5001),
                     (k("ignore_range_end"), df.FLOAT, -1.4999), (k("default_value"), df.FLOAT, -1.5),
                     (k("rows"), df.DICTIONARY_ARRAY, [])]
    matrix = [(k("recognizer_name"), df.STRING, template_type.encode()), (k("self_similarity_matrix"), df.INT, 1),
              (k("score_matrix"), df.DICTIONARY, never_updated), (k("query_row_internal_id_list"), df.INT_ARRAY, []),
              (k("use_trans_matching"), df.INT, 0), (k("has_trans_data"), df.INT, 0),
              (k("clusterer_n_log_levels"), df.INT, 10), (k("clusterer_min_cost"), df.FLOAT, min_cost)]
    faces = [face_entries(i, text, templates, template_type) for i, (_, text, templates) in enumerate(exemplars)]
    subjects = [[(k("subject_id"), df.INT, face_id), (k("object_ids"), df.INT_ARRAY, [face_id]),
                 (k("string"), df.STRING, b"")] for face_id, _, _ in exemplars]
    gallery = [(k("object_list"), df.DICTIONARY, [(k("objects"), df.DICTIONARY_ARRAY, faces)]),
               (k("object_ids"), df.INT_ARRAY, [face_id for face_id, _, _ in exemplars]),
               (k("next_internal_id"), df.INT, len(exemplars)),
               (k("subjects"), df.DICTIONARY_ARRAY, subjects),
               (k("subject_diffs"), df.DICTIONARY, [(k("diffs"), df.INT_ARRAY, [])]),
               (k("string"), df.STRING, b""),
               (k("self_similarity_matrix"), df.DICTIONARY, matrix),
               (k("clusters"), df.DICTIONARY, [(k("log_levels"), df.DICTIONARY_ARRAY, [])]),
               (k("clusters_current"), df.INT, 0), (k("multi_gallery_clustering_dirty"), df.INT, 1)]
    return df.write_block(gallery)


def sixty_fourths(rng, lo, hi):
    return rng.randrange(int(lo * 64), int(hi * 64) + 1) / 64.0


def parameter_text(p, w, s, o):
    return "p=%f,w=%f,s=%f,o=%f" % (p, w, s, o)


def attribute_values(params, sims):
    """Each face's value from the scores (exemplars x faces) in float32 in exemplar order."""
    values = []
    for f in range(sims.shape[1]):
        total, weight = np.float32(0.0), np.float32(0.0)
        for i, (p, w, s, o) in enumerate(params):
            p, w, s, o = np.float32(p), np.float32(w), np.float32(s), np.float32(o)
            x = np.float32(np.float32(np.float32(s * p) * sims[i, f]) - o)
            weight = np.float32(weight + w)
            total = np.float32(total + np.float32(w * x))
        values.append(np.float32(total / weight))
    return values


def child_adjusted(raw, child_values, rows, columns, symmetric):
    """The stored scores of the child adjustment: a pair with a face whose child value lies above -1.5
    loses 1.5, and only a result above -1.5 is kept (others read -1.5)."""
    out = np.full(raw.shape, CHILD_THRESHOLD, dtype=np.float32)
    for r in range(raw.shape[0]):
        for c in range(raw.shape[1]):
            if symmetric and r == c:
                out[r, c] = np.float32(30.0)
                continue
            v = raw[r, c]
            if child_values[rows[r]] > CHILD_THRESHOLD or child_values[columns[c]] > CHILD_THRESHOLD:
                v = np.float32(v - np.float32(1.5))
            if v > CHILD_THRESHOLD:
                out[r, c] = v
    return out


def bits(values):
    return " ".join(str(int(b)) for b in np.asarray(values, dtype=np.float32).view(np.uint32))


def write(models_dir, out, seed):
    rng = random.Random(seed)
    sidecars = recognition.nine_sidecars(models_dir)
    models = recognition.nine_models(sidecars)

    # The faces to classify: eight with multi-pose templates, one without templates, one whose templates
    # are of another type (neither of the last two gets a value).
    faces = [("multi_pose4", recognition.random_face(rng, sidecars)) for _ in range(FACE_COUNT - 2)]
    faces.append(("multi_pose4", []))
    faces.append(("frontal_22_b", recognition.random_face(rng, sidecars)))
    templates = [t for _, t in faces]
    eligible = [bool(t) and kind == "multi_pose4" for kind, t in faces]

    classifiers = {}
    for name in NAMES:
        exemplar_templates = [recognition.random_face(rng, sidecars) for _ in range(EXEMPLAR_COUNTS[name])]
        sims = ref.similarity(models, exemplar_templates, templates, False, early_exit=False,
                              ignore=(0.0, -2.0), default=0.0)
        params = [(sixty_fourths(rng, 0.5, 2.0), sixty_fourths(rng, 0.25, 3.0), sixty_fourths(rng, 0.25, 1.5),
                   sixty_fourths(rng, -1.0, 1.0)) for _ in exemplar_templates]
        if name == "classifier_child":
            # One offset for all exemplars, placed so that about half the faces lie above the threshold.
            plain = [v for v, e in zip(attribute_values([(p, w, s, 0.0) for p, w, s, _ in params], sims),
                                       eligible) if e]
            offset = round((float(np.median(plain)) - float(CHILD_THRESHOLD)) * 64.0) / 64.0 + 1.0 / 128.0
            offset = round(offset * 64.0) / 64.0
            params = [(p, w, s, offset) for p, w, s, _ in params]
        values = attribute_values(params, sims)
        classifiers[name] = (exemplar_templates, params, sims, values)

    child_values = [v if e else ref.LOWEST for v, e in zip(classifiers["classifier_child"][3], eligible)]
    above = sum(1 for v, e in zip(child_values, eligible) if e and v > CHILD_THRESHOLD)
    if not 2 <= above <= sum(eligible) - 2:
        raise SystemExit("seed %d: %d of %d child values above the threshold" % (seed, above, sum(eligible)))

    for folder, template_type, min_cost in FOLDERS:
        os.makedirs(os.path.join(out, "classifiers", folder), exist_ok=True)
        for name in NAMES:
            exemplar_templates, params, _, _ = classifiers[name]
            exemplars = [(100 + i, parameter_text(*p), t) for i, (p, t) in enumerate(zip(params, exemplar_templates))]
            with open(os.path.join(out, "classifiers", folder, name + ".bin"), "wb") as f:
                f.write(gallery_bytes(exemplars, template_type, min_cost))

    sound = [(100 + i, parameter_text(*p), t) for i, (p, t) in
             enumerate(zip(classifiers["classifier_child"][1], classifiers["classifier_child"][0]))]
    damaged = {
        "three_values": [sound[0], (101, "p=1.000000,w=1.000000,s=1.000000", sound[1][2])],
        "empty_string": [sound[0], (101, "", sound[1][2])],
        "zero_weights": [(100, "p=1.000000,w=1.500000,s=1.000000,o=0.000000", sound[0][2]),
                         (101, "p=1.000000,w=-1.500000,s=1.000000,o=0.000000", sound[1][2])],
        "no_faces": [],
        "not_data": None,
    }
    codes = {"three_values": 48, "empty_string": 48, "zero_weights": 48, "no_faces": 48, "not_data": 5}
    with open(os.path.join(out, "damaged.txt"), "w") as listing:
        for case, exemplars in damaged.items():
            folder = os.path.join(out, "damaged", case, "classifiers", "multi-pose")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "classifier_child.bin"), "wb") as f:
                f.write(b"not a DATA file" if exemplars is None else gallery_bytes(exemplars, "multi_pose4", -0.5))
            listing.write("%s %d\n" % (case, codes[case]))

    raw_self = ref.similarity(models, templates, templates, True, True)
    query, target = list(range(PAIR_QUERY_COUNT)), list(range(PAIR_QUERY_COUNT, FACE_COUNT))
    raw_pair = ref.similarity(models, [templates[i] for i in query], [templates[i] for i in target], False, True)
    with open(os.path.join(out, "classify.txt"), "w") as f:
        for kind, t in faces:
            f.write("face %s %d\n" % (kind, len(t)))
            recognition.write_templates(f, t)
        for name in NAMES:
            _, params, sims, values = classifiers[name]
            f.write("exemplars %s %s\n" % (name, " ".join(str(100 + i) for i in range(len(params)))))
            for row in sims:
                f.write("scores %s %s\n" % (name, bits(row)))
            f.write("values %s %s\n" % (name, " ".join(bits([v]) if e else "-" for v, e in zip(values, eligible))))
        everyone = list(range(FACE_COUNT))
        for row in child_adjusted(raw_self, child_values, everyone, everyone, True):
            f.write("child_self %s\n" % bits(row))
        f.write("child_pair %d\n" % PAIR_QUERY_COUNT)
        for row in child_adjusted(raw_pair, child_values, query, target, False):
            f.write("child_pair_row %s\n" % bits(row))


def main(argv):
    if len(argv) != 4 or argv[0] != "write":
        print(__doc__, file=sys.stderr)
        return 2
    write(argv[1], argv[2], int(argv[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
