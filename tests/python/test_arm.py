"""The class Arm: its factories with no controller, and a connection to the simulated
controller program on loopback."""
import gc

import numpy as np
import pytest

import _pyveltor
import _veltor_testing as testing
from _pyveltor import Arm, ArmConnectionState, MotorRegister
from simulated import GRIPPER, next_state, threads_left_behind, threads_started_since, wait_for

# The texts of the SDK's connection errors: a failed connect raises RuntimeError with one of them
# first.
CONNECTION_ERRORS = [
    "USB enumeration failed", "invalid device selector", "device not found",
    "selector matches multiple devices", "USB device permission denied", "USB interface is busy",
    "USB device disconnected", "incompatible device", "device control is unavailable",
    "transport connection failed", "protocol connection failed",
]


# ---------------------------------------------------------------- with no controller

@pytest.mark.parametrize("name", [
    "Arm", "ArmControl", "Gripper", "GripperState", "ActiveJointMIT", "ActiveJointPosVel",
    "ActiveJointVel", "ActiveJointPVT", "ActiveCartesianPose", "ActiveCartesianVelocities"])
def test_classes_made_only_by_the_sdk_have_no_constructor(name):
    with pytest.raises(TypeError) as raised:
        getattr(_pyveltor, name)()
    assert str(raised.value) == f"_pyveltor.{name}: No constructor defined!"


CREATE_FAILURES = [
    ("tcp://x", "Arm::create: unknown URI scheme 'tcp://x'\n"),
    ("serial://", "Arm::create: empty serial path\n"),
    ("udp://", "Arm::create: empty host in 'udp://'\n"),
    ("udp://127.0.0.1:65536", "Arm::create: invalid port in 'udp://127.0.0.1:65536'\n"),
    ("udp://0.0.0.0?peer=[::1]:5080", "Arm::create: invalid peer in 'udp://0.0.0.0?peer=[::1]:5080'\n"),
    ("serial:///dev/veltor-no-such-port",
     "Arm::create failed: Quillnet direct transport setup failed: No such file or directory\n"),
]


@pytest.mark.parametrize("uri,message", CREATE_FAILURES)
def test_create_reports_a_bad_uri_on_standard_error_and_returns_none(capfd, uri, message):
    capfd.readouterr()
    assert Arm.create(uri) is None
    assert capfd.readouterr().err == message


@pytest.mark.parametrize("connect", [
    lambda: Arm.connect(),
    lambda: Arm.connect_by_serial("NO-SUCH-SERIAL"),
    lambda: Arm.connect_by_serial(serial_number=b"NO-SUCH-SERIAL"),
    lambda: Arm.connect_by_name(custom_name="no such arm"),
    lambda: Arm.connect_device(testing.descriptor(usb_serial="NO-SUCH-SERIAL")),
], ids=["connect", "by serial", "by serial, bytes", "by name", "descriptor"])
def test_a_failed_connect_raises_the_builtin_runtime_error(connect):
    with pytest.raises(RuntimeError) as raised:
        connect()
    assert type(raised.value) is RuntimeError
    text = str(raised.value)
    assert any(text == m or text.startswith(m + ": ") for m in CONNECTION_ERRORS), text


def test_factory_docstrings():
    assert "Create arm from URI (e.g. 'usb://2fe3:514e/SERIAL' or 'udp://" in Arm.create.__doc__
    # What a UDP URI means: the local address bound, the controller learned or named by ?peer=.
    create = " ".join(Arm.create.__doc__.split())
    for told in ["udp://HOST[:PORT] binds the local address HOST and PORT (5080 when absent)",
                 "the controller is the sender of the first datagram that arrives there",
                 "udp://HOST[:PORT]?peer=PEERHOST:PEERPORT",
                 "only datagrams from that address are accepted, and the connection may send first",
                 "an IPv6 one in brackets, of the bind address's family"]:
        assert told in create
    assert "Connect the only visible Veltor USB Bulk device." in Arm.connect.__doc__


