"""Ctrl-C in the blocking calls: SIGINT ends a call that waits for a controller or a device with
KeyboardInterrupt while it waits, its operation given up and its connection closed, and the kit
goes on working in the same process.

The call under test keeps the interpreter lock, so no Python thread could send the signal while
it waits: it comes from another process, either the simulated controller program the moment the
request it holds has arrived (--hold and --signal-when-held), or a shell after a short sleep for
waits with no controller to hold anything (their own end lies far beyond)."""
import gc
import os
import signal
import subprocess
import sys
import time

import pytest

import _pyveltor
from _pyveltor import Arm
from simulated import (descriptors_opened_since, free_udp_port, open_descriptors, thread_ids,
                       threads_left_behind, threads_started_since, wait_for)

# A wait that the signal from a shell comes well within.
LONG_MS = 30000


def signalled_controller(simulated_controller, rpc, *options):
    """A simulated controller that never answers the first `rpc` (unless `options` say when it
    does) and sends us SIGINT when it arrives."""
    return simulated_controller(*options, "--hold", rpc, "--signal-when-held", str(os.getpid()))


def interrupted(call, name, ctrl_c_after=None):
    """Runs call(), in which the module's function `name` must raise KeyboardInterrupt itself.
    A call that ran to its end and met the pending signal only then would raise it as well, just
    after returning; so the call's end is taken from the profile function, which Python tells of
    every built-in function that is entered ("c_call"), returns ("c_return") or raises
    ("c_exception"). With `ctrl_c_after`, a shell sends SIGINT that many seconds after the
    function was entered, however late this thread got there: a signal that came before would
    be raised by Python ahead of the call."""
    ends = []
    sender = None
    if ctrl_c_after is not None:
        sender = subprocess.Popen(
            ["/bin/sh", "-c", f"read go && sleep {ctrl_c_after} && kill -INT {os.getpid()}"],
            stdin=subprocess.PIPE)

    def profile(frame, event, arg):
        if getattr(arg, "__name__", None) != name:
            return
        if event == "c_call" and sender is not None and not sender.stdin.closed:
            sender.stdin.write(b"go\n")
            sender.stdin.close()
        elif event in ("c_return", "c_exception"):
            ends.append(event)

    sys.setprofile(profile)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        sys.setprofile(None)
        if sender is not None:
            if not sender.stdin.closed:
                sender.stdin.close()  # never entered: the shell sends nothing
            # A signal that comes after the call has ended must not stop the test run.
            try:
                sender.wait()
                time.sleep(0.1)
            except KeyboardInterrupt:
                pass
    assert ends == ["c_exception"]


@pytest.mark.parametrize("step", ["get_device_info", "acquire_control_lease",
                                  "get_device_settings"])
def test_create_waiting_for_a_controller_that_does_not_answer(simulated_controller, capfd,
                                                              thread_baseline, step):
    # Past the lease, a controller that takes one holder at a time: the lease granted before the
    # interruption must have been given back for the retry below to connect. (A held acquire is
    # granted at the controller, but its token never reaches the host, which cannot give it back.)
    exclusive = () if step == "acquire_control_lease" else ("--exclusive-lease",)
    sim = signalled_controller(simulated_controller, step, *exclusive)
    descriptors = open_descriptors()
    capfd.readouterr()
    interrupted(lambda: Arm.create(sim.uri), "create")
    # Interrupted, not failed: Arm.create reports no failure.
    assert capfd.readouterr().err == ""
    # The connection being made is closed: its threads joined, its socket closed.
    assert not threads_left_behind(thread_baseline)
    assert not descriptors_opened_since(descriptors)

    arm = Arm.create(sim.uri)
    assert arm is not None
    arm.enable()
    assert arm.wait_until_ready(0)
    del arm
    assert not threads_left_behind(thread_baseline)


def test_create_with_no_controller_at_all(sim, capfd, thread_baseline):
    uri = f"udp://127.0.0.1:{free_udp_port()}"
    descriptors = open_descriptors()
    capfd.readouterr()
    interrupted(lambda: Arm.create(uri), "create", ctrl_c_after=0.2)
    # A handshake that had run out would have written its failure.
    assert capfd.readouterr().err == ""
    assert not threads_left_behind(thread_baseline)
    assert not descriptors_opened_since(descriptors)
    # The kit connects to a controller afterwards.
    arm = Arm.create(sim.uri)
    assert arm is not None and arm.wait_until_ready(0)


