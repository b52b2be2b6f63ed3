"""Builds the benchmarks in Release, runs them and prints their rows against their references and goals.

Started by bench/run.sh, whose header gives the options. Each benchmark program declares its rows in the
"vl_bench_rows" section of its executable (bench/bench_rows.hpp); this script reads them with objcopy,
runs the program with Google Benchmark's JSON output, takes the median of the repetitions of each result
and compares the figures that each row names.
"""

import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# A program (or script) that runs longer than this is stopped and reported, so that one hang does not
# hold up the table.
PROGRAM_SECONDS = 1800


def fail(message):
    print("bench/run.sh: " + message, file=sys.stderr)
    sys.exit(1)


class Options:
    def __init__(self, argv):
        self.quick = False
        self.list = False
        self.build_dir = None
        self.jobs = os.environ.get("VL_BENCH_JOBS", "4")
        self.names = []
        self.repetitions = None
        self.results = None
        args = list(argv)
        while args:
            a = args.pop(0)
            if a == "--quick":
                self.quick = True
            elif a == "--list":
                self.list = True
            elif a == "--build-dir":
                if not args:
                    fail("--build-dir needs a folder")
                self.build_dir = os.path.abspath(args.pop(0))
            elif a == "--results":
                if not args:
                    fail("--results needs a file")
                self.results = os.path.abspath(args.pop(0))
            elif a == "--repetitions":
                if not args or not args[0].isdigit() or int(args[0]) < 1:
                    fail("--repetitions needs a count")
                self.repetitions = int(args.pop(0))
            elif a.startswith("-j") and a[2:].isdigit():
                self.jobs = a[2:]
            elif a in ("-h", "--help"):
                with open(os.path.join(SOURCE, "bench", "run.sh")) as f:
                    for line in f.readlines()[1:]:
                        if not line.startswith("#"):
                            break
                        print(line[2:].rstrip())
                sys.exit(0)
            elif a.startswith("-"):
                fail("unknown option " + a + " (see bench/run.sh --help)")
            else:
                self.names.append(a)


def cache_value(build_dir, key):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(re.escape(key) + r":[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    return m.group(1)
    except OSError:
        return None
    return None


def build_type(build_dir):
    """The build type of a tree, "Release" only when neither sanitizers nor another type apply."""
    kind = cache_value(build_dir, "CMAKE_BUILD_TYPE") or "(none)"
    if (cache_value(build_dir, "VL_SANITIZE") or "OFF").upper() in ("ON", "TRUE", "1", "YES"):
        kind += "+sanitizers"
    return kind


def configure_and_build(build_dir, jobs):
    # What ./run.sh and ./test.sh install when missing: the benchmarks' references (wrk, vipsthumbnail,
    # scipy, the sqlite3 CLI...) are in the same list.
    subprocess.run([os.path.join(SOURCE, "tools", "deps.sh")], check=True)
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        # The tests' servers are built too: the RPC benchmark drives them. Only the benchmarks' target
        # and what it needs is built.
        subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DVL_TESTS=ON", "-DVL_BENCH=ON"], check=True)
    r = subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs), "--target", "vl_benchmarks"])
    if r.returncode != 0:
        fail("the build failed")


def executables(build_dir):
    folder = os.path.join(build_dir, "bench")
    if not os.path.isdir(folder):
        return []
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.endswith("_bench") and os.path.isfile(path) and os.access(path, os.X_OK):
            found.append((name, path))
    return found


class Declaration:
    def __init__(self):
        self.rows = []  # (label, ours, reference, measure, goal)
        self.scripts = []
        self.args = None  # (prepare, args)
        self.pinned = False
        self.quick_env = []  # NAME=VALUE


