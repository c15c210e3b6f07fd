"""Version, DeviceInfo, DeviceDescriptor, DeviceSelector, and the discovery functions with no
controller attached."""
import gc

import numpy as np
import pytest

import _pyveltor
import _veltor_testing as testing
from _pyveltor import DeviceDescriptor, DeviceInfo, DeviceSelector, FirmwareType, Version


# (value, stored): the unsigned 32-bit range of each version number.
VERSION_VALUES = [(4294967295, True), (0, True), (4294967296, False), (-1, False), (1.0, False),
                  ("1", False), (None, False)]


@pytest.mark.parametrize("field", ["major", "minor", "patch"])
@pytest.mark.parametrize("value,stored", VERSION_VALUES, ids=repr)
def test_version_numbers_take_unsigned_32_bit_integers(field, value, stored):
    version = Version()
    assert (version.major, version.minor, version.patch) == (0, 0, 0)
    if stored:
        setattr(version, field, value)
        assert getattr(version, field) == value
    else:
        with pytest.raises(TypeError):
            setattr(version, field, value)
        assert getattr(version, field) == 0


def test_new_device_info():
    info = DeviceInfo()
    assert info.fw_type == FirmwareType.Unknown
    assert (info.board_name, info.custom_name, info.serial_number) == ("", "", "")
    for version in (info.protocol_version, info.fw_version):
        assert (version.major, version.minor, version.patch) == (0, 0, 0)


def test_device_info_values_are_shown():
    info = testing.device_info(board_name=b"okp-board", serial_number="FW-9", fw_type=2)
    assert info.board_name == "okp-board"
    assert info.custom_name == "left arm"
    assert info.serial_number == "FW-9"
    assert info.fw_type == FirmwareType.CobotArm
    assert (info.fw_version.major, info.fw_version.minor, info.fw_version.patch) == (1, 2, 3)
    assert info.protocol_version.patch == 3


def test_an_unnamed_firmware_type_reads_as_an_instance_without_a_name():
    assert testing.device_info(fw_type=7).fw_type.name == "???"


@pytest.mark.parametrize("name", ["protocol_version", "fw_version", "board_name", "custom_name",
                                  "fw_type", "serial_number"])
def test_device_info_properties_are_read_only(name):
    info = DeviceInfo()
    with pytest.raises(AttributeError):
        setattr(info, name, getattr(info, name))


def test_a_version_view_writes_through_and_keeps_its_device_info_alive():
    info = testing.device_info()
    fw_version = info.fw_version
    fw_version.minor = 3
    assert info.fw_version.minor == 3
    assert info.protocol_version.minor == 0
    del info
    gc.collect()
    assert fw_version.minor == 3
    assert fw_version.major == 1


