"""Shared helpers of the facegen tests: the package on the import path, golden hex tables and the
generated model trees (from the ctest fixture when it ran, else generated once into a temporary
folder)."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)
sys.path.insert(0, PACKAGE)
GOLDEN = os.path.join(HERE, "golden")

_generated = None


def golden(name):
    """Bytes of a hex table: hex digits up to a '#' on each line, spaces ignored."""
    out = bytearray()
    with open(os.path.join(GOLDEN, name + ".hex")) as f:
        for line in f:
            out += bytes.fromhex("".join(line.split("#", 1)[0].split()))
    return bytes(out)


def models_dir():
    """The folder that holds one subfolder per preset, the scenes and the corrupt cases."""
    global _generated
    env = os.environ.get("FACEGEN_MODELS")
    if env:
        return env
    if _generated is None:
        _generated = tempfile.mkdtemp(prefix="facegen-")
        atexit.register(shutil.rmtree, _generated, True)
        subprocess.run([sys.executable, os.path.join(PACKAGE, "fixture.py"), "--out", _generated],
                       check=True, stdout=subprocess.DEVNULL)
    return _generated


def tree_digests(root):
    """SHA-256 of every file below root (links followed), by relative path."""
    import hashlib

    out = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "link:" + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out
