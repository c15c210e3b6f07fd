#!/usr/bin/python3
"""One Python active-control cycle beside the same cycle in C++, against one simulated controller.

The script starts the simulated controller program (500 Hz states, the default 2 ms firmware
period) on a free loopback port, runs active_cycle_bench against it for the C++ figures, then
connects from Python and streams JointMIT commands. A cycle is what a control program does with
each new state: the read_once that returned it, reading q, dq and tau (new float32 arrays), setting
q, dq, tau, kp and kd and the flag of a JointMIT, and write_once. Reads that found nothing new are
not cycles and are not timed. Both languages drop the first 0.5 s and report p50 and p99 of the
cycles measured after it, and the share of the firmware period that a p99 cycle takes.

    /usr/bin/python3 bench/active_cycle_python_bench.py [--build build/release] [--seconds S]
"""
import argparse
import gc
import json
import pathlib
import socket
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
WARMUP_S = 0.5


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quantile_us(samples_ns, q):
    """As the C++ side computes it: the sorted sample at index q * n."""
    ordered = sorted(samples_ns)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] / 1000.0


def cxx_figures(build, uri, seconds):
    program = build / "bench" / "active_cycle_bench"
    if not program.exists():
        sys.exit(f"{program} is missing: build the 'benchmarks' target first")
    out = subprocess.run([str(program), f"--arm_uri={uri}", f"--cycle_seconds={seconds}",
                          "--benchmark_format=json"], check=True, capture_output=True,
                         text=True).stdout
    run = json.loads(out)["benchmarks"][0]
    if run.get("error_occurred"):
        sys.exit(f"active_cycle_bench: {run.get('error_message')}")
    return run["p50_us"], run["p99_us"], int(run["cycles"])


def python_figures(pyveltor, uri, seconds):
    arm = pyveltor.Arm.create(uri)
    if arm is None:
        sys.exit(f"no connection to {uri}")
    active = arm.start_joint_mit_control()
    command = pyveltor.JointMIT()
    kp = np.full(6, 20.0, np.float32)
    kd = np.full(6, 1.0, np.float32)
    samples = []
    clock = time.perf_counter_ns
    start = clock()
    open_ns = start + int(WARMUP_S * 1e9)
    close_ns = open_ns + int(seconds * 1e9)
    t = start
    while t < close_ns:
        state = active.read_once()
        if state.seq != 0:
            q, dq, tau = state.q, state.dq, state.tau
            command.q = q
            command.dq = dq
            command.tau = tau
            command.kp = kp
            command.kd = kd
            command.firmware_gravity = False
            active.write_once(command)
            done = clock()
            if t >= open_ns:
                samples.append(done - t)
        t = clock()
    del active, arm
    gc.collect()
    return quantile_us(samples, 0.50), quantile_us(samples, 0.99), len(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "release")
    parser.add_argument("--seconds", type=float, default=3.0, help="measured time per language")
    args = parser.parse_args()
    build = args.build.resolve()
    sys.path.insert(0, str(build / "python"))
    import _pyveltor

    sim_program = build / "tests" / "support" / "veltor_sim_udp"
    if not sim_program.exists():
        sys.exit(f"{sim_program} is missing: build the 'veltor_sim_udp' target first")
    port = free_udp_port()
    sim = subprocess.Popen([str(sim_program), "--peer-port", str(port)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        if not sim.stdout.readline().startswith("simulated controller on"):
            sys.exit("the simulated controller did not start")
        uri = f"udp://127.0.0.1:{port}"
        cxx = cxx_figures(build, uri, args.seconds)
        py = python_figures(_pyveltor, uri, args.seconds)
    finally:
        sim.terminate()
        sim.communicate(timeout=30)

    period_us = 2000.0
    print(f"{'one active-control cycle':<26}{'p50 us':>10}{'p99 us':>10}{'cycles':>9}"
          f"{'p99 / 2 ms':>12}")
    for name, (p50, p99, cycles) in (("C++", cxx), ("Python", py)):
        print(f"{name:<26}{p50:>10.2f}{p99:>10.2f}{cycles:>9}{100 * p99 / period_us:>11.2f}%")
    print(f"{'Python / C++':<26}{py[0] / cxx[0]:>9.1f}x{py[1] / cxx[1]:>9.1f}x")


if __name__ == "__main__":
    main()
