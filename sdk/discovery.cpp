/*
 * Lists the controllers with the default USB identity, probing each when the options ask for it.
 * It chooses the one descriptor a selector names, or repeats listing and choosing until one
 * matches or a deadline passes. selectDevice and waitForDevice share the same validity and
 * matching rules, so an invalid selector is refused the same way by both. The file keeps no state
 * between calls.
 */
#include "sdk/discovery.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include "sdk/interrupt.h"

namespace veltor {
namespace {

// waitForDevice uses this per-device limit whenever it probes, whatever the caller's own options
// hold.
constexpr std::chrono::milliseconds kSelectorProbeTimeout{1500};

// Only a field that is present but empty is invalid: a selector with no fields is valid and
// matches every eligible descriptor.
bool s_isInvalid(const DeviceSelector& selector) {
  return (selector.serial_number && selector.serial_number->empty()) ||
         (selector.custom_name && selector.custom_name->empty());
}

// Unprobed descriptors stay Unknown and so are eligible; a probe that found a mismatch or failed
// rules the device out.
bool s_isEligible(const DeviceDescriptor& descriptor) {
  return descriptor.compatibility == DeviceCompatibility::Unknown ||
         descriptor.compatibility == DeviceCompatibility::Compatible;
}

// The serial number a descriptor is known by: the firmware's when a probe read a non-empty one,
// else the USB serial number.
const std::string& s_serialOf(const DeviceDescriptor& descriptor) {
  if (descriptor.device_info && !descriptor.device_info->serial_number.empty()) {
    return descriptor.device_info->serial_number;
  }
  return descriptor.usb.serial_number;
}

bool s_matches(const DeviceDescriptor& descriptor, const DeviceSelector& selector) {
  if (!s_isEligible(descriptor)) return false;
  if (selector.serial_number && s_serialOf(descriptor) != *selector.serial_number) return false;
  // An unprobed descriptor has no device_info, so any custom-name or firmware-type condition
  // rejects it.
  if (selector.custom_name &&
      (!descriptor.device_info || descriptor.device_info->custom_name != *selector.custom_name)) {
    return false;
  }
  if (selector.firmware_type &&
      (!descriptor.device_info || descriptor.device_info->fw_type != *selector.firmware_type)) {
    return false;
  }
  return true;
}

// Sleeps the whole span, going on after a signal; any other failure ends the sleep early.
void s_sleepFor(std::chrono::milliseconds span) {
  const auto ms = span.count();
  // The span is split into seconds and nanoseconds: 1250 ms becomes {1, 250000000}.
  timespec request{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Now plus `timeout`, held at the clock's end for a timeout that would run past it.
std::chrono::steady_clock::time_point s_deadlineAfter(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // The room left before the clock's end is floored to whole milliseconds, so now + timeout cannot
  // overflow. For example, a timeout of milliseconds::max() gives a deadline of time_point::max().
  const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return timeout < room ? now + timeout : Clock::time_point::max();
}

}  // namespace

DeviceSelector DeviceSelector::bySerial(std::string serial_number) {
  DeviceSelector selector;
  selector.serial_number = std::move(serial_number);
  return selector;
}

DeviceSelector DeviceSelector::byCustomName(std::string custom_name) {
  DeviceSelector selector;
  selector.custom_name = std::move(custom_name);
  return selector;
}

const char* deviceDiscoveryErrorMessage(DeviceDiscoveryError error) {
  switch (error) {
    case DeviceDiscoveryError::None: return "no error";
    case DeviceDiscoveryError::UsbEnumerationFailed: return "USB enumeration failed";
    case DeviceDiscoveryError::InvalidSelector: return "invalid device selector";
    case DeviceDiscoveryError::DeviceNotFound: return "device not found";
    case DeviceDiscoveryError::MultipleMatches: return "selector matches multiple devices";
    case DeviceDiscoveryError::Timeout: return "timed out waiting for device";
  }
  return "unknown device discovery error";
}

DeviceDiscoveryResult discoverDevices(const DeviceDiscoveryOptions& options) {
  DeviceDiscoveryResult result;
  UsbBulkDiscoveryResult listed = discoverUsbBulkDevices(kDefaultUsbVendorId, kDefaultUsbProductId);
  if (listed.error) {
    result.error = DeviceDiscoveryError::UsbEnumerationFailed;
    result.usb_error = listed.error;
    return result;
  }
  result.devices.reserve(listed.devices.size());
  // Without a probe the listed entry is moved into the descriptor; probeDevice only reads it.
  for (UsbBulkDeviceInfo& device : listed.devices) {
    if (options.probe) {
      result.devices.push_back(probeDevice(device, options.probe_timeout));
    } else {
      DeviceDescriptor descriptor;
      // The display name is copied before the move on the next line, which leaves the source
      // unusable.
      descriptor.display_name = device.display_name;
      descriptor.usb = std::move(device);
      result.devices.push_back(std::move(descriptor));
    }
  }
  return result;
}

DeviceSelection selectDevice(std::span<const DeviceDescriptor> devices,
                             const DeviceSelector& selector) {
  DeviceSelection selection;
  if (s_isInvalid(selector)) {
    selection.error = DeviceDiscoveryError::InvalidSelector;
    return selection;
  }
  for (const DeviceDescriptor& descriptor : devices) {
    if (s_matches(descriptor, selector)) selection.matches.push_back(descriptor);
  }
  // No match gives DeviceNotFound, one gives the device, and two or more give MultipleMatches with
  // no device chosen.
  if (selection.matches.empty()) {
    selection.error = DeviceDiscoveryError::DeviceNotFound;
  } else if (selection.matches.size() == 1) {
    selection.device = selection.matches.front();
  } else {
    selection.error = DeviceDiscoveryError::MultipleMatches;
  }
  return selection;
}

DeviceSelection waitForDevice(const DeviceSelector& selector, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds pollInterval) {
  using Clock = std::chrono::steady_clock;
  DeviceSelection outcome;
  // A selector that can never match would only wait out its whole timeout.
  if (timeout.count() < 0 || pollInterval.count() <= 0 || s_isInvalid(selector)) {
    outcome.error = DeviceDiscoveryError::InvalidSelector;
    return outcome;
  }
  const Clock::time_point deadline = s_deadlineAfter(timeout);
  DeviceDiscoveryOptions options;
  // A selector by serial number alone does not probe, so it is compared with the USB serial
  // number.
  options.probe = selector.custom_name.has_value() || selector.firmware_type.has_value();
  options.probe_timeout = kSelectorProbeTimeout;

  while (true) {
    DeviceDiscoveryResult discovered = discoverDevices(options);
    if (discovered.error != DeviceDiscoveryError::None) {
      outcome.error = discovered.error;
      return outcome;
    }
    DeviceSelection selection = selectDevice(discovered.devices, selector);
    if (selection.device) return selection;
    // Several matches end the wait at once, because waiting longer would not make one of them
    // unique.
    if (selection.error == DeviceDiscoveryError::MultipleMatches) {
      outcome.error = selection.error;
      outcome.matches = std::move(selection.matches);
      return outcome;
    }

    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      outcome.error = DeviceDiscoveryError::Timeout;
      return outcome;
    }
    // Whatever is left is floored to whole milliseconds: with 0.4 ms left the sleep is 0 and is
    // skipped, and another pass runs before the deadline check ends the wait.
    const auto remaining = std::chrono::floor<std::chrono::milliseconds>(deadline - now);
    const auto sleep = pollInterval <= remaining ? pollInterval : remaining;
    if (sleep.count() > 0) {
      // The pause goes through the interruptible wait, so an interruption check installed in this
      // thread is asked while it sleeps.
      detail::s_interruptibleWait(
          sleep,
          [](std::chrono::milliseconds span) {
            s_sleepFor(span);
            return false;
          },
          [] {});
    }
  }
}

}  // namespace veltor
