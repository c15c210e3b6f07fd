"""examples/arm_demo.py, run as a user runs it, against the simulated controller program."""
import pathlib
import re
import subprocess
import sys

import pytest

from simulated import ALL_CAPABILITIES

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "arm_demo.py"


def run_demo(env, *args):
    return subprocess.run([sys.executable, str(DEMO), *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def test_connects_reads_streams_and_disconnects(simulated_controller, module_env):
    sim = simulated_controller("--capabilities", ALL_CAPABILITIES)
    done = run_demo(module_env, sim.uri, "--stream-seconds", "0.5")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == f"connected over {sim.uri}"
    assert lines[1].startswith('device: veltor-sim "sim-arm", serial SIM-000042, firmware 1.4.2 '
                               "(mobile arm), protocol 0.0.3, period 2000 us")
    assert re.fullmatch(r"state: seq [1-9]\d*, mode \d+, errors 0x[0-9a-f]+, q \[.*\]", lines[2])
    streamed = re.fullmatch(r"active control \(joint MIT at 500 Hz\): (\d+) commands in [\d.]+ s, "
                            r"(\d+) new states read", lines[3])
    assert streamed, lines[3]
    assert int(streamed.group(1)) > 0 and int(streamed.group(2)) > 0
    assert lines[4:] == ["disconnected"]
    assert done.stderr == ""
    # The commands arrived: the stream held the lease until the demo let go of the arm.
    assert 0 < sim.stop() <= int(streamed.group(1))


@pytest.mark.parametrize("options,uri,message", [
    ((), "tcp://127.0.0.1:1", "Arm::create: unknown URI scheme 'tcp://127.0.0.1:1'\n"),
    # A controller that does not advertise the joint MIT kind refuses the stream before anything
    # is sent; the demo still disconnects.
    (("--capabilities", "0x3e"), None, "arm_demo: CommandException: "),
], ids=["bad URI", "no joint MIT"])
def test_a_failure_is_said_on_standard_error_with_exit_status_1(simulated_controller, module_env,
                                                                options, uri, message):
    if uri is None:
        uri = simulated_controller(*options).uri
    done = run_demo(module_env, uri, "--stream-seconds", "0.2")
    assert done.returncode == 1
    assert done.stderr.startswith(message), done.stderr
    assert done.stdout.endswith("disconnected\n") == (uri.startswith("udp://"))