def declarations(path):
    """The records of the program's "vl_bench_rows" section, in their order in the source."""
    with tempfile.NamedTemporaryFile() as out:
        r = subprocess.run(["objcopy", "-O", "binary", "--only-section=vl_bench_rows", path, out.name],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            fail("objcopy could not read " + path + ": " + r.stderr.decode(errors="replace").strip())
        text = open(out.name, "rb").read().decode()
    records = []
    for chunk in text.split("\0"):
        chunk = chunk.strip("\n")
        if chunk:
            line, _, rest = chunk.partition("\t")
            records.append((int(line), rest.split("\t")))
    records.sort(key=lambda r: r[0])
    d = Declaration()
    for _, fields in records:
        kind = fields[0]
        if kind == "row" and len(fields) == 6:
            d.rows.append(tuple(fields[1:]))
        elif kind == "script" and len(fields) == 2:
            d.scripts.append(fields[1])
        elif kind == "args" and len(fields) == 3:
            d.args = (fields[1], fields[2])
        elif kind == "pin":
            d.pinned = True
        elif kind == "quick_env" and len(fields) == 2:
            d.quick_env = fields[1].split()
        else:
            fail(path + ": a record that bench_rows.hpp does not write: " + repr(fields))
    return d


def least_busy_core():
    """The core of this process's affinity that was idle the longest over a tenth of a second."""
    allowed = sorted(os.sched_getaffinity(0))

    def sample():
        idle = {}
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"cpu(\d+) (.*)", line)
                if m:
                    v = [int(x) for x in m.group(2).split()]
                    idle[int(m.group(1))] = v[3] + v[4]
        return idle

    a = sample()
    time.sleep(0.1)
    b = sample()
    return max(allowed, key=lambda c: b.get(c, 0) - a.get(c, 0))


def plain_name(name):
    """A result's name without the run settings that Google Benchmark appends to it."""
    return re.sub(r"/(repeats:\d+|min_time:[0-9.]+|iterations:\d+|real_time|manual_time)(?=/|$)", "", name)


def run_bounded(command, seconds, **kwargs):
    """Runs a command in a process group of its own, which is ended when it outlives its time; returns the
    exit status (None on timeout) and its standard error."""
    p = subprocess.Popen(command, start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         **kwargs)
    try:
        _, err = p.communicate(timeout=seconds)
        return p.returncode, err.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.communicate()
        return None, ""
    except BaseException:
        # Interrupted (Ctrl-C, or SIGTERM turned into SystemExit): the program's group has no terminal
        # of its own to hear it, so it ends here too.
        os.killpg(p.pid, 9)
        raise


def run_program(name, path, decl, quick, repetitions, tmp):
    """The results of one program: {result name: {measure: median}} and the errors it reported."""
    results, errors = {}, []
    args = []
    if decl.args:
        prepare, extra = (s.replace("{src}", SOURCE).replace("{tmp}", tmp) for s in decl.args)
        if prepare:
            r = subprocess.run(prepare, shell=True, cwd=tmp)
            if r.returncode != 0:
                return results, ["its preparation failed: " + prepare]
        args = extra.split()
    out = os.path.join(tmp, name + ".json")
    command = [path] + args + ["--benchmark_out=" + out, "--benchmark_out_format=json",
                               "--benchmark_repetitions=" + str(repetitions),
                               "--benchmark_min_time=" + ("0.01" if quick else "0.2")]
    if decl.pinned:
        command = ["taskset", "-c", str(least_busy_core())] + command
    env = dict(os.environ)
    if quick:
        for assignment in decl.quick_env:
            k, _, v = assignment.partition("=")
            env[k] = v.replace("{src}", SOURCE).replace("{tmp}", tmp)
    print("== " + name + (" (pinned: " + command[2] + ")" if decl.pinned else ""), flush=True)
    status, err = run_bounded(command, PROGRAM_SECONDS, cwd=tmp, env=env)
    if status is None:
        errors.append("stopped after %d s" % PROGRAM_SECONDS)
    elif status != 0:
        errors.append("exited with status %d: %s" % (status, err[-2000:]))
    try:
        with open(out) as f:
            report = json.load(f)
    except (OSError, ValueError):
        errors.append("wrote no JSON report")
        report = {"benchmarks": []}
    samples = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        key = plain_name(b.get("run_name", b["name"]))
        if b.get("error_occurred"):
            errors.append(key + ": " + b.get("error_message", "error"))
            continue
        figures = {"time": b["real_time"] * TIME_UNITS.get(b.get("time_unit", "ns"), 1.0)}
        for k, v in b.items():
            if isinstance(v, (int, float)) and k not in ("real_time", "cpu_time", "iterations",
                                                         "repetitions", "repetition_index", "threads",
                                                         "family_index", "per_family_instance_index"):
                figures[k] = float(v)
        samples.setdefault(key, []).append(figures)
    for key, runs in samples.items():
        results[key] = {m: statistics.median(r[m] for r in runs if m in r) for m in runs[0]}
    for script in decl.scripts:
        figures_file = os.path.join(tmp, name + "." + script + ".figures")
        env = dict(os.environ, VL_BENCH_FIGURES=figures_file)
        print("== " + name + ": " + script, flush=True)
        status, err = run_bounded(["sh", os.path.join(SOURCE, "bench", script),
                                   os.path.dirname(os.path.dirname(path)), "1" if quick else "5"],
                                  PROGRAM_SECONDS, env=env)
        if status != 0:
            errors.append(script + (" stopped" if status is None else " exited with status %d" % status) +
                          ": " + err[-2000:])
        if os.path.exists(figures_file):
            with open(figures_file) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3:
                        try:
                            results.setdefault(parts[0], {})[parts[1]] = float(parts[2])
                        except ValueError:
                            errors.append(script + ": not a figure: " + line.strip())
    return results, errors


