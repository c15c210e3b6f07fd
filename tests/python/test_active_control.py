"""Active control and the gripper against the simulated controller program: each active class
streams its own command kind, takes states once, refuses what is not its command, and keeps the
connection open after the Arm is gone; collecting the last holder joins the connection's
threads."""
import gc
import math

import numpy as np
import pytest

import _pyveltor
from _pyveltor import Arm
from simulated import GRIPPER, next_state, threads_left_behind, threads_started_since


def six(base):
    return np.float32(base) + np.arange(6, dtype=np.float32)


def joint_mit():
    c = _pyveltor.JointMIT()
    c.q, c.dq, c.tau, c.kp, c.kd = six(0.1), six(0), six(0), six(10), six(1)
    return c


def joint_posvel():
    c = _pyveltor.JointPosVel()
    c.q, c.dq = six(0.1), six(0)
    return c


def joint_vel():
    c = _pyveltor.JointVel()
    c.dq = six(0.01)
    return c


def joint_pvt():
    c = _pyveltor.JointPVT()
    c.q, c.dq_limit, c.current_limit_norm = six(0.1), six(1), np.full(6, 0.5, np.float32)
    return c


def cartesian_pose():
    c = _pyveltor.CartesianPose()
    c.T, c.kp, c.kd = np.eye(4, dtype=np.float32), six(100), six(10)
    return c


def cartesian_velocities():
    c = _pyveltor.CartesianVelocities()
    c.v, c.kp, c.kd = six(0), six(100), six(10)
    return c


# start method, active class, a valid command of its kind
KINDS = [
    ("start_joint_mit_control", "ActiveJointMIT", joint_mit),
    ("start_joint_posvel_control", "ActiveJointPosVel", joint_posvel),
    ("start_joint_vel_control", "ActiveJointVel", joint_vel),
    ("start_joint_pvt_control", "ActiveJointPVT", joint_pvt),
    ("start_cartesian_pose_control", "ActiveCartesianPose", cartesian_pose),
    ("start_cartesian_velocity_control", "ActiveCartesianVelocities", cartesian_velocities),
]
KIND_IDS = [k[1] for k in KINDS]


@pytest.mark.parametrize("start,cls,command", KINDS, ids=KIND_IDS)
def test_each_kind_streams_its_commands(sim, start, cls, command):
    arm = Arm.create(sim.uri)
    active = getattr(arm, start)()
    assert type(active) is getattr(_pyveltor, cls)
    c = command()
    for _ in range(10):
        next_state(active)
        assert active.write_once(c) is None
    del arm, active
    gc.collect()
    assert sim.stop() >= 1


@pytest.mark.parametrize("start,cls,command", KINDS, ids=KIND_IDS)
def test_write_once_takes_only_its_own_command_and_sends_nothing_else(sim, start, cls, command):
    arm = Arm.create(sim.uri)
    active = getattr(arm, start)()
    others = [f() for _, _, f in KINDS if f is not command]
    # One of its own kind that its __init__ never constructed: the type's own call makes it.
    unbuilt = type.__call__(type("Unbuilt", (type(command()),), {"__init__": lambda self: None}))
    for wrong in [None, {}, [0.0] * 6, np.zeros(6, np.float32), unbuilt, *others]:
        with pytest.raises(TypeError):
            active.write_once(wrong)
    with pytest.raises(TypeError):
        active.write_once(cmd=command())
    del arm, active
    gc.collect()
    assert sim.stop() == 0


def test_write_once_sends_a_command_of_a_python_subclass(sim):
    class Labelled(_pyveltor.JointVel):
        def __init__(self, label, speed):
            super().__init__()
            self.label = label
            self.dq = six(speed)

    arm = Arm.create(sim.uri)
    active = arm.start_joint_vel_control()
    for _ in range(5):
        next_state(active)
        active.write_once(Labelled("slow", 0.01))
    del arm, active
    gc.collect()
    assert sim.stop() >= 1


def test_write_once_takes_its_command_by_keyword(arm):
    active = arm.start_joint_vel_control()
    assert active.write_once(command=joint_vel()) is None