def test_text_that_is_not_utf8_raises_when_read():
    info = testing.device_info(board_name=b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        info.board_name
    assert info.serial_number == "FW-1"


def test_descriptor_has_no_constructor():
    with pytest.raises(TypeError, match="^_pyveltor.DeviceDescriptor: No constructor defined!$"):
        DeviceDescriptor()


def test_unprobed_descriptor():
    d = testing.descriptor(usb_serial="USB-7", port_path=[1, 4, 2])
    assert (d.vendor_id, d.product_id, d.bus_number, d.device_address) == (0x2fe3, 0x514e, 3, 250)
    assert d.port_path == [1, 4, 2]
    assert (d.manufacturer, d.product, d.display_name) == ("Veltor", "Arm Controller",
                                                           "Arm Controller")
    assert d.uri == "usb://2fe3:514e/USB-7"
    assert d.device_info is None
    assert d.access == _pyveltor.DeviceAccessStatus.NotProbed
    assert d.compatibility == _pyveltor.DeviceCompatibility.Unknown
    assert d.error_message == ""
    assert d.serial_number == "USB-7"


def test_probed_descriptor():
    d = testing.descriptor(usb_serial="USB-7", firmware_serial="FW-7")
    assert d.access == _pyveltor.DeviceAccessStatus.Ready
    assert d.compatibility == _pyveltor.DeviceCompatibility.Compatible
    assert d.display_name == "left arm (Arm Controller)"
    assert d.device_info.custom_name == "left arm"


# (USB serial, firmware serial or None when unprobed, shown serial number)
SERIALS = [
    ("USB-7", None, "USB-7"),
    ("USB-7", "FW-7", "FW-7"),
    ("", "FW-7", "FW-7"),
    ("USB-7", "", "USB-7"),
]


@pytest.mark.parametrize("usb_serial,firmware_serial,shown", SERIALS)
def test_descriptor_serial_number_is_the_one_selection_compares(usb_serial, firmware_serial, shown):
    d = testing.descriptor(usb_serial=usb_serial, firmware_serial=firmware_serial)
    assert d.serial_number == shown


def test_port_path_reads_as_a_new_list():
    d = testing.descriptor(port_path=[2, 1])
    path = d.port_path
    path.append(9)
    assert d.port_path == [2, 1]
    assert d.port_path is not d.port_path
    assert testing.descriptor(port_path=[]).port_path == []


def test_descriptor_device_info_is_a_view_that_keeps_the_descriptor_alive():
    d = testing.descriptor(firmware_serial="FW-7")
    info = d.device_info
    version = info.fw_version
    version.patch = 42
    assert d.device_info.fw_version.patch == 42
    del d, info
    gc.collect()
    assert version.patch == 42


@pytest.mark.parametrize("name", ["vendor_id", "port_path", "serial_number", "uri",
                                  "display_name", "device_info", "access", "error_message"])
def test_descriptor_properties_are_read_only(name):
    d = testing.descriptor()
    with pytest.raises(AttributeError):
        setattr(d, name, getattr(d, name))


def test_new_selector_sets_nothing():
    selector = DeviceSelector()
    assert (selector.serial_number, selector.custom_name, selector.firmware_type) == (None,) * 3


# (value written, value read back)
SELECTOR_TEXTS = [("SN-1", "SN-1"), ("", ""), (b"raw", "raw"), (bytearray(b"ba"), "ba"),
                  ("\u00e9t\u00e9", "\u00e9t\u00e9"), (None, None)]


@pytest.mark.parametrize("field", ["serial_number", "custom_name"])
@pytest.mark.parametrize("value,read", SELECTOR_TEXTS, ids=repr)
def test_selector_text_fields(field, value, read):
    selector = DeviceSelector()
    setattr(selector, field, "before")
    setattr(selector, field, value)
    assert getattr(selector, field) == read


@pytest.mark.parametrize("field", ["serial_number", "custom_name"])
def test_selector_text_fields_refuse_other_types(field):
    selector = DeviceSelector()
    with pytest.raises(TypeError):
        setattr(selector, field, 5)
    assert getattr(selector, field) is None


def test_selector_firmware_type():
    selector = DeviceSelector()
    selector.firmware_type = FirmwareType.MobileArm
    assert selector.firmware_type == FirmwareType.MobileArm
    for refused in (1, "MobileArm", _pyveltor.BusState.ErrorWarning):
        with pytest.raises(TypeError):
            selector.firmware_type = refused
    assert selector.firmware_type == FirmwareType.MobileArm
    selector.firmware_type = None
    assert selector.firmware_type is None


@pytest.mark.parametrize("factory,field", [(DeviceSelector.by_serial, "serial_number"),
                                           (DeviceSelector.by_custom_name, "custom_name")])
def test_selector_factories(factory, field):
    selector = factory("arm-3")
    assert getattr(selector, field) == "arm-3"
    assert selector.firmware_type is None
    other = {"serial_number": "custom_name", "custom_name": "serial_number"}[field]
    assert getattr(selector, other) is None
    assert getattr(factory(b"raw"), field) == "raw"
    for refused in (None, 3):
        with pytest.raises(TypeError):
            factory(refused)


@pytest.mark.parametrize("keyword", ["serial_number", "custom_name", "arg0"])
def test_selector_factories_take_no_keywords(keyword):
    with pytest.raises(TypeError):
        DeviceSelector.by_serial(**{keyword: "x"})


def test_discover_devices_finds_nothing_without_a_controller():
    assert _pyveltor.discover_devices() == []
    # With nothing attached no probe runs, whatever the timeout.
    assert _pyveltor.discover_devices(probe=True, probe_timeout_ms=0) == []
    assert _pyveltor.discover_devices(np.bool_(False), 4294967295) == []
    # probe converts like a truth value: None is false, an int counts by its value.
    assert _pyveltor.discover_devices(None) == []
    assert _pyveltor.discover_devices(1, 0) == []


def test_discover_devices_docstring_names_its_purpose():
    doc = _pyveltor.discover_devices.__doc__
    assert ("Discover Veltor USB Bulk devices; optional probing reads identity without taking "
            "control.") in doc


@pytest.mark.parametrize("kwargs", [{"probe_timeout_ms": -1}, {"probe_timeout_ms": 2**32},
                                    {"probe_timeout_ms": 1.5}, {"probe": "yes"},
                                    {"probe": object()}], ids=repr)
def test_discover_devices_refuses_arguments(kwargs):
    with pytest.raises(TypeError):
        _pyveltor.discover_devices(**kwargs)


def test_wait_for_device_times_out_without_a_controller():
    with pytest.raises(RuntimeError) as raised:
        _pyveltor.wait_for_device(DeviceSelector(), timeout_ms=0)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == "timed out waiting for device"


@pytest.mark.parametrize("selector", [DeviceSelector.by_serial(""),
                                      DeviceSelector.by_custom_name("")],
                         ids=["empty serial number", "empty custom name"])
def test_wait_for_device_refuses_an_invalid_selector_at_once(selector):
    # The longest timeout: a wait instead of the refusal would outlast the test's time limit.
    with pytest.raises(RuntimeError) as raised:
        _pyveltor.wait_for_device(selector, 4294967295)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == "invalid device selector"


@pytest.mark.parametrize("args", [(None,), ("SN-1",), (DeviceSelector(), -1),
                                  (DeviceSelector(), 2**32), (DeviceSelector(), 0.5)], ids=repr)
def test_wait_for_device_refuses_arguments(args):
    with pytest.raises(TypeError):
        _pyveltor.wait_for_device(*args)
