#!/usr/bin/env python3
"""A video through a tracking context of the face library, by ctypes: sprites of the generator's square
scene on mid grey, moving 4 pixels a frame and hidden for two frames, are queued with
vmk_add_image_to_detection_queue; after vmk_finalize_tracks, vmk_get_completed_tracks gives one track over
every frame, the per-frame lists point at that track's faces, and vmk_flatten_track_list with
vmk_unflatten_track_list gives the same tracks back, and vmk_get_dispersed_faces_from_track returns faces of
the completed track sorted by frame.

The dispersed faces are those that can give templates, so the context also finds landmarks, with the
landmark models of the generator's "always" preset (every landmark anywhere) beside the pattern preset's
face and head models, and extracts with recognition models of the generator's constant family.

Usage: sdk_tracking_check.py <libvisimark_sdk.so> <generator model folders>
Standard library only; record layouts come from sdk_check.py.
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdk_check import RECOGNITION_MODELS, I32, PTR, FaceAttributes, FaceList, RawImage, String, Track, TrackList  # noqa: E402
from sdk_faces_check import FlatData, load  # noqa: E402

P = ctypes.POINTER
REF = ctypes.byref
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def read_pgm(path):
    data = open(path, "rb").read()
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    return width, height, fields[4][:width * height]


def frame_image(lib, sprite, left):
    """320 x 240 mid grey with the sprite's left edge at left (top 56); none when left is negative."""
    width, height, pixels = sprite
    raw = RawImage()
    check(lib.vmk_raw_image_create(REF(raw), 320, 240, 0) == 0, "raw image")
    for y in range(240):
        row = bytearray([128] * 320)
        if left >= 0 and 56 <= y < 56 + height:
            part = pixels[(y - 56) * width:(y - 55) * width][:320 - left]
            row[left:left + len(part)] = part
        ctypes.memmove(raw.data + y * raw.bytes_per_line, bytes(row), 320)
    image = PTR()
    check(lib.vmk_create_image(raw, REF(image)) == 0, "image")
    lib.vmk_raw_image_free(raw)
    return image


def spans(tracks):
    out = []
    for t in range(tracks.num_tracks):
        track = ctypes.cast(tracks.tracks, P(Track))[t]
        out.append((track.summary.track_id, track.summary.start_frame_number, track.summary.stop_frame_number,
                    track.tracked_faces.length))
    return out


def face_frames(lib, faces):
    frames = []
    for k in range(faces.length):
        attributes = FaceAttributes()
        check(lib.vmk_get_face_attributes(ctypes.cast(faces.faces, P(PTR))[k], REF(attributes)) == 0, "attributes")
        frames.append((attributes.frame_number, attributes.track_id))
    return frames


def model_folder(folder, models):
    """The pattern preset's face and head models, the landmark models of "always" (which find every landmark
    anywhere) and constant-family recognition models, in folder."""
    models = os.path.abspath(models)
    detection = os.path.join(folder, "detection")
    os.mkdir(detection)
    for family in ("yaw_roll_face_detectors.2", "yaw_roll_face_detectors.3"):
        os.symlink(os.path.join(models, "pattern", "detection", family), os.path.join(detection, family))
    landmarks = "multi_pose_face_landmark_detectors.3"
    os.symlink(os.path.join(models, "always", "detection", landmarks), os.path.join(detection, landmarks))
    description = os.path.join(folder, "recognition.json")
    with open(description, "w") as f:
        json.dump({"models": [{"name": name, "family": "constant"} for name in RECOGNITION_MODELS]}, f)
    generator = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "facegen", "recognition.py")
    subprocess.run(["/usr/bin/python3", generator, "describe", description, folder], check=True,
                   stdout=subprocess.DEVNULL)