def test_an_incompatible_protocol_version_is_refused(simulated_controller, capfd):
    sim = simulated_controller("--protocol-version", "1.0.0")
    capfd.readouterr()
    assert Arm.create(sim.uri) is None
    assert capfd.readouterr().err == "Arm::create failed: unsupported OKP protocol version 1.0.0\n"
    # Built without Arm::create's catch-all, the SDK's IncompatibleVersionException comes through
    # as the module's Exception.
    with pytest.raises(BaseException) as raised:
        testing.connect_udp("127.0.0.1", sim.port)
    assert type(raised.value) is _pyveltor.Exception
    assert str(raised.value) == "unsupported OKP protocol version 1.0.0"


# ---------------------------------------------------------------- connected

def test_create_connects(arm):
    assert isinstance(arm, Arm)
    assert arm.connection_state() == ArmConnectionState.Ready
    assert arm.wait_until_ready() is True
    assert arm.firmware_period_us() == 2000
    info = arm.device_info()
    assert (info.serial_number, info.custom_name, info.board_name) == ("SIM-000042", "sim-arm",
                                                                        "veltor-sim")
    assert (info.protocol_version.major, info.protocol_version.minor) == (0, 0)


def test_read_once_takes_each_state_once(arm):
    state = next_state(arm)
    # The simulated controller's joints follow the sequence number.
    expected_q = np.float32(state.seq % 100000) + np.float32(0.25) * np.arange(6, dtype=np.float32)
    np.testing.assert_array_equal(state.q, expected_q)
    np.testing.assert_array_equal(state.dq, -expected_q)
    np.testing.assert_array_equal(state.base_gravity, np.float32([0, 0, -9.81]))
    np.testing.assert_array_equal(state.O_T_EE.reshape(4, 4), np.eye(4, dtype=np.float32))
    assert (state.gripper_q, state.gripper_dq, state.gripper_tau) == GRIPPER
    assert state.time > 0
    # Right after a take, the next read finds nothing new, unless a state landed in between:
    # some of a few tries show it.
    def empty_read_follows():
        next_state(arm)
        again = arm.read_once()
        return again.seq == 0 and again.time == 0 and not again.q.any()
    assert any(empty_read_follows() for _ in range(20))


@pytest.mark.parametrize("command,mode", [("enable", 0), ("drag", 1), ("disable", 2)])
def test_mode_commands_reach_the_controller(arm, command, mode):
    assert getattr(arm, command)() is None
    next_state(arm, where=lambda s: s.mode == mode)


@pytest.mark.parametrize("command", ["home", "automatic_error_recovery", "stop"])
def test_other_commands_succeed(arm, command):
    assert getattr(arm, command)() is None
    assert arm.connection_state() == ArmConnectionState.Ready


def test_motor_registers(arm):
    reg = MotorRegister.TorqueConstant
    assert arm.read_motor_register(2, reg) == 0.0
    assert arm.write_motor_register(2, reg, 0.1) is True
    assert arm.read_motor_register(2, reg) == np.float32(0.1)
    assert arm.write_motor_register(7, reg, 3) is True  # an int is taken as a float
    assert arm.read_motor_register(7, reg) == 3.0
    # Motors are 1 to 7: the SDK refuses others without a call.
    for motor in (0, 8, 255):
        assert arm.read_motor_register(motor, reg) is None
        assert arm.write_motor_register(motor, reg, 1.0) is False
        assert arm.store_parameters(motor) is False
        assert arm.set_zero_point(motor) is False
    assert arm.store_parameters(1) is True
    assert arm.set_zero_point(7) is True


@pytest.mark.parametrize("call", [
    lambda a: a.read_motor_register(256, MotorRegister.TorqueConstant),
    lambda a: a.read_motor_register(-1, MotorRegister.TorqueConstant),
    lambda a: a.read_motor_register(1.0, MotorRegister.TorqueConstant),
    lambda a: a.read_motor_register(1, 3),
    lambda a: a.read_motor_register(motor=1, register=MotorRegister.TorqueConstant),
    lambda a: a.write_motor_register(1, MotorRegister.TorqueConstant, "1"),
    lambda a: a.store_parameters(None),
    lambda a: a.set_custom_name(None),
    lambda a: a.set_device_settings(None),
    lambda a: a.set_device_settings(_pyveltor.JointLimits()),
    lambda a: a.wait_until_ready(-1),
    lambda a: a.wait_until_ready(4294967296),
    lambda a: a.wait_until_ready(1.5),
    lambda a: a.wait_until_ready(timeout=1),
], ids=["motor 256", "motor -1", "motor float", "register int", "keywords", "value str",
        "store None", "name None", "settings None", "settings of another class", "timeout -1",
        "timeout 2^32", "timeout float", "timeout misnamed"])
