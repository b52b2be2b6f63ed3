"""Detection model folders: one folder per catalogue entry, in the layouts asked for, and a manifest
that states what each model holds and how the search must score it."""

import json
import os
import re

import catalogue
import plans
import reftransform
import scenes
import writers

LAYOUTS = ("full", "legacy", "both")
MANIFEST = "manifest.json"

_FIRE = re.compile(r"^([^=]+)=([A-Za-z0-9_]+)@(-?\d+),(-?\d+)$")


class UsageError(ValueError):
    pass


def parse_fire(text):
    """"OBJNAME=SCENE@X,Y" -> (object name, scene, x, y)."""
    m = _FIRE.match(text)
    if not m:
        raise UsageError("--fire wants OBJNAME=SCENE@X,Y, not %r" % text)
    name, scene, x, y = m.group(1), m.group(2), int(m.group(3)), int(m.group(4))
    if name not in catalogue.BY_OBJECT_NAME:
        raise UsageError("no detection model named %r" % name)
    if scene not in scenes.names():
        raise UsageError("no scene named %r" % scene)
    return name, scene, x, y


def model_seed(seed, index):
    return seed * 1000 + index


def build(entry, behaviour, seed=0, fire=None):
    """(model, manifest details) of one entry."""
    if behaviour == "never":
        return plans.never(entry)
    if behaviour == "always":
        return plans.always(entry)
    if behaviour == "probe":
        return plans.probe(entry, seed)
    if behaviour == "bench":
        return plans.bench(entry, seed)
    if behaviour == "pattern":
        scene, x, y = fire
        image, _ = scenes.render(scene)
        model, info = plans.pattern(entry, image, x, y)
        info["scene"] = scene
        info["scene_file"] = os.path.join("scenes", scene + ".pgm")
        return model, info
    raise UsageError("unknown behaviour %r" % behaviour)


def write_model(folder, model, layout):
    """Writes the files of one model folder; returns their names."""
    os.makedirs(folder, exist_ok=True)
    written = []
    if layout in ("full", "both"):
        data, _ = writers.write_full_model(model)
        _write(os.path.join(folder, writers.FULL_MODEL_FILE), data)
        written.append(writers.FULL_MODEL_FILE)
    if layout in ("legacy", "both"):
        (features, _), (tables, _) = writers.write_legacy_pair(model)
        _write(os.path.join(folder, writers.FEATURES_FILE), features)
        _write(os.path.join(folder, writers.LOG_LIKELIHOOD_FILE), tables)
        written += [writers.FEATURES_FILE, writers.LOG_LIKELIHOOD_FILE]
    return written


def _write(path, data):
    # Written beside and renamed into place, so that a reader never sees half a file.
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def write_manifest(out, manifest):
    _write(os.path.join(out, MANIFEST), (json.dumps(manifest, indent=1, sort_keys=True) + "\n").encode())