def goal_minimum(goal):
    """The least ratio (above 1 better for us) that meets a goal, None when there is none."""
    goal = goal.strip()
    if not goal:
        return None
    m = re.fullmatch(r"within ([0-9.]+)", goal)
    if m:
        return 1.0 / float(m.group(1))
    m = re.fullmatch(r"at least ([0-9.]+)", goal)
    if m:
        return float(m.group(1))
    fail("a goal that is neither \"within X\" nor \"at least X\": " + goal)


def lower_is_better(measure):
    return measure == "time" or measure.startswith("-")


def value_of(result, measure, as_time):
    """One figure of a result; a counter whose name holds the word "ms" or "us" (scipy_ms, row_ms_limit,
    p50_us), compared with a time, becomes nanoseconds."""
    if result is None:
        return None
    if measure == "time":
        return result.get("time")
    name = measure.lstrip("-")
    v = result.get(name)
    if v is not None and as_time:
        words = name.split("_")
        v *= 1e6 if "ms" in words else 1e3 if "us" in words else 1.0
    return v


def rows_of(bench, decl, results, build, load):
    rows = []
    for label, ours, reference, measure, goal in decl.rows:
        # "A:B" compares our measure A with the reference's measure B.
        ours_measure, _, ref_measure = measure.partition(":")
        ref_measure = ref_measure or ours_measure
        as_time = ours_measure == "time"
        if "*" in ours:
            pattern = re.compile("^" + re.escape(ours).replace(r"\*", "(.+)") + "$")
            pairs = [(label + " " + m.group(1), n, reference.replace("*", m.group(1)) if reference else "")
                     for n in results for m in [pattern.match(n)] if m]
            if not pairs:
                pairs = [(label, ours, reference)]
        else:
            pairs = [(label, ours, reference)]
        minimum = goal_minimum(goal)
        for row_label, ours_name, ref_name in pairs:
            ours_value = value_of(results.get(ours_name), ours_measure, as_time)
            ref_value = value_of(results.get(ref_name), ref_measure, as_time) if ref_name else None
            ratio = None
            if ours_value and ref_value and ours_value > 0 and ref_value > 0:
                ratio = ref_value / ours_value if lower_is_better(ours_measure) else ours_value / ref_value
            met = None if minimum is None or ratio is None else ratio >= minimum * (1 - 1e-9)
            rows.append({"bench": bench, "row": row_label, "ours": ours_value, "reference": ref_value,
                         "unit": "ns" if as_time else ours_measure.lstrip("-"), "ratio": ratio,
                         "goal": goal or None, "met": met, "build_type": build, "load_average": load,
                         "ours_name": ours_name, "reference_name": ref_name or None})
    return rows


