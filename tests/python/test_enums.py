"""The SDK's enums in Python: members and their order, strict equality, hashing, unnamed values,
text forms and construction ranges."""
import pickle

import pytest

import _pyveltor
import _veltor_testing as testing
from _pyveltor import (ArmConnectionState, BusState, ControllerMode, DeviceAccessStatus,
                       DeviceCompatibility, FirmwareType, MotorRegister)

MEMBERS = {
    ControllerMode: [("JointImpedance", 0), ("CartesianImpedance", 1)],
    FirmwareType: [("StandardArm", 0), ("MobileArm", 1), ("CobotArm", 2), ("Unknown", 255)],
    DeviceAccessStatus: [("NotProbed", 0), ("Ready", 1), ("PermissionDenied", 2), ("Busy", 3),
                         ("Disconnected", 4), ("Unavailable", 5)],
    DeviceCompatibility: [("Unknown", 0), ("Compatible", 1), ("ProtocolMismatch", 2),
                          ("IdentityMismatch", 3), ("ProbeFailed", 4)],
    ArmConnectionState: [("Ready", 0), ("Disconnected", 1), ("Reconnecting", 2),
                         ("ControlUnavailable", 3), ("Closed", 4)],
    BusState: [("ErrorActive", 0), ("ErrorWarning", 1), ("ErrorPassive", 2), ("BusOff", 3),
               ("Stopped", 4), ("Unknown", 255)],
    MotorRegister: [
        ("TorqueConstant", 1), ("GearEfficiency", 30), ("CurrentLoopBandwidth", 24),
        ("SpeedLoopKp", 25), ("SpeedLoopKi", 26), ("PositionLoopKp", 27), ("PositionLoopKi", 28),
        ("SpeedLoopDamping", 31), ("SpeedLoopFilterBW", 32), ("CurrentEnhanceFactor", 33),
        ("VelocityEnhanceFactor", 34), ("VoltageUnder", 0), ("VoltageOver", 29),
        ("TemperatureLimit", 2), ("OvercurrentLimit", 3), ("Acceleration", 4),
        ("Deceleration", 5), ("MaxSpeed", 6), ("PositionMax", 21), ("VelocityMax", 22),
        ("TorqueMax", 23), ("DampingCoefficient", 11), ("Inertia", 12), ("HardwareVersion", 13),
        ("SoftwareVersion", 14), ("PolePairs", 16), ("PhaseResistance", 17),
        ("PhaseInductance", 18), ("FluxLinkage", 19), ("GearRatio", 20), ("SubVersion", 36),
        ("MotorPosition", 80), ("OutputPosition", 81)],
}
ENUMS = list(MEMBERS)
IDS = [e.__name__ for e in ENUMS]


@pytest.mark.parametrize("enum", ENUMS, ids=IDS)
def test_members_in_order_with_the_sdk_values(enum):
    members = enum.__members__
    assert [(name, member.value) for name, member in members.items()] == MEMBERS[enum]
    for name, member in members.items():
        assert type(member) is enum
        assert getattr(enum, name) is member
        assert member.name == name
        assert int(member) == member.value


@pytest.mark.parametrize("enum", ENUMS, ids=IDS)
def test_docstring_lists_the_members(enum):
    assert enum.__doc__ == "Members:" + "".join(f"\n\n  {name}" for name, _ in MEMBERS[enum])


def test_members_stay_inside_their_enum():
    assert not hasattr(_pyveltor, "Unknown")
    assert not hasattr(_pyveltor, "BusOff")


# (left, right, equal): equality is strict, by enum and value.
EQUALITY = [
    (FirmwareType(255), FirmwareType.Unknown, True),
    (FirmwareType(2), FirmwareType.CobotArm, True),
    (FirmwareType.Unknown, 255, False),
    (FirmwareType.Unknown, 255.0, False),
    (FirmwareType.Unknown, None, False),
    (ControllerMode.JointImpedance, FirmwareType.StandardArm, False),
    (DeviceCompatibility.Unknown, DeviceAccessStatus.NotProbed, False),
    (BusState.Unknown, FirmwareType.Unknown, False),
    (BusState.BusOff, BusState.Stopped, False),
]


