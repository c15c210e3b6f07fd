"""The settings, state, timing and diagnostics records: defaults, integer ranges, fixed-size
sequences, views and copies."""
import gc
import math

import numpy as np
import pytest

import _pyveltor
import _veltor_testing as testing
from _pyveltor import (ArmDiagnostics, ArmState, DeviceSettings, Duration, GripperDiag,
                       JointDiag, JointLimits, TorqueFoldParameters)

CLASSES = [TorqueFoldParameters, JointLimits, DeviceSettings, Duration, ArmState, JointDiag,
           GripperDiag, ArmDiagnostics]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_constructors_take_no_arguments(cls):
    cls()
    with pytest.raises(TypeError):
        cls(0)


def test_new_device_settings():
    settings = DeviceSettings()
    assert settings.firmware_period_us == 2000
    assert settings.gravity_scale == [0.0] * 6
    folds = settings.torque_fold
    assert len(folds) == 7 and all(type(f) is TorqueFoldParameters for f in folds)
    assert all((f.continuous_torque, f.peak_torque, f.thermal_capacity, f.torque_ramp_rate)
               == (0.0,) * 4 for f in folds)
    limits = settings.joint_limits
    assert len(limits) == 6 and all((l.min, l.max) == (0.0, 0.0) for l in limits)


def test_single_precision_fields_keep_the_nearest_float32():
    limits = JointLimits()
    limits.min = 0.1
    assert limits.min == 0.10000000149011612
    fold = TorqueFoldParameters()
    fold.peak_torque = 3  # an int converts
    assert fold.peak_torque == 3.0


# (integer fields as (record, field, value, stored))
INTEGERS = [
    (DeviceSettings, "firmware_period_us", 4294967295, True),
    (DeviceSettings, "firmware_period_us", 4294967296, False),
    (DeviceSettings, "firmware_period_us", -1, False),
    (DeviceSettings, "firmware_period_us", 500.0, False),
    (ArmState, "seq", 2**32 - 1, True),
    (ArmState, "seq", 2**32, False),
    (ArmState, "mode", -1, False),
    (ArmState, "errors", 1.0, False),
    (ArmState, "source_timestamp_us", 2**64 - 1, True),
    (ArmState, "source_timestamp_us", 2**64, False),
    (ArmState, "source_timestamp_us", -1, False),
]


@pytest.mark.parametrize("cls,field,value,stored", INTEGERS, ids=repr)
def test_integer_fields_take_only_values_that_fit(cls, field, value, stored):
    record = cls()
    before = getattr(record, field)
    if stored:
        setattr(record, field, value)
        assert getattr(record, field) == value
    else:
        with pytest.raises(TypeError):
            setattr(record, field, value)
        assert getattr(record, field) == before


def six_values():
    return (1.0, 2.0, 3.0, 4.0, 5.0, 6.0)


# Everything a fixed-size sequence of six accepts.
GRAVITY_ACCEPTED = {
    "list": lambda: list(six_values()),
    "tuple of ints": lambda: (1, 2, 3, 4, 5, 6),
    "float64 array": lambda: np.array(six_values()),
    "float32 array": lambda: np.array(six_values(), np.float32),
    "generator": lambda: (v for v in six_values()),
    "dict values": lambda: dict(zip("abcdef", six_values())).values(),
    "map": lambda: map(float, six_values()),
    "iterator": lambda: iter(list(six_values())),
}
# And what it refuses, leaving the record as it was.
GRAVITY_REFUSED = {
    "five elements": lambda: [1.0] * 5,
    "seven elements": lambda: [1.0] * 7,
    "endless iterator": lambda: iter(lambda: 1.0, None),
    "six characters": lambda: "123456",
    "six bytes": lambda: b"123456",
    "a dict, whose keys are not its values": lambda: dict(zip(range(6), six_values())),
    "a text element": lambda: [1.0, 2.0, 3.0, 4.0, 5.0, "6"],
    "a None element": lambda: [1.0, 2.0, 3.0, 4.0, 5.0, None],
    "None": lambda: None,
    "a number": lambda: 6.0,
    "a type": lambda: list,
}


@pytest.mark.parametrize("form", GRAVITY_ACCEPTED)
def test_gravity_scale_takes_any_iterable_of_six_numbers(form):
    settings = DeviceSettings()
    settings.gravity_scale = GRAVITY_ACCEPTED[form]()
    assert settings.gravity_scale == list(six_values())