def generate(out, default="never", fires=(), always=(), layout="full", only=None, seed=0,
             legacy_behaviour=None, preset=None, trained=None):
    """Writes the model folders below out and out/manifest.json; returns the manifest.

    fires: (object name, scene, x, y) tuples; always: object names; only: object names or None for all;
    legacy_behaviour: with layout "both", the older pair holds this behaviour instead (the current file
    must win); trained: {object name: (model, details)} of models trained elsewhere (behaviour "toy")."""
    if layout not in LAYOUTS:
        raise UsageError("layout must be one of %s" % ", ".join(LAYOUTS))
    fire_by_name = {f[0]: f[1:] for f in fires}
    for name in list(always) + list(only or ()):
        if name not in catalogue.BY_OBJECT_NAME:
            raise UsageError("no detection model named %r" % name)
    # Pattern models can fail (a window outside the scene, too few cared-for cells): build them before
    # anything is written, so that a refused command leaves no folder behind.
    prebuilt = {name: ("toy",) + built for name, built in (trained or {}).items()}
    for index, entry in enumerate(catalogue.ENTRIES):
        if entry.object_name in fire_by_name and (only is None or entry.object_name in only):
            prebuilt[entry.object_name] = ("pattern",) + build(entry, "pattern", model_seed(seed, index),
                                                               fire_by_name[entry.object_name])
    models = {}
    used_scenes = set()
    for index, entry in enumerate(catalogue.ENTRIES):
        name = entry.object_name
        if only is not None and name not in only:
            continue
        behaviour = "pattern" if name in fire_by_name else "always" if name in always else default
        if name in prebuilt:
            behaviour, model, info = prebuilt[name]
        else:
            model, info = build(entry, behaviour, model_seed(seed, index))
        folder = catalogue.model_dir(out, entry)
        files = []
        if legacy_behaviour is not None and layout == "both":
            files += write_model(folder, model, "full")
            other, _ = build(entry, legacy_behaviour, model_seed(seed, index))
            files += write_model(folder, other, "legacy")
        else:
            files += write_model(folder, model, layout)
        if behaviour == "pattern":
            used_scenes.add(fire_by_name[name][0])
        record = {
            "behaviour": behaviour,
            "layout": layout,
            "files": files,
            "folder": os.path.relpath(folder, out),
            "family": entry.family,
            "window": [entry.window_width, entry.window_height],
            "stage_count": len(entry.stages),
            "stage1_grid": list(entry.stage1_grid),
            "stage_samplings": [[s.number, s.sampling, s.normalized, s.normalization] for s in entry.stages],
            "stages": plans.describe(model),
            "seed": model_seed(seed, index),
        }
        if legacy_behaviour is not None and layout == "both":
            record["legacy_behaviour"] = legacy_behaviour
        record.update(info)
        models[name] = record
    if used_scenes:
        scenes.write_all(os.path.join(out, "scenes"))
    manifest = {
        "preset": preset,
        "seed": seed,
        "default": default,
        "normalization_factor": reftransform.NORMALIZATION_FACTOR,
        "order": [e.object_name for e in catalogue.ENTRIES if e.object_name in models],
        "pose_models": list(catalogue.POSE_OBJECT_NAMES),
        "groups": {"2": catalogue.face_group(), "3": catalogue.head_group(), "4": catalogue.landmark_group()},
        "models": models,
    }
    write_manifest(out, manifest)
    return manifest


# Firing windows of the pattern preset on the square scene: top-left level-0 pixel of each window. The
# eyes are the subject's: the left eye's window holds the dot on the image's right.
PATTERN_FIRES = (
    ("head-y0-yi45-p0-pi45-r0-ri30.4a", "square", 48, 40),
    ("face-y0-yi60-p0-pi45-r0-ri30.3", "square", 52, 44),
    ("left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2", "square", 60, 44),
    ("right_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2", "square", 44, 44),
    ("nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2", "square", 52, 56),
)

# Preset "profile": the pattern preset's windows, and a face model of the side view (yaw code yp90) that
# fires at one window of the "profile" scene, whose square shows one eye and the nose base.
PROFILE_FIRES = PATTERN_FIRES + (("face-yp90-yi45-p0-pi45-r0-ri30.7", "profile", 48, 40),)

PRESETS = {
    "never": dict(default="never"),
    "always": dict(default="always"),
    "pattern": dict(default="never", fires=PATTERN_FIRES),
    "profile": dict(default="never", fires=PROFILE_FIRES),
    "probe": dict(default="probe"),
    "bench": dict(default="bench"),
    "legacy": dict(default="always", layout="legacy"),
    "mixed": dict(default="always", layout="both", legacy_behaviour="never"),
}


def generate_toy(out):
    """The toy frontal models (toy.py), every other model never."""
    import toy

    return generate(out, default="never", preset="toy", trained=toy.models())


def generate_preset(name, out, seed=0):
    if name not in PRESETS:
        raise UsageError("no preset named %r" % name)
    return generate(out, seed=seed, preset=name, **PRESETS[name])