@pytest.mark.parametrize("left,right,equal", EQUALITY)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)
    assert (right == left) is equal


def test_equal_values_are_new_instances():
    assert FirmwareType(2) is not FirmwareType.CobotArm


@pytest.mark.parametrize("member", [FirmwareType.Unknown, BusState.BusOff, MotorRegister.Inertia,
                                    ArmConnectionState.Closed], ids=str)
def test_hash_is_the_value(member):
    assert hash(member) == member.value
    assert {member: "found"}[type(member)(member.value)] == "found"


def test_a_bus_state_read_from_diagnostics_finds_its_dictionary_entry():
    labels = {BusState.BusOff: "bus off", BusState.Unknown: "unknown"}
    assert labels[testing.arm_diagnostics(bus_state=3).bus_state] == "bus off"
    assert labels[_pyveltor.ArmDiagnostics().bus_state] == "unknown"


# (instance, name, str, repr)
TEXTS = [
    (BusState.BusOff, "BusOff", "BusState.BusOff", "<BusState.BusOff: 3>"),
    (FirmwareType.Unknown, "Unknown", "FirmwareType.Unknown", "<FirmwareType.Unknown: 255>"),
    (BusState.Unknown, "Unknown", "BusState.Unknown", "<BusState.Unknown: 255>"),
    (FirmwareType(7), "???", "FirmwareType.???", "<FirmwareType.???: 7>"),
    (DeviceAccessStatus(256), "???", "DeviceAccessStatus.???", "<DeviceAccessStatus.???: 256>"),
    (ArmConnectionState(-1), "???", "ArmConnectionState.???", "<ArmConnectionState.???: -1>"),
    (testing.arm_diagnostics(bus_state=9).bus_state, "???", "BusState.???", "<BusState.???: 9>"),
]


@pytest.mark.parametrize("instance,name,text,representation", TEXTS, ids=lambda x: str(x))
def test_name_str_and_repr(instance, name, text, representation):
    assert instance.name == name
    assert str(instance) == text
    assert repr(instance) == representation


# (enum, value, accepted): any value of the underlying type, named or not.
RANGES = [
    (FirmwareType, 255, True), (FirmwareType, 256, False), (FirmwareType, -1, False),
    (MotorRegister, 0, True), (MotorRegister, 255, True), (MotorRegister, -1, False),
    (BusState, 256, False), (ControllerMode, 200, True),
    (DeviceAccessStatus, 256, True), (DeviceAccessStatus, -2**31, True),
    (DeviceAccessStatus, 2**31, False), (DeviceCompatibility, 2**31 - 1, True),
    (ArmConnectionState, -2**31 - 1, False),
    (FirmwareType, 1.0, False), (FirmwareType, "1", False), (FirmwareType, None, False),
]


@pytest.mark.parametrize("enum,value,accepted", RANGES, ids=lambda x: repr(x))
def test_construction_takes_the_underlying_range(enum, value, accepted):
    if accepted:
        assert enum(value).value == value
        assert enum(value=value).value == value
    else:
        with pytest.raises(TypeError):
            enum(value)


def test_no_ordering_or_arithmetic():
    with pytest.raises(TypeError):
        BusState.BusOff < BusState.Stopped
    with pytest.raises(TypeError):
        MotorRegister.Inertia + 1
    with pytest.raises(TypeError):
        FirmwareType.MobileArm | FirmwareType.CobotArm


def test_members_serve_as_indices():
    assert ["standard", "mobile", "cobot"][FirmwareType.CobotArm] == "cobot"


@pytest.mark.parametrize("instance", [FirmwareType.Unknown, MotorRegister.OutputPosition,
                                      DeviceAccessStatus(256)], ids=repr)
def test_pickling_keeps_the_value(instance):
    restored = pickle.loads(pickle.dumps(instance))
    assert type(restored) is type(instance)
    assert restored == instance
