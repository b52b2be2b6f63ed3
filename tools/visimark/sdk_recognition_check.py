#!/usr/bin/env python3
"""The face library's gallery, similarity, gallery-group, flat-data and file calls through ctypes: one table
of bad arguments with the code each gets and the state of the output afterwards (the check orders, the
requirement codes 96 and 98, and the outputs tested before the context).

Usage: sdk_recognition_check.py <libvisimark_sdk.so> <source dir>
Runs Debian's interpreter for the model generator. Standard library only otherwise; the record layouts are
written here from the interface's description.
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sdk_check  # noqa: E402  (the settings layout)

I32, F32, PTR = ctypes.c_int32, ctypes.c_float, ctypes.c_void_p
P = ctypes.POINTER


class String(ctypes.Structure):
    _fields_ = [("length", I32), ("chars", ctypes.c_char_p)]


class IdList(ctypes.Structure):
    _fields_ = [("length", I32), ("ids", P(I32))]


class ScoreList(ctypes.Structure):
    _fields_ = [("length", I32), ("scores", P(F32)), ("ids", P(I32))]


class ClusterList(ctypes.Structure):
    _fields_ = [("num_clusters", I32), ("clusters", P(IdList))]


class FlatData(ctypes.Structure):
    _fields_ = [("length", I32), ("data", P(ctypes.c_ubyte))]


class FaceList(ctypes.Structure):
    _fields_ = [("length", I32), ("faces", P(PTR)), ("source_name", String)]


class TrackList(ctypes.Structure):
    _fields_ = [("num_tracks", I32), ("tracks", PTR), ("source_name", String), ("start_frame", I32),
                ("num_frames", I32), ("faces_per_frame", P(FaceList))]


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def ref(value):
    return ctypes.byref(value)


def main():
    lib_path, source_dir = sys.argv[1], sys.argv[2]
    lib = ctypes.CDLL(lib_path)
    with tempfile.TemporaryDirectory() as folder:
        description = os.path.join(folder, "people.json")
        with open(description, "w") as f:
            json.dump({"models": [{"name": "face.face.y0-y0-22-b-N", "family": "pattern", "stage_code": 50}]}, f)
        subprocess.run(["/usr/bin/python3", os.path.join(source_dir, "tools/facegen/recognition.py"), "describe",
                        description, folder], check=True, stdout=subprocess.DEVNULL)
        run(lib, folder)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


def run(lib, folder):
    # Settings travel by value, in the layout the set-up checks (sdk_check.py) write.
    class Settings(ctypes.Structure):
        _fields_ = sdk_check.SETTINGS_FIELDS

    lib.vmk_get_default_settings.restype = Settings
    lib.vmk_initialize_context.argtypes = [Settings, P(PTR)]
    check(lib.vmk_initialize_sdk(folder.encode()) == 0, "set-up")

    def context(comparison):
        s = lib.vmk_get_default_settings()
        s.comparison_enabled = comparison
        s.recognizer = 0
        c = PTR()
        check(lib.vmk_initialize_context(s, ref(c)) == 0, f"context with comparison {comparison}")
        return c

    ctx, plain = context(1), context(0)
    for name in ("vmk_get_best_matching_subjects",):
        getattr(lib, name).argtypes = [PTR, PTR, IdList, I32, P(ScoreList)]
    lib.vmk_get_best_matching_subjects_for_clusters.argtypes = [PTR, PTR, ClusterList, I32, P(ScoreList)]
    lib.vmk_get_ranked_subject_list.argtypes = [PTR, PTR, I32, I32, F32, P(ScoreList)]
    lib.vmk_get_ranked_subject_list_from_gallery_group.argtypes = [PTR, PTR, I32, I32, F32, P(ScoreList)]
    for name in ("vmk_unflatten_face", "vmk_unflatten_gallery", "vmk_unflatten_gallery_group",
                 "vmk_unflatten_face_list", "vmk_unflatten_track_list"):
        getattr(lib, name).argtypes = [PTR, FlatData, PTR]
    lib.vmk_unflatten_similarity_matrix.argtypes = [PTR, FlatData, PTR, PTR, PTR]
    lib.vmk_write_flat_data.argtypes = [PTR, ctypes.c_char_p, FlatData]
    lib.vmk_flatten_face_list.argtypes = [PTR, FaceList, PTR]
    lib.vmk_flatten_track_list.argtypes = [PTR, TrackList, PTR]
    lib.vmk_raw_write.argtypes = [PTR, PTR, I32]
    lib.vmk_raw_read.argtypes = [PTR, PTR, I32]
    lib.vmk_close_file_reader.restype = None
    lib.vmk_close_file_writer.restype = None
    for name in ("vmk_free_gallery", "vmk_free_gallery_group", "vmk_free_similarity_matrix",
                 "vmk_release_gallery_reference"):
        getattr(lib, name).restype = None
        getattr(lib, name).argtypes = [PTR]

    g = PTR()
    check(lib.vmk_create_gallery(ctx, ref(g)) == 0 and g.value, "a gallery")
    other = PTR()
    check(lib.vmk_create_gallery(ctx, ref(other)) == 0, "a second gallery")
    m = PTR()
    check(lib.vmk_compare_galleries(ctx, g, other, ref(m)) == 0 and m.value, "a matrix")
    group = PTR()
    check(lib.vmk_create_gallery_group(ctx, ref(group)) == 0 and group.value, "a group")
    null = PTR()
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "file.data").encode()
    one = (ctypes.c_ubyte * 8)(*b"DATAxxxx")
    bad_flat = FlatData(0, ctypes.cast(one, P(ctypes.c_ubyte)))
    some_flat = FlatData(8, ctypes.cast(one, P(ctypes.c_ubyte)))

    # Outputs with a marked empty form: (record, field, empty value).
    num = I32(7)
    ids = IdList(5, None)
    scores = ScoreList(5, None, None)
    clusters = ClusterList(5, None)
    flat = FlatData(5, None)
    face_list = FaceList(5, None, String(3, None))
    track_list = TrackList(5, None, String(0, None), 0, 0, None)
    reference = PTR(1234)
    out_ptr = PTR(4321)

    def out(record, field, value):
        return lambda: getattr(record, field) == value

    def unchanged(variable, value):
        return lambda: variable.value == value

    rows = [
        # Galleries: changing calls test the pointer, then the handle; reading calls the handle, then the
        # destination; every call needs comparison.
        ("create_gallery without context", lambda: lib.vmk_create_gallery(None, ref(out_ptr)), 1, None),
        ("create_gallery null destination", lambda: lib.vmk_create_gallery(ctx, None), 11, None),
        ("add_face comparison off", lambda: lib.vmk_add_face(plain, ref(g), None, 1, 1), 98, None),
        ("add_face null pointer", lambda: lib.vmk_add_face(ctx, None, None, 1, 1), 11, None),
        ("add_face null handle", lambda: lib.vmk_add_face(ctx, ref(null), None, 1, 1), 8, None),
        ("add_face null face", lambda: lib.vmk_add_face(ctx, ref(g), None, 1, 1), 7, None),
        ("remove_face missing", lambda: lib.vmk_remove_face(ctx, ref(g), 5), 104, None),
        ("remove_subject missing", lambda: lib.vmk_remove_subject(ctx, ref(g), 5), 105, None),
        ("merge_subjects missing", lambda: lib.vmk_merge_subjects(ctx, ref(g), 1, 2), 105, None),
        ("change_face_subject_id missing", lambda: lib.vmk_change_face_subject_id(ctx, ref(g), 1, 2), 104, None),
        ("change_subject_id missing", lambda: lib.vmk_change_subject_id(ctx, ref(g), 1, 2), 105, None),
        ("set_subject_diff missing", lambda: lib.vmk_set_subject_diff(ctx, ref(g), 1, 2), 105, None),
        ("clear_subject_diff missing", lambda: lib.vmk_clear_subject_diff(ctx, ref(g), 1, 2), 105, None),
        ("clear_all_subject_diffs null handle", lambda: lib.vmk_clear_all_subject_diffs(ctx, ref(null)), 8, None),
        ("set_subject_string null text", lambda: lib.vmk_set_subject_string(ctx, ref(g), 1, None), 16, None),
        ("set_gallery_string null text", lambda: lib.vmk_set_gallery_string(ctx, ref(g), None), 16, None),
        ("get_num_faces null handle", lambda: lib.vmk_get_num_faces(ctx, None, ref(num)), 8, None),
        ("get_num_faces null destination", lambda: lib.vmk_get_num_faces(ctx, g, None), 11, None),
        ("get_face_id_list comparison off", lambda: lib.vmk_get_face_id_list(plain, g, ref(ids)), 98, None),
        ("get_face_reference destination before gallery",
         lambda: lib.vmk_get_face_reference(ctx, None, 1, None), 11, None),
        ("get_face_reference missing face", lambda: lib.vmk_get_face_reference(ctx, g, 1, ref(reference)), 104,
         unchanged(reference, None)),
        ("get_face_subject_id missing", lambda: lib.vmk_get_face_subject_id(ctx, g, 1, ref(num)), 104, None),
        ("get_subject_id_list null destination", lambda: lib.vmk_get_subject_id_list(ctx, g, None), 11, None),
        ("get_face_id_list_for_subject missing",
         lambda: lib.vmk_get_face_id_list_for_subject(ctx, g, 1, ref(ids)), 105, out(ids, "length", -1)),
        ("get_subject_string missing", lambda: lib.vmk_get_subject_string(ctx, g, 1, ref(String(5, None))), 105,
         None),
        ("get_gallery_string null handle", lambda: lib.vmk_get_gallery_string(ctx, None, None), 8, None),
        ("get_subject_diffs missing", lambda: lib.vmk_get_subject_diffs(ctx, g, 1, ref(ids)), 105, None),
        # Similarity.
        ("compare_galleries the same gallery", lambda: lib.vmk_compare_galleries(ctx, g, g, ref(out_ptr)), 111,
         None),
        ("compare_galleries null target", lambda: lib.vmk_compare_galleries(ctx, g, None, ref(out_ptr)), 8, None),
        ("compare_galleries null destination", lambda: lib.vmk_compare_galleries(ctx, g, other, None), 11, None),
        ("update_similarity_scores null pointer", lambda: lib.vmk_update_similarity_scores(ctx, None), 11, None),
        ("update_similarity_scores null handle", lambda: lib.vmk_update_similarity_scores(ctx, ref(null)), 9,
         None),
        ("get_self_similarity_matrix_reference null gallery",
         lambda: lib.vmk_get_self_similarity_matrix_reference(ctx, None, ref(reference)), 8, None),
        ("get_gallery_references the same destination",
         lambda: lib.vmk_get_gallery_references(ctx, m, ref(reference), ref(reference)), 112, None),
        ("get_gallery_references null matrix",
         lambda: lib.vmk_get_gallery_references(ctx, None, ref(reference), ref(out_ptr)), 9, None),
        ("get_face_similarity_score missing face",
         lambda: lib.vmk_get_face_similarity_score(ctx, m, 1, 2, ref(F32())), 104, None),
        ("get_subject_similarity_score missing subject",
         lambda: lib.vmk_get_subject_similarity_score(ctx, m, 1, 2, ref(F32())), 105, None),
        ("get_ranked_subject_list length 0", lambda: lib.vmk_get_ranked_subject_list(ctx, m, 1, 0, 0.0, ref(scores)),
         84, out(scores, "length", -1)),
        ("get_best_matching_subjects bad id list",
         lambda: lib.vmk_get_best_matching_subjects(ctx, m, IdList(2, None), 1, ref(scores)), 47, None),
        ("get_best_matching_subjects_for_clusters bad list",
         lambda: lib.vmk_get_best_matching_subjects_for_clusters(ctx, m, ClusterList(1, None), 1, ref(scores)), 51,
         None),
        ("get_representative_faces_for_subjects count 0",
         lambda: lib.vmk_get_representative_faces_for_subjects(ctx, g, 0, ref(ids)), 71, out(ids, "length", -1)),
        ("trim_subjects_to_representative_faces count 0",
         lambda: lib.vmk_trim_subjects_to_representative_faces(ctx, ref(g), 0), 71, None),
        ("cluster_gallery null list before the context", lambda: lib.vmk_cluster_gallery(None, ref(g), 5, None), 11,
         None),
        ("cluster_gallery aggressiveness 11", lambda: lib.vmk_cluster_gallery(ctx, ref(g), 11, ref(clusters)), 61,
         out(clusters, "num_clusters", -1)),
        ("cluster_gallery comparison off", lambda: lib.vmk_cluster_gallery(plain, ref(g), 5, ref(clusters)), 98,
         out(clusters, "num_clusters", -1)),
        ("enable_transitive_matching null handle", lambda: lib.vmk_enable_transitive_matching(ctx, ref(null)), 9,
         None),
        ("disable_transitive_matching null pointer", lambda: lib.vmk_disable_transitive_matching(ctx, None), 11,
         None),
        ("is_transitive_matching_enabled null destination",
         lambda: lib.vmk_is_transitive_matching_enabled(ctx, m, None), 11, None),
        # Gallery groups: outputs first, before the context.
        ("create_gallery_group null destination", lambda: lib.vmk_create_gallery_group(ctx, None), 11, None),
        ("move null group pointer", lambda: lib.vmk_move_gallery_to_gallery_group(ctx, None, ref(g), 1), 11, None),
        ("move null group handle", lambda: lib.vmk_move_gallery_to_gallery_group(ctx, ref(null), ref(g), 1), 10,
         None),
        ("move null gallery pointer", lambda: lib.vmk_move_gallery_to_gallery_group(ctx, ref(group), None, 1), 12,
         None),
        ("move null gallery handle", lambda: lib.vmk_move_gallery_to_gallery_group(ctx, ref(group), ref(null), 1),
         8, None),
        ("remove missing gallery", lambda: lib.vmk_remove_gallery_from_gallery_group(ctx, ref(group), 1), 106, None),
        ("set_subject_diff_in_gallery_group comparison off",
         lambda: lib.vmk_set_subject_diff_in_gallery_group(plain, ref(group), 1, 2), 98, None),
        ("clear_subject_diff_in_gallery_group null handle",
         lambda: lib.vmk_clear_subject_diff_in_gallery_group(ctx, ref(null), 1, 2), 10, None),
        ("clear_all_subject_diffs_in_gallery_group null pointer",
         lambda: lib.vmk_clear_all_subject_diffs_in_gallery_group(ctx, None), 11, None),
        ("set_num_representative_faces 0", lambda: lib.vmk_set_num_representative_faces(ctx, ref(group), 0), 62,
         None),
        ("set_straggler_cutoff -1", lambda: lib.vmk_set_straggler_cutoff(ctx, ref(group), -1), 63, None),
        ("set_level_1_clustering_aggressiveness 11",
         lambda: lib.vmk_set_level_1_clustering_aggressiveness(ctx, ref(group), 11), 61, None),
        ("cluster_gallery_group null list, null context",
         lambda: lib.vmk_cluster_gallery_group(None, ref(group), 5, None), 11, None),
        ("cluster_gallery_group aggressiveness -1",
         lambda: lib.vmk_cluster_gallery_group(ctx, ref(group), -1, ref(clusters)), 61,
         out(clusters, "num_clusters", -1)),
        ("get_num_galleries null destination, null context",
         lambda: lib.vmk_get_num_galleries_in_gallery_group(None, group, None), 11, None),
        ("get_num_galleries null handle", lambda: lib.vmk_get_num_galleries_in_gallery_group(ctx, None, ref(num)),
         10, out(num, "value", -1)),
        ("get_gallery_id_list null context", lambda: lib.vmk_get_gallery_id_list_from_gallery_group(None, group,
                                                                                                       ref(ids)),
         1, out(ids, "length", -1)),
        ("get_gallery_reference missing id",
         lambda: lib.vmk_get_gallery_reference_from_gallery_group(ctx, group, 1, ref(reference)), 106,
         unchanged(reference, None)),
        ("get_subject_diffs null destination", lambda: lib.vmk_get_subject_diffs_from_gallery_group(None, group, 1,
                                                                                                   None), 11, None),
        ("get_subject_diff_pairs second destination null",
         lambda: lib.vmk_get_subject_diff_pairs_from_gallery_group(None, group, ref(ids), None), 11, None),
        ("get_num_representative_faces comparison off",
         lambda: lib.vmk_get_num_representative_faces(plain, group, ref(num)), 98, out(num, "value", -1)),
        ("get_straggler_cutoff null handle", lambda: lib.vmk_get_straggler_cutoff(ctx, None, ref(num)), 10,
         out(num, "value", -1)),
        ("ranked list from group length 0",
         lambda: lib.vmk_get_ranked_subject_list_from_gallery_group(ctx, group, 1, 0, 0.0, ref(scores)), 84,
         out(scores, "length", -1)),
        ("ranked list from group missing subject",
         lambda: lib.vmk_get_ranked_subject_list_from_gallery_group(ctx, group, 1, 5, 0.0, ref(scores)), 105,
         out(scores, "length", -1)),
        # Flat data and files.
        ("create_flat_data -1", lambda: lib.vmk_create_flat_data(-1, ref(flat)), 121, out(flat, "length", -1)),
        ("create_flat_data null destination", lambda: lib.vmk_create_flat_data(4, None), 11, None),
        ("flatten_face null face", lambda: lib.vmk_flatten_face(ctx, None, ref(flat)), 7, None),
        ("unflatten_face length 0", lambda: lib.vmk_unflatten_face(ctx, bad_flat, ref(out_ptr)), 81, None),
        ("unflatten_face running past its end", lambda: lib.vmk_unflatten_face(ctx, some_flat, ref(out_ptr)), 86,
         None),
        ("flatten_face_list null destination, null context",
         lambda: lib.vmk_flatten_face_list(None, FaceList(0, None, String(0, None)), None), 11, None),
        ("flatten_face_list bad list", lambda: lib.vmk_flatten_face_list(ctx, FaceList(2, None, String(0, None)),
                                                                         ref(flat)), 75, out(flat, "length", 0)),
        ("unflatten_face_list null context", lambda: lib.vmk_unflatten_face_list(None, some_flat, ref(face_list)),
         1, out(face_list, "length", 0)),
        ("flatten_track_list without tracking",
         lambda: lib.vmk_flatten_track_list(ctx, TrackList(0, None, String(0, None), 0, 0, None), ref(flat)), 96,
         out(flat, "length", 0)),
        ("flatten_track_list null destination, null context",
         lambda: lib.vmk_flatten_track_list(None, TrackList(0, None, String(0, None), 0, 0, None), None), 11, None),
        ("unflatten_track_list without tracking",
         lambda: lib.vmk_unflatten_track_list(ctx, some_flat, ref(track_list)), 96,
         out(track_list, "num_tracks", -1)),
        ("flatten_gallery null destination", lambda: lib.vmk_flatten_gallery(ctx, g, None), 11, None),
        ("unflatten_gallery comparison off", lambda: lib.vmk_unflatten_gallery(plain, some_flat, ref(out_ptr)), 98,
         None),
        ("flatten_similarity_matrix null matrix", lambda: lib.vmk_flatten_similarity_matrix(ctx, None, ref(flat)), 9,
         None),
        ("unflatten_similarity_matrix one destination null",
         lambda: lib.vmk_unflatten_similarity_matrix(ctx, some_flat, ref(out_ptr), None, ref(out_ptr)), 11, None),
        ("flatten_gallery_group null handle", lambda: lib.vmk_flatten_gallery_group(ctx, None, ref(flat)), 10, None),
        ("unflatten_gallery_group null destination",
         lambda: lib.vmk_unflatten_gallery_group(ctx, some_flat, None), 11, None),
        ("write_flat_data null name", lambda: lib.vmk_write_flat_data(ctx, None, some_flat), 13, None),
        ("read_flat_data null destination", lambda: lib.vmk_read_flat_data(ctx, path, None), 11, None),
        ("read_flat_data missing file", lambda: lib.vmk_read_flat_data(ctx, path, ref(flat)), 91,
         out(flat, "length", 0)),
        ("write_gallery null gallery", lambda: lib.vmk_write_gallery(ctx, path, None), 8, None),
        ("read_gallery null destination", lambda: lib.vmk_read_gallery(ctx, path, None), 11, None),
        ("write_similarity_matrix null matrix", lambda: lib.vmk_write_similarity_matrix(ctx, path, None), 9, None),
        ("read_similarity_matrix missing file",
         lambda: lib.vmk_read_similarity_matrix(ctx, path, ref(out_ptr), ref(out_ptr), ref(out_ptr)), 91, None),
        ("write_gallery_group null name", lambda: lib.vmk_write_gallery_group(ctx, None, group), 13, None),
        ("read_gallery_group comparison off", lambda: lib.vmk_read_gallery_group(plain, path, ref(out_ptr)), 98,
         None),
        ("open_file_reader null name", lambda: lib.vmk_open_file_reader(None, ref(out_ptr)), 13, None),
        ("open_file_writer null destination", lambda: lib.vmk_open_file_writer(path, None), 11, None),
        ("raw_read null reader and buffer", lambda: lib.vmk_raw_read(None, None, 4), 11, None),
        ("raw_write null writer", lambda: lib.vmk_raw_write(None, one, 4), 11, None),
        ("read_gallery_group_from_reader comparison off",
         lambda: lib.vmk_read_gallery_group_from_reader(plain, None, ref(out_ptr)), 98, None),
        ("write_gallery_group_to_writer null writer",
         lambda: lib.vmk_write_gallery_group_to_writer(ctx, None, None), 11, None),
    ]
    for what, call, expected, after in rows:
        reference.value = 1234 if after is None else reference.value
        got = call()
        check(got == expected, f"{what}: expected {expected}, got {got}")
        if after is not None:
            check(after(), f"{what}: the output is not in its empty form")
        reference.value = 1234

    lib.vmk_close_file_reader(None)
    lib.vmk_close_file_writer(None)
    lib.vmk_free_similarity_matrix(m)
    lib.vmk_free_gallery(g)
    lib.vmk_free_gallery(other)
    lib.vmk_free_gallery_group(group)
    check(lib.vmk_finalize_sdk() == 0, "tear-down")


if __name__ == "__main__":
    sys.exit(main())
