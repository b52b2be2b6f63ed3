#!/usr/bin/python3
"""facegen: model folders, scenes and corrupt copies for the face library's tests.

  facegen detection --out DIR [--default never|always|probe|bench] [--fire OBJNAME=SCENE@X,Y ...]
                    [--always OBJNAME ...] [--layout full|legacy|both] [--only OBJNAME ...] [--seed N]
  facegen preset NAME --out DIR [--seed N]      NAME: never, always, pattern, probe, bench, legacy, mixed
  facegen scenes --out DIR
  facegen corrupt --out DIR
  facegen toy --out DIR                         two frontal models trained on python3-skimage's face set
  facegen dump PATH                             a model folder or one model file, as JSON
  facegen recognition DESCRIPTION.json --out DIR   recognition model folders (recognition.py)
  facegen recognition-damaged --out DIR         one models folder per damaged recognition copy
  facegen engine --out DIR [--identities K]     the engine preset: a complete models folder whose models
                                                find the photo command's faces under the engine's settings
  facegen photo --out FILE --size WxH --face ID@X,Y,SCALE [...] [--format jpeg|png] [--orientation N]
                [--seed N]                      a photo with face drawings and its sidecar FILE.json

Output goes only below --out; the same command and seed give byte-identical files.
"""

import argparse
import dataclasses
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corrupt  # noqa: E402
import detection  # noqa: E402
import engine  # noqa: E402
import photo  # noqa: E402
import plans  # noqa: E402
import reader  # noqa: E402
import recognition  # noqa: E402
import scenes  # noqa: E402
import toy  # noqa: E402
import writers  # noqa: E402


def _dump(path):
    name = os.path.basename(path)
    if os.path.isdir(path):
        model, layout = reader.read_model_folder(path)
    elif name == writers.FULL_MODEL_FILE:
        model, layout = reader.read_full_model(path), "full"
    elif name == writers.FEATURES_FILE:
        model, layout = reader.read_legacy_model(path, os.path.join(os.path.dirname(path),
                                                                     writers.LOG_LIKELIHOOD_FILE)), "legacy"
    elif name == writers.LOG_LIKELIHOOD_FILE:
        return {"layout": "legacy", "tables": [[dataclasses.asdict(t) for t in s]
                                               for s in reader.read_log_likelihood_file(path)]}
    else:
        raise detection.UsageError("%s is neither a model folder nor a model file" % path)
    return {"layout": layout, "features": [[dataclasses.asdict(f) for f in s] for s in model.features],
            "tables": [[dataclasses.asdict(t) for t in s] for s in model.tables],
            "problems": reader.problems(model)}


def main(argv=None):
    p = argparse.ArgumentParser(prog="facegen", description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)

    d = sub.add_parser("detection", help="write the detection model folders")
    d.add_argument("--out", required=True)
    d.add_argument("--default", default="never", choices=("never", "always", "probe", "bench"))
    d.add_argument("--fire", action="append", default=[], metavar="OBJNAME=SCENE@X,Y")
    d.add_argument("--always", action="append", default=[], metavar="OBJNAME")
    d.add_argument("--layout", default="full", choices=detection.LAYOUTS)
    d.add_argument("--only", action="append", default=None, metavar="OBJNAME")
    d.add_argument("--seed", type=int, default=0)

    pr = sub.add_parser("preset", help="write one preset's model folders")
    pr.add_argument("name", choices=sorted(detection.PRESETS))
    pr.add_argument("--out", required=True)
    pr.add_argument("--seed", type=int, default=0)

    s = sub.add_parser("scenes", help="write the scene images")
    s.add_argument("--out", required=True)

    c = sub.add_parser("corrupt", help="write one models folder per corrupt case")
    c.add_argument("--out", required=True)

    t = sub.add_parser("toy", help="write the toy frontal models (every other model never)")
    t.add_argument("--out", required=True)

    du = sub.add_parser("dump", help="print a model as JSON")
    du.add_argument("path")

    r = sub.add_parser("recognition", help="write recognition model folders from a JSON description")
    r.add_argument("description")
    r.add_argument("--out", required=True)

    rd = sub.add_parser("recognition-damaged", help="write the damaged recognition copies")
    rd.add_argument("--out", required=True)

    e = sub.add_parser("engine", help="write the engine preset (detection and recognition models)")
    e.add_argument("--out", required=True)
    e.add_argument("--identities", type=int, default=engine.IDENTITIES)

    ph = sub.add_parser("photo", help="write a photo with face drawings and its JSON sidecar")
    ph.add_argument("--out", required=True)
    ph.add_argument("--size", required=True, metavar="WxH")
    ph.add_argument("--face", action="append", default=[], metavar="ID@X,Y,SCALE")
    ph.add_argument("--format", default="jpeg", choices=("jpeg", "png"))
    ph.add_argument("--orientation", type=int, default=1)
    ph.add_argument("--seed", type=int, default=0)

    args = p.parse_args(argv)
    try:
        if args.command == "detection":
            fires = [detection.parse_fire(f) for f in args.fire]
            detection.generate(args.out, default=args.default, fires=fires, always=args.always,
                               layout=args.layout, only=args.only, seed=args.seed)
        elif args.command == "preset":
            detection.generate_preset(args.name, args.out, seed=args.seed)
        elif args.command == "scenes":
            scenes.write_all(args.out)
        elif args.command == "corrupt":
            corrupt.generate(args.out)
        elif args.command == "toy":
            detection.generate_toy(args.out)
        elif args.command == "recognition":
            with open(args.description) as f:
                recognition.generate(json.load(f), args.out)
        elif args.command == "recognition-damaged":
            recognition.write_damaged(args.out)
        elif args.command == "engine":
            engine.generate(args.out, identities=args.identities)
        elif args.command == "photo":
            width, height = photo.parse_size(args.size)
            photo.write(args.out, width, height, [photo.parse_face(f) for f in args.face], fmt=args.format,
                        orientation=args.orientation, seed=args.seed)
        elif args.command == "dump":
            json.dump(_dump(args.path), sys.stdout, indent=1)
            sys.stdout.write("\n")
    except (detection.UsageError, plans.PlanError, scenes.SceneError, writers.LayoutError,
            reader.ReadError, toy.ToyError, recognition.DescriptionError, photo.PhotoError) as e:
        print("facegen: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