def test_arguments_that_do_not_convert_raise_type_error(arm, call):
    with pytest.raises(TypeError):
        call(arm)


@pytest.mark.parametrize("call", [
    lambda a: a.wait_until_ready(),
    lambda a: a.wait_until_ready(0),
    lambda a: a.wait_until_ready(timeout_ms=5),
    lambda a: a.wait_until_ready(4294967295),
], ids=["default", "0", "keyword", "2^32-1"])
def test_wait_until_ready_on_a_ready_connection(arm, call):
    assert call(arm) is True


@pytest.mark.parametrize("name", ["renamed", b"bytes name"], ids=["str", "bytes"])
def test_set_custom_name_updates_the_device_info(arm, name):
    info = arm.device_info()
    assert arm.set_custom_name(name) is True
    expected = name if isinstance(name, str) else name.decode()
    assert info.custom_name == expected  # the view shows the connection's record
    assert arm.device_info().custom_name == expected


def valid_settings(arm, period_us):
    settings = _pyveltor.DeviceSettings()
    current = arm.device_settings()
    settings.gravity_scale = current.gravity_scale
    settings.torque_fold = current.torque_fold
    settings.joint_limits = current.joint_limits
    settings.firmware_period_us = period_us
    return settings


def test_set_device_settings(arm):
    assert arm.set_device_settings(valid_settings(arm, 1000)) is True
    assert arm.firmware_period_us() == 1000
    assert arm.device_settings().firmware_period_us == 1000
    # Invalid settings (a joint's minimum above its maximum) are refused.
    bad = valid_settings(arm, 2000)
    limits = bad.joint_limits
    limits[0].min, limits[0].max = 1.0, -1.0
    assert arm.set_device_settings(bad) is False
    assert arm.firmware_period_us() == 1000


def test_device_settings_is_a_view_that_is_not_sent(arm):
    settings = arm.device_settings()
    settings.firmware_period_us = 1234
    assert arm.device_settings().firmware_period_us == 1234
    assert arm.firmware_period_us() == 2000


def test_read_diagnostics(arm):
    def ticking():
        d = arm.read_diagnostics()
        return d if d.tick_count > 0 else None
    diagnostics = wait_for(ticking)
    assert isinstance(diagnostics, _pyveltor.ArmDiagnostics)
    assert len(diagnostics.joints) == 6
    assert isinstance(diagnostics.gripper, _pyveltor.GripperDiag)


def test_gripper_is_the_arms_own_handle(arm):
    first = arm.gripper()
    assert isinstance(first, _pyveltor.Gripper)
    assert arm.gripper() is first
    def reported():
        state = first.read_once()
        return state if state.q != 0 else None  # zeros until a new state arrives
    state = wait_for(reported)
    assert isinstance(state, _pyveltor.GripperState)
    assert (state.q, state.dq, state.tau) == GRIPPER
    with pytest.raises(AttributeError):
        state.q = 1.0


# What each view shows while only it holds the Arm.
VIEW_CHECKS = {
    "device_info": lambda info: info.serial_number == "SIM-000042",
    "device_settings": lambda settings: settings.firmware_period_us == 2000,
    "gripper": lambda gripper: wait_for(lambda: gripper.read_once().q == GRIPPER[0]),
}


@pytest.mark.parametrize("view", VIEW_CHECKS)
def test_a_view_keeps_the_arm_and_its_connection_alive(sim, thread_baseline, view):
    arm = Arm.create(sim.uri)
    held = getattr(arm, view)()
    del arm
    gc.collect()
    # The connection is still open: its executor thread runs.
    assert threads_started_since(thread_baseline)
    assert VIEW_CHECKS[view](held)
    del held
    assert not threads_left_behind(thread_baseline)


def test_collecting_the_arm_closes_the_connection(sim, thread_baseline):
    arm = Arm.create(sim.uri)
    assert threads_started_since(thread_baseline)
    del arm
    assert not threads_left_behind(thread_baseline)
    # The lease went with it: a new connection gets the controller at once.
    again = Arm.create(sim.uri)
    assert again.connection_state() == ArmConnectionState.Ready
    del again
    assert not threads_left_behind(thread_baseline)