# A method that waits for the controller's answer, the request it waits for, and its result
# when the controller answers.
REMOTE_CALLS = [
    ("enable", "set_arm_mode", lambda arm: arm.enable(), None),
    ("home", "home", lambda arm: arm.home(), None),
    ("read_motor_register", "motor_register_read",
     lambda arm: type(arm.read_motor_register(1, _pyveltor.MotorRegister.MaxSpeed)), float),
    ("set_device_settings", "set_device_settings",
     lambda arm: arm.set_device_settings(arm.device_settings()), True),
    ("start_joint_mit_control", "set_arm_control_mode",
     lambda arm: type(arm.start_joint_mit_control()), _pyveltor.ActiveJointMIT),
]


@pytest.mark.parametrize("name,rpc,call,result", REMOTE_CALLS, ids=[c[0] for c in REMOTE_CALLS])
def test_a_remote_call_waiting_for_its_answer(simulated_controller, thread_baseline, name, rpc,
                                              call, result):
    sim = signalled_controller(simulated_controller, rpc)
    arm = Arm.create(sim.uri)
    threads = thread_ids()
    descriptors = open_descriptors()
    interrupted(lambda: call(arm), name)
    # Given up, not failed, and the connection is as it was: nothing of the call is left, and the
    # connection's own threads still run.
    assert not threads_left_behind(threads)
    assert threads_started_since(thread_baseline)
    assert not descriptors_opened_since(descriptors)
    assert arm.connection_state() == _pyveltor.ArmConnectionState.Ready
    # The connection closes, and a new one makes the same call.
    del arm
    assert not threads_left_behind(thread_baseline)
    arm = Arm.create(sim.uri)
    assert call(arm) == result
    del arm
    assert not threads_left_behind(thread_baseline)


def test_an_interrupted_home_still_restores_the_ordinary_lease(simulated_controller):
    # The controller homes for 2 s and sends SIGINT once the home has arrived.
    sim = signalled_controller(simulated_controller, "home", "--answer-held-after", "2000")
    arm = Arm.create(sim.uri)
    interrupted(arm.home, "home")
    # Once the abandoned home has ended, the ordinary lease is asked for again by itself.
    assert wait_for(lambda: len(sim.lease_requests_so_far()) >= 3), sim.lease_requests_so_far()
    assert arm.connection_state() == _pyveltor.ArmConnectionState.Ready
    del arm
    gc.collect()
    sim.stop()
    # The connection's acquire, the home's extension, then only the ordinary lease.
    assert sim.lease_requests[:2] == [2000, 15000]
    assert len(sim.lease_requests) >= 3
    assert all(d == 2000 for d in sim.lease_requests[2:]), sim.lease_requests


def test_the_same_connection_goes_on_after_an_interrupted_call(simulated_controller):
    sim = signalled_controller(simulated_controller, "set_arm_mode")
    arm = Arm.create(sim.uri)
    interrupted(arm.enable, "enable")
    # The abandoned call ends by its own time limit, within the wait of the next one.
    arm.enable()
    arm.drag()


def test_wait_until_ready_waiting_for_a_controller_that_has_gone(simulated_controller,
                                                                 thread_baseline):
    sim = simulated_controller("--grant-ms", "200")
    arm = Arm.create(sim.uri)
    sim.stop()
    deadline = time.monotonic() + 20
    while arm.connection_state() == _pyveltor.ArmConnectionState.Ready:
        assert time.monotonic() < deadline, "the lease did not run out"
        time.sleep(0.01)
    threads = thread_ids()
    descriptors = open_descriptors()
    interrupted(lambda: arm.wait_until_ready(LONG_MS), "wait_until_ready", ctrl_c_after=0.2)
    # Nothing of the wait is left, and the connection's own threads still run.
    assert not threads_left_behind(threads)
    assert threads_started_since(thread_baseline)
    assert not descriptors_opened_since(descriptors)
    assert arm.wait_until_ready(0) is False
    del arm
    assert not threads_left_behind(thread_baseline)


def test_wait_for_device_waiting_for_a_device_that_does_not_come(thread_baseline):
    descriptors = open_descriptors()
    interrupted(lambda: _pyveltor.wait_for_device(_pyveltor.DeviceSelector(), LONG_MS),
                "wait_for_device", ctrl_c_after=0.2)
    assert not threads_left_behind(thread_baseline)
    assert not descriptors_opened_since(descriptors)
    with pytest.raises(RuntimeError, match="^timed out waiting for device$"):
        _pyveltor.wait_for_device(_pyveltor.DeviceSelector(), 0)


def test_a_handler_that_does_not_raise_lets_the_call_go_on(simulated_controller):
    sim = signalled_controller(simulated_controller, "set_arm_mode")
    arm = Arm.create(sim.uri)
    seen = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    try:
        # The handler runs while the call waits; the call ends as it would have without it.
        with pytest.raises(_pyveltor.CommandException, match="^Enable failed "):
            arm.enable()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen == [signal.SIGINT]
    del arm
    gc.collect()