@pytest.mark.parametrize("form", GRAVITY_REFUSED)
def test_gravity_scale_refuses_all_else_and_keeps_its_values(form):
    settings = DeviceSettings()
    settings.gravity_scale = [9.0] * 6
    with pytest.raises(TypeError):
        settings.gravity_scale = GRAVITY_REFUSED[form]()
    assert settings.gravity_scale == [9.0] * 6


def test_gravity_scale_reads_as_a_copy():
    settings = DeviceSettings()
    scales = settings.gravity_scale
    scales[0] = 1.0
    assert settings.gravity_scale[0] == 0.0
    assert settings.gravity_scale is not settings.gravity_scale


# (property, element class, length, a field of the element)
ELEMENT_LISTS = [("torque_fold", TorqueFoldParameters, 7, "peak_torque"),
                 ("joint_limits", JointLimits, 6, "max")]


@pytest.mark.parametrize("prop,cls,length,field", ELEMENT_LISTS, ids=lambda x: str(x))
def test_element_lists_are_views_that_keep_the_settings_alive(prop, cls, length, field):
    settings = DeviceSettings()
    elements = getattr(settings, prop)
    setattr(elements[2], field, 5.0)
    assert getattr(getattr(settings, prop)[2], field) == 5.0
    assert getattr(settings, prop) is not elements
    element = elements[length - 1]
    del settings, elements
    gc.collect()
    setattr(element, field, 7.0)
    assert getattr(element, field) == 7.0


@pytest.mark.parametrize("prop,cls,length,field", ELEMENT_LISTS, ids=lambda x: str(x))
def test_element_lists_are_written_whole_from_copies(prop, cls, length, field):
    settings = DeviceSettings()
    sources = [cls() for _ in range(length)]
    for i, source in enumerate(sources):
        setattr(source, field, float(i))
    setattr(settings, prop, tuple(sources))
    setattr(sources[1], field, 99.0)
    assert [getattr(e, field) for e in getattr(settings, prop)] == [float(i) for i in range(length)]


@pytest.mark.parametrize("prop,cls,length,field", ELEMENT_LISTS, ids=lambda x: str(x))
def test_element_lists_refuse_the_wrong_length_or_class(prop, cls, length, field):
    settings = DeviceSettings()
    marker = cls()
    setattr(marker, field, 1.0)
    setattr(settings, prop, [marker] * length)
    other = JointLimits if cls is TorqueFoldParameters else TorqueFoldParameters
    for refused in ([cls()] * (length - 1), [cls()] * (length + 1), [other()] * length,
                    [cls()] * (length - 1) + [None]):
        with pytest.raises(TypeError):
            setattr(settings, prop, refused)
        assert all(getattr(e, field) == 1.0 for e in getattr(settings, prop))


# (duration in ms, repr)
DURATION_TEXTS = [(0.0, "0.000000ms"), (1.5, "1.500000ms"), (1e-7, "0.000000ms"),
                  (123456.0000004, "123456.000000ms"), (2.5e9, "2500000000.000000ms")]


@pytest.mark.parametrize("ms,text", DURATION_TEXTS, ids=repr)
def test_duration_repr(ms, text):
    duration = testing.duration(ms)
    assert repr(duration) == text
    assert str(duration) == text


def test_new_duration_is_zero():
    duration = Duration()
    assert repr(duration) == "0.000000ms"
    assert (duration.to_sec(), duration.to_msec(), duration.to_usec()) == (0.0, 0.0, 0)
    assert type(duration.to_usec()) is int


def test_duration_conversions():
    duration = testing.duration(1.5)
    assert (duration.to_sec(), duration.to_msec(), duration.to_usec()) == (0.0015, 1.5, 1500)
    assert testing.duration(0.0019).to_usec() == 1  # truncated toward zero


def test_duration_microseconds_above_63_bits_are_exact():
    ms = float(2**63) * 1.5 / 1000.0
    assert testing.duration(ms).to_usec() == int(ms * 1000.0) >= 2**63


@pytest.mark.parametrize("ms", [-1.0, -0.001, math.nan, float(2**64) / 1000.0 * 2, math.inf])
def test_duration_microseconds_refuse_spans_no_count_holds(ms):
    with pytest.raises(ValueError):
        testing.duration(ms).to_usec()


ARRAYS = [("q", 6), ("dq", 6), ("tau", 6), ("base_gravity", 3), ("O_T_EE", 16), ("F_ext", 6)]


