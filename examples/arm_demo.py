#!/usr/bin/env python3
"""The kit's main job from Python, as examples/arm_demo does it in C++: connect (identity,
protocol version, control lease, settings), print the device and a state, stream joint MIT
commands through active control that hold the joints where the newest state has them, print how
the stream fared, and shut down (the lease released, every thread joined).

    python3 examples/arm_demo.py [URI] [--stream-seconds S] [--stream-hz HZ]

URI is anything Arm.create takes; by default udp://127.0.0.1:5080, the local address and port to
bind (the controller is learnt from its first datagram). With no hardware, start the simulated
controller first: build/release/tests/support/veltor_sim_udp --peer-port 5080
"""
import argparse
import gc
import sys
import time

import numpy as np

import _pyveltor as veltor

FIRMWARE_NAMES = {
    veltor.FirmwareType.StandardArm: "standard arm",
    veltor.FirmwareType.MobileArm: "mobile arm",
    veltor.FirmwareType.CobotArm: "cobot arm",
}


def version(v):
    return f"{v.major}.{v.minor}.{v.patch}"


def next_state(reader, limit_s=5.0):
    """The next new state from reader.read_once(); None if none arrives within the limit."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        state = reader.read_once()
        if state.seq != 0:  # a state is handed out once; other reads give seq 0
            return state
        time.sleep(0.001)
    return None


def report_device(arm):
    info = arm.device_info()
    print(f'device: {info.board_name} "{info.custom_name}", serial {info.serial_number}, '
          f"firmware {version(info.fw_version)} ({FIRMWARE_NAMES.get(info.fw_type, 'unknown')}), "
          f"protocol {version(info.protocol_version)}, period {arm.firmware_period_us()} us")


def report_state(arm):
    state = next_state(arm)
    if state is None:
        raise veltor.NetworkException("no arm state arrived")
    q = " ".join(f"{v:.3f}" for v in state.q)
    print(f"state: seq {state.seq}, mode {state.mode}, errors 0x{state.errors:x}, q [{q}]")


def stream(arm, seconds, hz):
    """Holds the joints where the newest state has them, at the caller's own rate."""
    active = arm.start_joint_mit_control()
    hold = veltor.JointMIT()
    hold.kp = np.full(6, 20.0, dtype=np.float32)
    hold.kd = np.full(6, 1.0, dtype=np.float32)
    # Nothing is sent until a state has told where the joints are: holding the zero pose with
    # stiffness would pull the arm there.
    placed = False
    commands = states = 0
    start = time.monotonic()
    next_time = start
    while time.monotonic() - start < seconds:
        state = active.read_once()
        if state.seq != 0:
            states += 1
            hold.q = state.q
            placed = True
        if placed:
            active.write_once(hold)
            commands += 1
        next_time += 1.0 / hz
        delay = next_time - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    elapsed = time.monotonic() - start
    print(f"active control (joint MIT at {hz:.0f} Hz): {commands} commands in {elapsed:.2f} s, "
          f"{states} new states read")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Connect to an arm, read it and stream to it.")
    parser.add_argument("uri", nargs="?", default="udp://127.0.0.1:5080")
    parser.add_argument("--stream-seconds", type=float, default=2.0)
    parser.add_argument("--stream-hz", type=float, default=500.0)
    args = parser.parse_args(argv)
    if args.stream_hz <= 0:
        parser.error("--stream-hz must be positive")

    # Arm.create has said on standard error why, when it gives None.
    arm = veltor.Arm.create(args.uri)
    if arm is None:
        return 1
    print(f"connected over {args.uri}")
    rc = 0
    try:
        report_device(arm)
        report_state(arm)
        stream(arm, args.stream_seconds, args.stream_hz)
    except RuntimeError as e:  # every exception of the module is one
        print(f"arm_demo: {type(e).__name__}: {e}", file=sys.stderr)
        rc = 1
    # The last holder of the connection gone: the lease is released and its threads joined.
    del arm
    gc.collect()
    print("disconnected")
    return rc


if __name__ == "__main__":
    sys.exit(main())
