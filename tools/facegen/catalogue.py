"""The detection models the face library knows, typed from the catalogue tables.

This table is written apart from the library's own catalogue so that a test can compare the two; it
holds what the generator needs to lay out a model folder: object name, family, window and, per stage,
the stage number, sampling, normalised flag and normalisation kind.
"""

from dataclasses import dataclass, field

# Sampling kinds of the wavelet transform.
SAMPLING_NONE = 0
SAMPLING_CRITICAL = 1
SAMPLING_L2_OVERCOMPLETE = 2
SAMPLING_FULL_OVERCOMPLETE = 3

SAMPLING_NAMES = {
    SAMPLING_NONE: "none",
    SAMPLING_CRITICAL: "critical_sampling",
    SAMPLING_L2_OVERCOMPLETE: "l2_overcomplete",
    SAMPLING_FULL_OVERCOMPLETE: "full_overcomplete",
}

FACE_FAMILY = "yaw_roll_face_detectors.2"
HEAD_FAMILY = "yaw_roll_face_detectors.3"
LANDMARK_FAMILY = "multi_pose_face_landmark_detectors.3"

POSE_OBJECT_NAMES = ("pose-y-r.4", "pose-y-r.5")


@dataclass(frozen=True)
class Stage:
    number: int
    sampling: int
    normalized: bool
    normalization: int


@dataclass(frozen=True)
class Entry:
    name: str
    version: str
    family: str
    window_width: int
    window_height: int
    stages: tuple = field(default_factory=tuple)

    @property
    def object_name(self):
        return self.name + "." + self.version

    @property
    def stage1_grid(self):
        """Columns and rows of the first stage's table grid: one cell per level-2 sample of the window."""
        return self.window_width // 4, self.window_height // 4


def _face_stages(normalization):
    # Stages 1 and 2 read the critically sampled normalised transform, 3 to 5 the l2-overcomplete one.
    return tuple(
        Stage(n, SAMPLING_CRITICAL, True, normalization) if n <= 2 else Stage(n, SAMPLING_L2_OVERCOMPLETE, False, 0)
        for n in range(1, 6))


_LANDMARK_STAGES = (
    Stage(1, SAMPLING_CRITICAL, True, 2),
    Stage(2, SAMPLING_L2_OVERCOMPLETE, False, 0),
    Stage(3, SAMPLING_FULL_OVERCOMPLETE, False, 0),
    Stage(4, SAMPLING_FULL_OVERCOMPLETE, False, 0),
)

# Face detectors: name, version, window width, window height.
_FACE_ROWS = (
    ("face-y0-yi60-p0-pi45-r0-ri30", "3", 24, 32),
    ("face-y0-yi60-p0-pi45-rn30-ri30", "4", 32, 32),
    ("face-y0-yi60-p0-pi45-rp30-ri30", "4", 32, 32),
    ("face-yn45-yi45-p0-pi45-r0-ri30", "3", 32, 40),
    ("face-yn45-yi45-p0-pi45-rn30-ri30", "4", 32, 40),
    ("face-yn45-yi45-p0-pi45-rp30-ri30", "4", 32, 40),
    ("face-yn90-yi45-p0-pi45-r0-ri30", "6", 32, 40),
    ("face-yn90-yi45-p0-pi45-rn30-ri30", "4", 32, 40),
    ("face-yn90-yi45-p0-pi45-rp30-ri30", "4", 32, 40),
    ("face-yp45-yi45-p0-pi45-r0-ri30", "4", 32, 40),
    ("face-yp45-yi45-p0-pi45-rn30-ri30", "3", 32, 40),
    ("face-yp45-yi45-p0-pi45-rp30-ri30", "3", 32, 40),
    ("face-yp90-yi45-p0-pi45-r0-ri30", "7", 32, 40),
    ("face-yp90-yi45-p0-pi45-rn30-ri30", "5", 32, 40),
    ("face-yp90-yi45-p0-pi45-rp30-ri30", "5", 32, 40),
)