def figure(value, unit):
    if value is None:
        return "-"
    unit = {"bytes_per_second": "B/s", "items_per_second": "/s", "requests_per_second": "req/s",
            "MB_per_second": "MB/s", "pairs_per_second": "pairs/s"}.get(unit, unit)
    if unit == "ns":
        for name, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
            if value >= scale:
                return "%.3g %s" % (value / scale, name)
        return "%.3g ns" % value
    for suffix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if abs(value) >= scale:
            return "%.3g%s %s" % (value / scale, suffix, unit)
    return "%.3g %s" % (value, unit)


def ratio_text(ratio):
    if ratio is None:
        return "-"
    if ratio >= 100:
        return "%.0f" % ratio
    return "%.2f" % ratio if ratio >= 0.1 else "%.2g" % ratio


def print_table(rows):
    header = ["bench", "row", "ours", "reference", "ratio (>1 better)", "goal", "met"]
    lines = []
    for r in rows:
        met = "-" if r["met"] is None else ("met" if r["met"] else "NOT MET")
        lines.append([r["bench"], r["row"], figure(r["ours"], r["unit"]), figure(r["reference"], r["unit"]),
                      ratio_text(r["ratio"]), r["goal"] or "-", met])
    widths = [max(len(x[i]) for x in [header] + lines) for i in range(len(header))]
    for line in [header, ["-" * w for w in widths]] + lines:
        print("  ".join(x.ljust(w) for x, w in zip(line, widths)).rstrip())


def list_programs(programs):
    for name, path in programs:
        d = declarations(path)
        print("%s: %d row%s" % (name, len(d.rows), "" if len(d.rows) == 1 else "s"))
        for label, ours, reference, measure, goal in d.rows:
            print("  %s: %s against %s, %s, goal %s" % (label, ours, reference or "no reference", measure,
                                                        goal or "none"))
        for script in d.scripts:
            print("  script " + script)


def main(argv):
    o = Options(argv)
    own_tree = o.build_dir is None
    build_dir = o.build_dir or os.path.join(SOURCE, "build", "bench")
    if own_tree:
        configure_and_build(build_dir, o.jobs)
    programs = executables(build_dir)
    if not programs:
        fail("no benchmark programs in " + os.path.join(build_dir, "bench"))
    if o.names:
        programs = [p for p in programs if any(re.search(n, p[0]) for n in o.names)]
        if not programs:
            fail("no benchmark matches " + " ".join(o.names))
    if o.list:
        list_programs(programs)
        return
    build = build_type(build_dir)
    if build != "Release":
        fail("the build in " + build_dir + " is " + build + ", and only a Release build gives figures; "
             "run bench/run.sh without --build-dir, or give a Release tree")
    started = time.time()
    start_load = os.getloadavg()[0]
    repetitions = o.repetitions or (1 if o.quick else 5)
    results_file = o.results or os.path.join(build_dir, "results.jsonl")
    all_rows, problems = [], []
    # Each program's rows go to the file and the screen as soon as it ends, so that a long run that is
    # stopped keeps what it measured; the whole table follows at the end.
    with open(results_file, "w") as out:
        for name, path in programs:
            decl = declarations(path)
            tmp = tempfile.mkdtemp(prefix="vl-bench-")
            load = os.getloadavg()[0]
            program_started = time.time()
            try:
                results, errors = run_program(name, path, decl, o.quick, repetitions, tmp)
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
            problems += [name + ": " + e for e in errors]
            rows = rows_of(name, decl, results, build, round(load, 2))
            problems += [name + ": no figure for " + r["ours_name"] for r in rows if r["ours"] is None]
            problems += [name + ": no figure for " + r["reference_name"] for r in rows
                         if r["reference_name"] and r["reference"] is None]
            for r in rows:
                out.write(json.dumps({k: v for k, v in r.items() if k not in ("ours_name", "reference_name")}) +
                          "\n")
            out.flush()
            print_table(rows)
            print("(%.0f s)" % (time.time() - program_started), flush=True)
            all_rows += rows
    print()
    print_table(all_rows)
    print()
    print("%s build, %s, %d repetition%s, %d cores, load average %.2f at the start, %.0f s; rows in %s" % (
        build, "quick" if o.quick else "full", repetitions, "" if repetitions == 1 else "s",
        os.cpu_count() or 0, start_load, time.time() - started, results_file))
    for p in dict.fromkeys(problems):
        print("problem: " + p)
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        sys.exit(130)