@pytest.mark.parametrize("name,length", ARRAYS)
def test_new_arm_state_arrays_are_zero_float32(name, length):
    value = getattr(ArmState(), name)
    assert value.dtype == np.float32
    assert value.shape == (length,)
    assert not value.any()


def test_new_arm_state_scalars_are_zero():
    state = ArmState()
    assert (state.time, state.seq, state.mode, state.source_timestamp_us, state.errors) == (0,) * 5
    assert (state.gripper_q, state.gripper_dq, state.gripper_tau) == (0.0,) * 3


# Element i of each array of the testing state is base + i.
BASES = {"q": 10, "dq": 20, "tau": 30, "base_gravity": 40, "O_T_EE": 50, "F_ext": 70}


@pytest.mark.parametrize("name,length", ARRAYS)
def test_arm_state_arrays_are_new_copies(name, length):
    state = testing.arm_state()
    first = getattr(state, name)
    np.testing.assert_array_equal(first, BASES[name] + np.arange(length, dtype=np.float32))
    assert first.flags.writeable and first.flags.owndata
    first[:] = -1.0
    second = getattr(state, name)
    assert second is not first
    np.testing.assert_array_equal(second, BASES[name] + np.arange(length, dtype=np.float32))


def test_arm_state_values():
    state = testing.arm_state()
    assert (state.time, state.seq, state.mode, state.source_timestamp_us, state.errors) == (
        1234.0, 7, 2, 99, 5)
    assert (state.gripper_q, state.gripper_dq, state.gripper_tau) == (0.5, 1.5, 2.5)


@pytest.mark.parametrize("name", [n for n, _ in ARRAYS] + ["gripper_q", "gripper_dq",
                                                           "gripper_tau"])
def test_arm_state_telemetry_is_read_only(name):
    state = ArmState()
    with pytest.raises(AttributeError):
        setattr(state, name, getattr(state, name))


@pytest.mark.parametrize("cls", [JointDiag, GripperDiag], ids=lambda c: c.__name__)
def test_new_joint_and_gripper_diagnostics(cls):
    diag = cls()
    assert (diag.healthy, diag.temp_c) == (False, 0.0)
    for name in ("healthy", "temp_c"):
        with pytest.raises(AttributeError):
            setattr(diag, name, getattr(diag, name))
    assert not hasattr(diag, "aux_flag")


def test_new_arm_diagnostics():
    diag = ArmDiagnostics()
    assert diag.bus_state == _pyveltor.BusState.Unknown
    assert (diag.uptime_s, diag.tick_count, diag.mode_entry_ms, diag.bus_healthy,
            diag.tx_err_count, diag.rx_err_count) == (0, 0, 0, False, 0, 0)
    joints = diag.joints
    assert len(joints) == 6 and all(type(j) is JointDiag for j in joints)
    assert all((j.healthy, j.temp_c) == (False, 0.0) for j in joints)
    assert type(diag.gripper) is GripperDiag


def test_arm_diagnostics_values():
    diag = testing.arm_diagnostics(bus_state=1)
    assert (diag.uptime_s, diag.tick_count, diag.mode_entry_ms, diag.bus_healthy,
            diag.bus_state, diag.tx_err_count, diag.rx_err_count) == (
        11, 22, 33, True, _pyveltor.BusState.ErrorWarning, 44, 55)
    assert [(j.healthy, j.temp_c) for j in diag.joints] == [
        (i % 2 == 0, 30.0 + i) for i in range(6)]
    assert (diag.gripper.healthy, diag.gripper.temp_c) == (True, 41.5)


def test_joints_read_as_new_copies_and_the_gripper_as_a_view():
    diag = testing.arm_diagnostics()
    first, second = diag.joints, diag.joints
    assert first is not second
    assert all(a is not b for a, b in zip(first, second))
    gripper = diag.gripper
    joint = first[5]
    del diag, first, second
    gc.collect()
    assert (gripper.healthy, gripper.temp_c) == (True, 41.5)
    assert joint.temp_c == 35.0


@pytest.mark.parametrize("name", ["uptime_s", "bus_state", "joints", "gripper", "tx_err_count"])
def test_arm_diagnostics_are_read_only(name):
    diag = ArmDiagnostics()
    with pytest.raises(AttributeError):
        setattr(diag, name, getattr(diag, name))
