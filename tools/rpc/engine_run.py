"""Runs the engine program for the checkers (standard library only).

Each engine runs in private mount and IPC namespaces (a private tmpfs on /tmp, needs root) with HOME in the
checker's own folder, so that it never meets another engine of this machine. Its logs are read from that
HOME. The checkers take the engine program and a work folder on their command line; `prepare` makes the
version-30 library (tools/gen_old_library.py) they start from.
"""
import glob
import os
import subprocess
import sys
import time

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wait(predicate, timeout=120, interval=0.1):
    """The first true result of `predicate`, asked every `interval` seconds for up to `timeout` seconds;
    after that its last result."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = predicate()
        if got:
            return got
        time.sleep(interval)
    return predicate()


def make_old_library(library, version="30"):
    subprocess.run([sys.executable, os.path.join(TOOLS, "gen_old_library.py"), version, library], check=True)


def prepare(argv, usage):
    """From the command line ENGINE WORKDIR: the engine's absolute path, the work folder, its "home" (made)
    and its "lib", a version-30 library. None, after printing `usage`, for any other command line."""
    if len(argv) != 3:
        print(usage)
        return None
    engine, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    home, library = os.path.join(work, "home"), os.path.join(work, "lib")
    os.makedirs(home, exist_ok=True)
    make_old_library(library)
    return engine, work, home, library


def engine_env(home, extra=None):
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env


# The product's account server and web site are never contacted: a closed loopback port stands for both.
CLOSED_SERVER = "127.0.0.1:9"


def server_args(extra=()):
    """"reg" and "dlnotify" at a closed loopback port, unless `extra` names them itself."""
    args = []
    for option in ("--reg", "--dlnotify"):
        if option not in extra:
            args += [option, CLOSED_SERVER]
    return args


def option_arguments(options):
    """Command-line arguments of options written "name=value" or "name" (a flag)."""
    args = []
    for o in options:
        name, eq, value = o.partition("=")
        args += ["--" + name, value] if eq else ["--" + name]
    return args


def start_engine(engine, library, home, options=(), env=None, netns=None, detection=False, models_path=None):
    """The engine's process on `library` (none when None), its standard input and output in pipes; closing
    its input ends it. `options` are further command-line options ("proxy=localhost:4443",
    "auto-accept-invite"); "reg" and "dlnotify" point at a closed loopback port unless they name them.
    `env` is further environment, `netns` a named network namespace to run in (the rig's bridged variant).
    Without `detection` the engine queues photos for face detection but detects none: the checks of the
    rest of the engine then see no detection rows and share no processor with it. `models_path` names the
    face library's models folder ("models-path")."""
    args = (["--library", library] if library is not None else []) + option_arguments(options)
    if not detection:
        args.append("--detection-queue-only")
    if models_path is not None:
        args += ["--models-path", models_path]
    args += server_args(args)
    command = ["unshare", "--mount", "--ipc", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs tmpfs /tmp && exec "$0" "$@"', engine] + args
    if netns:
        command = ["ip", "netns", "exec", netns] + command
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=engine_env(home, env))


def log_files(home):
    return set(glob.glob(os.path.join(home, ".local/share/*/Vellumo/*.log")))


def log_text(home, skip=()):
    """The engine logs' text, but for the files in `skip` (each run writes a file of its own)."""
    text = ""
    for log in sorted(log_files(home) - set(skip)):
        with open(log, errors="replace") as f:
            text += f.read()
    return text


def wait_for_log(home, text, timeout=120):
    """True once `text` is in the logs, False when `timeout` seconds pass first."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if text in log_text(home):
            return True
        time.sleep(0.1)
    return False


class Engine:
    """An engine started on `library`, its port read from its first line."""

    def __init__(self, engine, library, home, options=(), env=None, netns=None, detection=False,
                 models_path=None):
        self.home = home
        self.proc = start_engine(engine, library, home, options, env, netns, detection, models_path)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            raise RuntimeError("no port line: %r" % line)
        self.port = int(line.split()[1])

    def wait_idle(self):
        # The worker reports an empty queue once the folder and the rows agree.
        if not wait_for_log(self.home, "resuming face detection"):
            raise RuntimeError("the library worker did not settle")

    def stop(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=120) != 0:
            raise RuntimeError("engine ended with %d" % self.proc.returncode)

    def logs(self):
        return log_text(self.home)
