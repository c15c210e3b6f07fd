// Connecting to a controller: the error reasons of the connect operations and every step of
// Arm::connect and Arm::create that does not depend on the Arm itself - the descriptor check, the
// transport for each road, what a failed connection's exception means, the road through discovery
// and selection, and the reading of "usb://", "serial://" and "udp://" URIs with the messages
// Arm::create writes on standard error.
//
// The roads are templates over `open`, the step that builds the connection on a transport:
//   open(std::unique_ptr<Transport> transport, const std::string& usb_serial) -> Connection
// where Connection is a pointer-like owner (std::unique_ptr<Arm>), empty when default-made; open
// either returns a non-empty one or throws. The roads return an empty Connection on any failure.
//
//   detail::ArmConnectReport report;
//   auto arm = detail::openDescriptor(descriptor, report, open);   // Arm::connect(descriptor)
//   auto arm = detail::connectSelector(selector, report, open);    // Arm::connect(selector)
//   auto arm = detail::createFromUri(uri, open);                   // Arm::create(uri)
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "discovery.h"
#include "transport_interface.h"
#include "usb_discovery.h"

namespace veltor {

// Why a connection was not made.
enum class ArmConnectionError : int {
  None = 0,
  UsbEnumerationFailed = 1,
  InvalidSelector = 2,
  DeviceNotFound = 3,
  MultipleMatches = 4,
  PermissionDenied = 5,
  InterfaceBusy = 6,
  Disconnected = 7,
  IncompatibleDevice = 8,
  ControlUnavailable = 9,
  TransportFailed = 10,
  ProtocolFailed = 11,
};

const char* armConnectionErrorMessage(ArmConnectionError error);

namespace detail {

// Everything a connect result reports besides the arm, in the result's order and with its
// initial values.
struct ArmConnectReport {
  std::optional<DeviceDescriptor> device;    // the descriptor connected or refused
  std::vector<DeviceDescriptor> candidates;  // every match when a selection found several
  ArmConnectionError error = ArmConnectionError::None;
  std::error_code error_code{0, std::system_category()};
  std::string detail;  // for people; empty on success
};

// Discovery and selection errors as connection errors: the first five by value, a timeout as not
// found, anything else as a protocol failure.
ArmConnectionError armConnectionErrorFor(DeviceDiscoveryError error);

// A transport's error code as a connection error: the USB library's permission, busy, gone and
// not-found codes by name (category and value both), anything else, none included, as a transport
// failure.
ArmConnectionError armConnectionErrorFor(const std::error_code& transport_error);

// The check before anything is opened: a refusing access status wins over a refusing
// compatibility. True, with the report's error, error code and detail set, when refused.
bool refuseDescriptor(const DeviceDescriptor& descriptor, ArmConnectReport& report);

// What an exception out of building the connection means, into the report (the arm stays empty):
// a refused version or identity, a transport failure by its code, a refused control lease, or a
// protocol failure for anything else.
void classifyConnectFailure(const std::exception& failure, ArmConnectReport& report);

// The USB bulk transport for the descriptor's device, through the device seam.
std::unique_ptr<Transport> makeDescriptorTransport(const DeviceDescriptor& descriptor);

// Probing only when the selector names what a probe reads (custom name, firmware type).
DeviceDiscoveryOptions discoveryOptionsFor(const DeviceSelector& selector);

// Discovers and selects the one device the selector names; on failure the report tells why (with
// every match for MultipleMatches) and the result is empty.
std::optional<DeviceDescriptor> chooseDevice(const DeviceSelector& selector,
                                             ArmConnectReport& report);

// The descriptor of a device that a "usb://" URI resolved to, not probed.
DeviceDescriptor unprobedDescriptor(const UsbBulkDeviceInfo& device);

// --- URIs of Arm::create ----------------------------------------------------------------------
//   usb://...                 resolved by resolveUsbBulkDevice (the whole URI)
//   serial://PATH             the path verbatim, not empty
//   udp://HOST[:PORT]         split at the last ':'; PORT decimal digits only, 0 to 65535
//   udp://[IPV6][:PORT]       the bracketed form: the address without its brackets
//   udp://...?peer=PEERHOST:PEERPORT
//                             the controller's address, fixed: only its datagrams are taken and
//                             the connection may speak first. PEERHOST is an IPv4 address or a
//                             bracketed IPv6 one, of the bind address's family; PEERPORT 1 to
//                             65535. No other query is known.
// The port is 5080 when absent. Schemes are exact, case-sensitive prefixes.

inline constexpr uint16_t kDefaultUdpPort = 5080;
inline constexpr uint32_t kSerialBaud = 115200;

enum class ArmUriError { UnknownScheme, EmptySerialPath, EmptyHost, InvalidPort, InvalidPeer };
struct UsbUri {};
struct SerialUri {
  std::string path;
};
struct UdpUri {
  std::string host;
  uint16_t port = kDefaultUdpPort;
  std::string peer_host;   // empty: the controller is learned from its first datagram
  uint16_t peer_port = 0;  // 0 without a peer
};
using ArmUri = std::variant<ArmUriError, UsbUri, SerialUri, UdpUri>;

ArmUri parseArmUri(std::string_view uri);

// The serial or UDP transport a parsed URI names; null for the other alternatives.
std::unique_ptr<Transport> makeUriTransport(const ArmUri& uri);

// Arm::create's messages, each a whole line.
std::string armCreateUriErrorMessage(ArmUriError error, std::string_view uri);
std::string armCreateUnresolvedMessage(std::string_view uri, const UsbBulkSelection& selection);
std::string armCreateFailedMessage(std::string_view detail);
// Writes one message to standard error in one piece.
void writeArmCreateMessage(std::string_view message);

// --- the roads ---------------------------------------------------------------------------------

template <class Open>
using ConnectionOf = std::invoke_result_t<Open&, std::unique_ptr<Transport>, const std::string&>;

// Arm::connect with a descriptor: the report starts with a copy of it; a refused descriptor opens
// nothing; otherwise the device's USB bulk transport is handed to `open` with the USB serial
// number, which the connection compares with the firmware's.
template <class Open>
ConnectionOf<Open> openDescriptor(const DeviceDescriptor& descriptor, ArmConnectReport& report,
                                  Open& open) {
  report = ArmConnectReport{};
  report.device = descriptor;
  if (refuseDescriptor(descriptor, report)) return ConnectionOf<Open>{};
  try {
    return open(makeDescriptorTransport(descriptor), descriptor.usb.serial_number);
  } catch (const std::exception& failure) {
    classifyConnectFailure(failure, report);
    return ConnectionOf<Open>{};
  }
}

// Arm::connect with a selector (and, with an empty one, Arm::connect()).
template <class Open>
ConnectionOf<Open> connectSelector(const DeviceSelector& selector, ArmConnectReport& report,
                                   Open& open) {
  const std::optional<DeviceDescriptor> chosen = chooseDevice(selector, report);
  if (!chosen) return ConnectionOf<Open>{};
  return openDescriptor(*chosen, report, open);
}

// Arm::create: every failure is one message on standard error and an empty result. Serial and
// UDP connections pass no USB serial number.
template <class Open>
ConnectionOf<Open> createFromUri(const std::string& uri, Open& open) {
  using Connection = ConnectionOf<Open>;
  try {
    const ArmUri parsed = parseArmUri(uri);
    if (const ArmUriError* error = std::get_if<ArmUriError>(&parsed)) {
      writeArmCreateMessage(armCreateUriErrorMessage(*error, uri));
      return Connection{};
    }
    if (std::holds_alternative<UsbUri>(parsed)) {
      const UsbBulkSelection selection = resolveUsbBulkDevice(uri);
      if (!selection.device || selection.error != UsbDiscoveryError::None) {
        writeArmCreateMessage(armCreateUnresolvedMessage(uri, selection));
        return Connection{};
      }
      ArmConnectReport report;
      Connection connection = openDescriptor(unprobedDescriptor(*selection.device), report, open);
      if (!connection || report.error != ArmConnectionError::None) {
        writeArmCreateMessage(armCreateFailedMessage(report.detail));
        return Connection{};
      }
      return connection;
    }
    return open(makeUriTransport(parsed), std::string{});
  } catch (const std::exception& failure) {
    writeArmCreateMessage(armCreateFailedMessage(failure.what()));
    return Connection{};
  }
}

}  // namespace detail
}  // namespace veltor
