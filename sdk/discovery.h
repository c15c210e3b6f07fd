// Finding arm controllers: discovery lists every controller with the default USB identity and,
// when asked, probes each one for its firmware identity without taking control of it; selection
// picks the one descriptor a selector names; waiting repeats both until a device matches or the
// time is up. Everything runs in the caller's thread and reports failures as values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "types.h"
#include "usb_discovery.h"

namespace veltor {

// A choice among devices: every present field must hold; an absent one sets no condition. A
// serial number or custom name that is present but empty makes the selector invalid.
struct DeviceSelector {
  std::optional<std::string> serial_number;
  std::optional<std::string> custom_name;
  std::optional<FirmwareType> firmware_type;

  static DeviceSelector bySerial(std::string serial_number);
  static DeviceSelector byCustomName(std::string custom_name);
};

struct DeviceDiscoveryOptions {
  bool probe = false;
  std::chrono::milliseconds probe_timeout{1500};
};

enum class DeviceAccessStatus : int32_t {
  NotProbed = 0,
  Ready = 1,
  PermissionDenied = 2,
  Busy = 3,
  Disconnected = 4,
  Unavailable = 5,
};

enum class DeviceCompatibility : int32_t {
  Unknown = 0,
  Compatible = 1,
  ProtocolMismatch = 2,
  IdentityMismatch = 3,
  ProbeFailed = 4,
};

// One discovered controller.
struct DeviceDescriptor {
  UsbBulkDeviceInfo usb;
  std::optional<DeviceInfo> device_info;  // present only when a probe read it
  DeviceAccessStatus access = DeviceAccessStatus::NotProbed;
  DeviceCompatibility compatibility = DeviceCompatibility::Unknown;
  std::error_code error_code;  // the transport's error when a probe could not open the device
  std::string error_message;   // why a probe failed or what mismatch it found
  std::string display_name;    // the USB display name, or the probed custom name with it
};

enum class DeviceDiscoveryError : int32_t {
  None = 0,
  UsbEnumerationFailed = 1,
  InvalidSelector = 2,
  DeviceNotFound = 3,
  MultipleMatches = 4,
  Timeout = 5,
};

const char* deviceDiscoveryErrorMessage(DeviceDiscoveryError error);

struct DeviceDiscoveryResult {
  std::vector<DeviceDescriptor> devices;  // in the order of the USB listing
  DeviceDiscoveryError error = DeviceDiscoveryError::None;  // None or UsbEnumerationFailed
  std::error_code usb_error;
};

struct DeviceSelection {
  std::optional<DeviceDescriptor> device;  // present only when exactly one descriptor matched
  std::vector<DeviceDescriptor> matches;   // every match for MultipleMatches, the chosen one alone
  DeviceDiscoveryError error = DeviceDiscoveryError::None;
};

DeviceDiscoveryResult discoverDevices(const DeviceDiscoveryOptions& options);

// Only Unknown and Compatible descriptors are eligible. The serial number is compared with the
// firmware's when a probe read a non-empty one, else with the USB serial number; custom name and
// firmware type need probed device information. The list's order never breaks a tie.
DeviceSelection selectDevice(std::span<const DeviceDescriptor> devices,
                             const DeviceSelector& selector);

// Discovers and selects until exactly one device matches, a pass finds several or the listing
// fails, or `timeout` has run out (0: one pass). Sleeps `pollInterval` between passes. Probes when
// the selector needs device information. An invalid selector, a negative timeout or a poll
// interval that is not positive is refused at once with InvalidSelector. An interruption check
// installed in this thread (sdk/interrupt.h) is asked while it sleeps and while a probe waits.
DeviceSelection waitForDevice(const DeviceSelector& selector, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds pollInterval);

// Finds out what a listed controller is without taking control of it: opens it, asks for its
// device information within `timeout`, judges its identity and protocol version and closes it
// again. Never fails as a whole; the outcome is in the descriptor. Only an interruption check
// installed in this thread stops it, with detail::Interrupted, while it waits for the answer.
DeviceDescriptor probeDevice(const UsbBulkDeviceInfo& device, std::chrono::milliseconds timeout);

}  // namespace veltor