_HEAD_ROWS = (
    ("head-y0-yi45-p0-pi45-r0-ri30", "4a", 32, 40),
    ("head-y0-yi45-p0-pi45-rn30-ri30", "5", 32, 32),
    ("head-y0-yi45-p0-pi45-rp30-ri30", "5", 32, 32),
    ("head-yn45-yi45-p0-pi45-r0-ri30", "5", 32, 40),
    ("head-yn45-yi45-p0-pi45-rn30-ri30", "5", 32, 40),
    ("head-yn45-yi45-p0-pi45-rp30-ri30", "5", 32, 40),
    ("head-yn90-yi45-p0-pi45-r0-ri30", "5", 32, 40),
    ("head-yn90-yi45-p0-pi45-rn30-ri30", "5", 32, 40),
    ("head-yn90-yi45-p0-pi45-rp30-ri30", "5", 32, 40),
    ("head-yp45-yi45-p0-pi45-r0-ri30", "5", 32, 40),
    ("head-yp45-yi45-p0-pi45-rn30-ri30", "5", 32, 40),
    ("head-yp45-yi45-p0-pi45-rp30-ri30", "5", 32, 40),
    ("head-yp90-yi45-p0-pi45-r0-ri30", "5", 32, 40),
    ("head-yp90-yi45-p0-pi45-rn30-ri30", "5", 32, 40),
    ("head-yp90-yi45-p0-pi45-rp30-ri30", "5", 32, 40),
)

# Landmark parts with their yaw tokens, in catalogue order; each yaw in the rolls r0, rn7, rp7.
_LANDMARK_PARTS = (
    ("eye_nose", ("yn90", "yp90")),
    ("left_eye", ("y0", "yn45", "yn90", "yp45")),
    ("left_lower_cheek", ("yn90",)),
    ("left_upper_cheek", ("yn90",)),
    ("nose_base", ("y0", "yn45", "yp45")),
    ("nose_bridge", ("yn90", "yp90")),
    ("right_eye", ("y0", "yn45", "yp45", "yp90")),
    ("right_lower_cheek", ("yp90",)),
    ("right_upper_cheek", ("yp90",)),
)


def _build():
    entries = []
    for name, version, w, h in _FACE_ROWS:
        entries.append(Entry(name, version, FACE_FAMILY, w, h, _face_stages(1)))
    for name, version, w, h in _HEAD_ROWS:
        entries.append(Entry(name, version, HEAD_FAMILY, w, h, _face_stages(2)))
    for part, yaws in _LANDMARK_PARTS:
        for yaw in yaws:
            for roll in ("r0", "rn7", "rp7"):
                name = "%s-%s-yi45-p0-pi45-%s-ri20" % (part, yaw, roll)
                entries.append(Entry(name, "2d_n2", LANDMARK_FAMILY, 24, 24, _LANDMARK_STAGES))
    return tuple(entries)


ENTRIES = _build()
BY_OBJECT_NAME = {e.object_name: e for e in ENTRIES}

# Model groups of the model manager, in the order the manager loads them.
_YAW_ORDER = ("yp90", "yp45", "y0", "yn45", "yn90")
_ROLL_ORDER = ("rp30", "r0", "rn30")


def face_group():
    out = []
    for yaw in _YAW_ORDER:
        yi = "yi60" if yaw == "y0" else "yi45"
        for roll in _ROLL_ORDER:
            prefix = "face-%s-%s-p0-pi45-%s-ri30" % (yaw, yi, roll)
            out.append(next(e.object_name for e in ENTRIES if e.name == prefix))
    return out


def head_group():
    out = []
    for yaw in _YAW_ORDER:
        for roll in _ROLL_ORDER:
            version = "4a" if (yaw, roll) == ("y0", "r0") else "5"
            out.append("head-%s-yi45-p0-pi45-%s-ri30.%s" % (yaw, roll, version))
    return out


_LANDMARK_SECTORS = (
    ("yn90", ("left_eye", "left_upper_cheek", "left_lower_cheek", "nose_bridge", "eye_nose")),
    ("yn45", ("left_eye", "right_eye", "nose_base")),
    ("y0", ("left_eye", "right_eye", "nose_base")),
    ("yp45", ("left_eye", "right_eye", "nose_base")),
    ("yp90", ("right_eye", "right_upper_cheek", "right_lower_cheek", "nose_bridge", "eye_nose")),
)


def landmark_group():
    return ["%s-%s-yi45-p0-pi45-%s-ri20.2d_n2" % (part, yaw, roll)
            for yaw, parts in _LANDMARK_SECTORS for part in parts for roll in ("rn7", "r0", "rp7")]


def model_dir(out, entry):
    """The folder of one model below a models folder: detection/{family}/{name}.{version}."""
    import os
    return os.path.join(out, "detection", entry.family, entry.object_name)