def check_dispersed(lib, context, track, frames):
    """Dispersed faces of the track: faces of that track, in frame order, as many as asked for while the
    track has that many faces that can give templates, and all of those when asked for more."""
    faces = ctypes.cast(track.tracked_faces.faces, P(PTR))
    extractable = []
    for k in range(track.tracked_faces.length):
        result = I32(-1)
        check(lib.vmk_is_template_extractable(context, faces[k], REF(result)) == 0, f"extractable {k}")
        if result.value == 1:
            extractable.append(frames[k])
    check(len(extractable) >= 3, f"expected at least 3 faces of the track that give templates, got {extractable}")
    for maximum in (1, 3, 20):
        chosen = FaceList()
        code = lib.vmk_get_dispersed_faces_from_track(context, track, maximum, REF(chosen))
        check(code == 0, f"dispersed faces at most {maximum}: code {code}")
        if code != 0:
            continue
        got = face_frames(lib, chosen)
        expected_count = min(maximum, len(extractable))
        check(len(got) == expected_count, f"dispersed at most {maximum}: expected {expected_count} faces, got {got}")
        check(got == sorted(got), f"dispersed at most {maximum}: not sorted by frame: {got}")
        check(len(set(got)) == len(got), f"dispersed at most {maximum}: a face twice: {got}")
        check(all(g in extractable for g in got),
              f"dispersed at most {maximum}: {got} are not all faces of the track that give templates {extractable}")
        if maximum == 20:
            check(got == extractable, f"dispersed at most 20: expected every such face {extractable}, got {got}")
        lib.vmk_free_face_list(chosen)


def main():
    with tempfile.TemporaryDirectory() as folder:
        model_folder(folder, sys.argv[2])
        return run(folder)


def run(folder):
    path, models = sys.argv[1], sys.argv[2]
    lib = load(path)
    lib.vmk_flatten_track_list.argtypes = [PTR, TrackList, P(FlatData)]
    lib.vmk_flatten_track_list.restype = I32
    lib.vmk_unflatten_track_list.argtypes = [PTR, FlatData, P(TrackList)]
    lib.vmk_unflatten_track_list.restype = I32
    check(lib.vmk_initialize_sdk(folder.encode()) == 0, "set-up")
    sprite = read_pgm(os.path.join(models, "scenes", "square.pgm"))
    settings = lib.vmk_get_default_settings()
    settings.detection_enabled = 1
    settings.tracking_enabled = 1
    settings.use_shot_boundary_detection = 0
    settings.landmarks_enabled = 1
    settings.extraction_enabled = 1
    context = PTR()
    check(lib.vmk_initialize_context(settings, REF(context)) == 0, "tracking context")

    positions = [16 + 4 * k for k in range(16)]
    positions[8] = positions[9] = -1
    for left in positions:
        image = frame_image(lib, sprite, left)
        check(lib.vmk_add_image_to_detection_queue(context, image) == 0, f"queue frame at {left}")
    check(lib.vmk_finalize_tracks(context) == 0, "finalize")
    tracks = TrackList()
    check(lib.vmk_get_completed_tracks(context, REF(tracks)) == 0, "completed tracks")
    got = spans(tracks)
    check(got == [(0, 0, 15, 16)], f"tracks: expected [(0, 0, 15, 16)], got {got}")
    if got:
        track = ctypes.cast(tracks.tracks, P(Track))[0]
        frames = face_frames(lib, track.tracked_faces)
        check(frames == [(k, 0) for k in range(16)], f"track faces (frame, track id): {frames}")
        # Each frame's list holds the track's face of that frame, the very same face.
        for k in range(tracks.num_frames):
            per_frame = ctypes.cast(tracks.faces_per_frame, P(FaceList))[k]
            frame = tracks.start_frame + k
            check(per_frame.length == 1, f"frame {frame}: {per_frame.length} faces")
            if per_frame.length == 1 and 0 <= frame < 16:
                same = ctypes.cast(per_frame.faces, P(PTR))[0] == ctypes.cast(track.tracked_faces.faces, P(PTR))[frame]
                check(same, f"frame {frame}: the per-frame face is not the track's")
        check_dispersed(lib, context, track, frames)
        flat = FlatData()
        check(lib.vmk_flatten_track_list(context, tracks, REF(flat)) == 0, "flatten")
        back = TrackList()
        check(lib.vmk_unflatten_track_list(context, flat, REF(back)) == 0, "unflatten")
        check(spans(back) == got, f"round trip: expected {got}, got {spans(back)}")
        if back.num_tracks == 1:
            back_track = ctypes.cast(back.tracks, P(Track))[0]
            check(face_frames(lib, back_track.tracked_faces) == frames, "round trip: faces")
        lib.vmk_free_flat_data(flat)
        lib.vmk_free_track_list(back)
    lib.vmk_free_track_list(tracks)
    check(lib.vmk_finalize_context(context) == 0, "finalize context")
    lib.vmk_finalize_sdk()
    if failures:
        print("\n".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
