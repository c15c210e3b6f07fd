"""The six command records: defaults, the array properties' conversion and casting rules, the
refusal of arrays too short for their field, and the flags."""
import numpy as np
import pytest

from _pyveltor import (CartesianPose, CartesianVelocities, JointMIT, JointPosVel, JointPVT,
                       JointVel)

ARRAYS = {
    JointMIT: {"q": 6, "dq": 6, "tau": 6, "kp": 6, "kd": 6},
    JointPosVel: {"q": 6, "dq": 6},
    JointVel: {"dq": 6},
    JointPVT: {"q": 6, "dq_limit": 6, "current_limit_norm": 6},
    CartesianPose: {"T": 16, "kp": 6, "kd": 6},
    CartesianVelocities: {"v": 6, "kp": 6, "kd": 6},
}
FLAGS = {cls: ["motion_finished"] for cls in ARRAYS}
FLAGS[JointMIT] = ["firmware_gravity", "motion_finished"]
PROPERTIES = [(cls, name, count) for cls, props in ARRAYS.items() for name, count in props.items()]


def prop_id(value):
    return value.__name__ if isinstance(value, type) else str(value)


@pytest.mark.parametrize("cls", ARRAYS, ids=prop_id)
def test_a_new_command_is_all_zero_and_false(cls):
    command = cls()
    for name, count in ARRAYS[cls].items():
        value = getattr(command, name)
        assert value.dtype == np.float32 and value.shape == (count,)
        assert not value.any()
    for flag in FLAGS[cls]:
        assert getattr(command, flag) is False
    with pytest.raises(TypeError):
        cls(np.zeros(6, np.float32))


def stored(cls, name, value):
    """What the property reads after being given `value`, starting from all sevens."""
    command = cls()
    setattr(command, name, np.full(ARRAYS[cls][name], 7, np.float32))
    setattr(command, name, value)
    return getattr(command, name)


SIX = np.arange(1, 7, dtype=np.float32)

# (value given to q of JointPosVel, the six values stored)
ACCEPTED = {
    "float32": (SIX.copy(), SIX),
    "int16": (np.arange(1, 7, dtype=np.int16), SIX),
    "uint8": (np.arange(1, 7, dtype=np.uint8), SIX),
    "float16": (SIX.astype(np.float16), SIX),
    "bool": (np.array([True, False] * 3), np.array([1, 0] * 3, np.float32)),
    "big-endian float32": (SIX.astype(">f4"), SIX),
    "eight elements": (np.arange(1, 9, dtype=np.float32), SIX),
    "rows of three": (SIX.reshape(2, 3), SIX),
    "column-major rows": (np.asfortranarray(SIX.reshape(3, 2)), SIX),
    "strided view": (np.repeat(SIX, 2)[::2], SIX),
    "reversed view": (SIX[::-1], SIX[::-1]),
    "subclass": (np.ma.masked_array(SIX), SIX),
}


@pytest.mark.parametrize("form", ACCEPTED)
def test_arrays_that_cast_safely_are_stored_in_c_order(form):
    value, expected = ACCEPTED[form]
    result = stored(JointPosVel, "q", value)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, expected)


REFUSED_BY_NUMPY = {
    "float64": np.arange(6, dtype=np.float64),
    "int32": np.arange(6, dtype=np.int32),
    "uint64": np.arange(6, dtype=np.uint64),
    "complex": np.zeros(6, np.complex64),
    "object": np.array([1.0] * 6, dtype=object),
    "text": np.array(["1"] * 6),
}


@pytest.mark.parametrize("form", REFUSED_BY_NUMPY)
def test_arrays_that_do_not_cast_safely_are_refused(form):
    command = JointPosVel()
    command.q = SIX
    with pytest.raises(TypeError, match="safe"):
        command.q = REFUSED_BY_NUMPY[form]
    np.testing.assert_array_equal(command.q, SIX)


@pytest.mark.parametrize("value", [[1.0] * 6, tuple(range(6)), None, 1.0, np.float32(1.0)],
                         ids=["list", "tuple", "None", "float", "numpy scalar"])
def test_values_that_are_no_array_are_refused(value):
    command = JointVel()
    command.dq = SIX
    with pytest.raises(TypeError):
        command.dq = value
    np.testing.assert_array_equal(command.dq, SIX)


@pytest.mark.parametrize("value", [np.array(1.0, np.float32), np.zeros(0, np.float32),
                                   np.zeros(3, np.float32), np.zeros(5, np.int16),
                                   np.zeros((5, 1), np.float32)],
                         ids=["0-d", "empty", "three", "five int16", "five rows"])
def test_an_array_too_short_for_its_field_is_refused(value):
    command = JointMIT()
    command.kp = SIX
    with pytest.raises(ValueError, match="^kp must hold at least 6 elements, got"):
        command.kp = value
    np.testing.assert_array_equal(command.kp, SIX)


@pytest.mark.parametrize("cls,name,count", PROPERTIES, ids=prop_id)
def test_every_array_property_refuses_one_element_short(cls, name, count):
    command = cls()
    with pytest.raises(ValueError, match=f"^{name} must hold at least {count} elements, got "
                                         f"{count - 1}$"):
        setattr(command, name, np.ones(count - 1, np.float32))
    assert not getattr(command, name).any()


@pytest.mark.parametrize("cls,name,count", PROPERTIES, ids=prop_id)
def test_every_array_property_round_trips_as_a_copy(cls, name, count):
    command = cls()
    given = np.linspace(-1.0, 1.0, count, dtype=np.float32)
    setattr(command, name, given)
    given[:] = 5.0  # the record holds a copy
    first = getattr(command, name)
    np.testing.assert_array_equal(first, np.linspace(-1.0, 1.0, count, dtype=np.float32))
    first[:] = 9.0  # so does every array read from it
    np.testing.assert_array_equal(getattr(command, name),
                                  np.linspace(-1.0, 1.0, count, dtype=np.float32))
    for other in ARRAYS[cls]:
        if other != name:
            assert not getattr(command, other).any()


def test_a_4x4_pose_is_stored_row_by_row():
    pose = np.arange(16, dtype=np.float32).reshape(4, 4)
    np.testing.assert_array_equal(stored(CartesianPose, "T", pose), np.arange(16))
    np.testing.assert_array_equal(stored(CartesianPose, "T", np.asfortranarray(pose)),
                                  np.arange(16))
    np.testing.assert_array_equal(stored(CartesianPose, "T", pose.T), pose.T.ravel())


@pytest.mark.parametrize("cls,flag", [(cls, flag) for cls in FLAGS for flag in FLAGS[cls]],
                         ids=prop_id)
def test_flags(cls, flag):
    command = cls()
    setattr(command, flag, True)
    assert getattr(command, flag) is True
    with pytest.raises(TypeError):
        setattr(command, flag, "yes")
    assert getattr(command, flag) is True
    setattr(command, flag, False)
    assert getattr(command, flag) is False