@pytest.mark.parametrize("field", ["q", "kp"])
@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_a_non_finite_command_is_refused_and_not_sent(sim, field, bad):
    arm = Arm.create(sim.uri)
    active = arm.start_joint_mit_control()
    c = joint_mit()
    values = getattr(c, field)
    values[3] = bad
    setattr(c, field, values)
    with pytest.raises(_pyveltor.CommandException):
        active.write_once(c)
    del arm, active
    gc.collect()
    assert sim.stop() == 0


def test_active_read_once_takes_each_state_once(arm):
    active = arm.start_joint_posvel_control()
    state = next_state(active)
    assert isinstance(state, _pyveltor.ArmState)
    assert state.q[0] == np.float32(state.seq % 100000)

    def empty_read_follows():
        next_state(active)
        return active.read_once().seq == 0
    assert any(empty_read_follows() for _ in range(20))
    # The arm and the active object share the connection, so whoever reads first takes it.
    taken = next_state(arm)
    again = active.read_once()
    assert again.seq == 0 or again.seq > taken.seq


def test_a_control_stream(sim):
    arm = Arm.create(sim.uri)
    active = arm.start_joint_vel_control()
    c = _pyveltor.JointVel()
    seqs = []
    while len(seqs) < 200:
        state = next_state(active)
        seqs.append(state.seq)
        dq = np.zeros(6, np.float32)
        dq[0] = 0.001 * (state.seq % 100)
        c.dq = dq
        active.write_once(c)
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)
    del arm, active
    gc.collect()
    # Each command left before the next state came; a starved moment may merge a few.
    assert sim.stop() >= 100


@pytest.mark.parametrize("start", [k[0] for k in KINDS])
def test_a_kind_the_firmware_does_not_advertise_is_refused(simulated_controller, start):
    sim = simulated_controller("--capabilities", "0")
    arm = Arm.create(sim.uri)
    with pytest.raises(_pyveltor.CommandException) as raised:
        getattr(arm, start)()
    assert str(raised.value) == "firmware does not advertise this arm command capability"


def test_gripper_without_its_capability_is_refused(simulated_controller):
    arm = Arm.create(simulated_controller().uri)  # every arm kind, no gripper
    with pytest.raises(_pyveltor.CommandException) as raised:
        arm.gripper().start_joint_mit_control()
    assert str(raised.value) == "firmware does not advertise this gripper command capability"


def test_gripper_active_control_outlives_the_gripper_and_the_arm(sim, thread_baseline):
    arm = Arm.create(sim.uri)
    gripper = arm.gripper()
    active = gripper.start_joint_mit_control()
    assert type(active) is _pyveltor.ActiveJointMIT
    del arm, gripper
    gc.collect()
    state = next_state(active)
    assert state.gripper_q == GRIPPER[0]
    command = _pyveltor.JointMIT()
    for _ in range(10):
        next_state(active)
        active.write_once(command)
    assert threads_started_since(thread_baseline)
    del active
    assert not threads_left_behind(thread_baseline)
    assert sim.stop() >= 1


def test_an_arm_active_control_outlives_the_arm(sim, thread_baseline):
    arm = Arm.create(sim.uri)
    active = arm.start_cartesian_velocity_control()
    del arm
    gc.collect()
    next_state(active)
    active.write_once(cartesian_velocities())
    assert threads_started_since(thread_baseline)
    del active
    assert not threads_left_behind(thread_baseline)


def test_collecting_everything_joins_the_connections_threads(sim, thread_baseline):
    arm = Arm.create(sim.uri)
    gripper = arm.gripper()
    actives = [getattr(arm, start)() for start, _, _ in KINDS]
    actives.append(gripper.start_joint_mit_control())
    for active, (_, _, command) in zip(actives, KINDS + [(None, None, joint_mit)]):
        next_state(active)
        active.write_once(command())
    info, settings = arm.device_info(), arm.device_settings()
    assert threads_started_since(thread_baseline)
    del arm, gripper, actives, active, info, settings
    assert not threads_left_behind(thread_baseline)
