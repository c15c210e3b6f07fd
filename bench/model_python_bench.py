#!/usr/bin/python3
"""Model calls from Python beside the same C++ calls, measured in one run.

The C++ figures come from model_bench (its veltor kernels only), run by this script; the Python
figures are the best of several timed loops over the same kind of inputs (64 random joint
states, taken in turn) handed over as float32 arrays and as lists of floats. A loop that calls
an empty Python function shows what the timing loop itself costs.

    /usr/bin/python3 bench/model_python_bench.py [--build build/release]
"""
import argparse
import itertools
import json
import math
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Python name, C++ benchmark name, number of (q, other) arguments.
OPS = [
    ("fk", "fk", 1),
    ("zero_jacobian", "zeroJacobian", 1),
    ("body_jacobian", "bodyJacobian", 1),
    ("mass", "mass", 1),
    ("gravity", "gravity", 2),
    ("coriolis", "coriolis", 2),
]
STATES = 64
CALLS = 100_000
REPEATS = 7


def cxx_figures(build):
    program = build / "bench" / "model_bench"
    if not program.exists():
        sys.exit(f"{program} is missing: build the 'benchmarks' target first")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([str(program), "--benchmark_filter=/veltor$",
                        "--benchmark_repetitions=3", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runs = json.load(open(out.name))["benchmarks"]
    fastest = {}
    for run in runs:
        if run.get("run_type") != "iteration":
            continue
        name = run["run_name"].split("/")[0]
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[run["time_unit"]]
        fastest[name] = min(fastest.get(name, math.inf), run["real_time"] * scale)
    return fastest


def per_call_ns(fn, argsets):
    best = math.inf
    for _ in range(REPEATS):
        calls = itertools.islice(itertools.cycle(argsets), CALLS)
        start = time.perf_counter_ns()
        for args in calls:
            fn(*args)
        best = min(best, (time.perf_counter_ns() - start) / CALLS)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
    build = parser.parse_args().build.resolve()
    sys.path.insert(0, str(build / "python"))
    import _pyveltor

    rng = np.random.default_rng(2024)
    q = rng.uniform(-3.0, 3.0, (STATES, 6)).astype(np.float32)
    dq = rng.uniform(-2.0, 2.0, (STATES, 6)).astype(np.float32)
    g = np.array([0.0, 0.0, -9.81], np.float32)
    others = {"gravity": [g] * STATES, "coriolis": list(dq)}

    model = _pyveltor.Model()
    cxx = cxx_figures(build)
    loop = per_call_ns(lambda *a: None, [(q[0],)] * STATES)

    print(f"{'operation':<15}{'C++ ns':>10}{'Py f32 ns':>12}{'Py list ns':>12}"
          f"{'f32/C++':>10}{'list/C++':>10}")
    for name, cxx_name, arity in OPS:
        arrays = [(q[n],) if arity == 1 else (q[n], others[name][n]) for n in range(STATES)]
        lists = [tuple(a.tolist() for a in args) for args in arrays]
        fn = getattr(model, name)
        py_array, py_list = per_call_ns(fn, arrays), per_call_ns(fn, lists)
        c = cxx.get(cxx_name)
        ratio = (lambda t: f"{t / c:9.1f}x") if c else (lambda t: f"{'-':>10}")
        print(f"{name:<15}{c if c else math.nan:>10.1f}{py_array:>12.1f}{py_list:>12.1f}"
              f"{ratio(py_array)}{ratio(py_list)}")
    print(f"{'(empty loop)':<15}{'':>10}{loop:>12.1f}")


if __name__ == "__main__":
    main()
