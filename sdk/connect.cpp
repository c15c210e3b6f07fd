#include "sdk/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "sdk/device_seam.h"
#include "sdk/exception.h"
#include "sdk/transport.h"
#include "transport/usb/usb_bulk_device.h"

namespace veltor {
namespace {

// parseArmUri returns an empty UsbUri for anything after this prefix; the text after it is not
// read.
constexpr std::string_view kUsbScheme = "usb://";
constexpr std::string_view kSerialScheme = "serial://";
constexpr std::string_view kUdpScheme = "udp://";
// Passed to every UdpTransport that makeUriTransport builds.
constexpr std::chrono::milliseconds kUdpTimeout{1000};
// Set on the discovery options even when the selector needs no probe.
constexpr std::chrono::milliseconds kSelectorProbeTimeout{1500};

// Value 0 in the system category, which tests as no error.
std::error_code s_noError() { return std::error_code(0, std::system_category()); }

// Overwrites the error, code and detail together; the candidate list is left as it is.
void s_fail(detail::ArmConnectReport& report, ArmConnectionError error, std::error_code code,
            std::string detail) {
  report.error = error;
  report.error_code = code;
  report.detail = std::move(detail);
}

// A port is decimal digits and nothing else, at most 65535: no sign, no blanks, no trailing text
// and no silent wrap into 16 bits.
std::optional<uint16_t> s_parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the value small: at most 65535 × 10 + 9 before the test.
    // Example: "65536" is rejected at its fifth digit, while "070" is read as 70.
    if (value > 0xFFFF) return std::nullopt;
  }
  // Port 0 passes here; only a peer port rejects it.
  return static_cast<uint16_t>(value);
}

detail::ArmUri s_udpUri(std::string_view host, std::string_view port) {
  const std::optional<uint16_t> number = s_parsePort(port);
  // The port is read first, so a bad port is reported even when the host is empty as well.
  if (!number) return detail::ArmUriError::InvalidPort;
  if (host.empty()) return detail::ArmUriError::EmptyHost;
  // An empty peer host and peer port 0 mean no peer; makeUriTransport tests the port.
  return detail::UdpUri{std::string(host), *number, {}, 0};
}

// The address family of an IP literal (an IPv6 one may carry a "%scope"); AF_UNSPEC for
// anything else.
int s_addressFamily(std::string_view host) {
  // The scope is cut before parsing: "fe80::1%eth0" is tested as "fe80::1".
  const std::string text(host.substr(0, host.find('%')));
  unsigned char buffer[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return AF_INET;
  // Only text holding a colon is tried as IPv6.
  if (host.find(':') != std::string_view::npos &&
      ::inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    return AF_INET6;
  }
  // Host names and anything else unparsable give AF_UNSPEC, which callers treat differently for
  // the bind address and the peer.
  return AF_UNSPEC;
}

// "peer=HOST:PORT" or "peer=[IPV6]:PORT", checked against the bind address: an IP literal of the
// same family (when the bind address is a literal at all; one that is not fails when the socket
// is bound) and a port that can be sent to.
detail::ArmUri s_withPeer(detail::UdpUri uri, std::string_view query) {
  constexpr std::string_view kPeer = "peer=";
  // The whole query after "peer=" is the value, so trailing text such as "&x" ends up in the port
  // and fails its parse.
  if (!query.starts_with(kPeer)) return detail::ArmUriError::InvalidPeer;
  const std::string_view value = query.substr(kPeer.size());
  std::string_view host;
  std::string_view port;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    // An empty substring after ']' means no port; unlike the bind address, a peer always needs
    // one.
    if (close == std::string_view::npos || value.substr(close + 1, 1) != ":") {
      return detail::ArmUriError::InvalidPeer;
    }
    // The value starts with '[', so close is at least 1; "[]" gives an empty host, which fails the
    // family check.
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
    if (s_addressFamily(host) != AF_INET6) return detail::ArmUriError::InvalidPeer;
  } else {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return detail::ArmUriError::InvalidPeer;
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    // The peer must be an IPv4 or IPv6 literal; a host name is refused.
    if (s_addressFamily(host) != AF_INET) return detail::ArmUriError::InvalidPeer;
  }
  const std::optional<uint16_t> number = s_parsePort(port);
  if (!number || *number == 0) return detail::ArmUriError::InvalidPeer;
  const int bind_family = s_addressFamily(uri.host);
  if (bind_family != AF_UNSPEC && bind_family != s_addressFamily(host)) {
    return detail::ArmUriError::InvalidPeer;
  }
  uri.peer_host = std::string(host);
  uri.peer_port = *number;
  return uri;
}

detail::ArmUri s_parseUdpAddress(std::string_view text) {
  if (text.empty()) return detail::ArmUriError::EmptyHost;
  // "[address]" or "[address]:port": an IPv6 address holds colons of its own.
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close != std::string_view::npos) {
      const std::string_view host = text.substr(1, close - 1);
      const std::string_view rest = text.substr(close + 1);
      if (rest.empty()) {
        if (host.empty()) return detail::ArmUriError::EmptyHost;
        // Example: "[::1]" gives host "::1" on the default UDP port.
        return detail::UdpUri{std::string(host), detail::kDefaultUdpPort, {}, 0};
      }
      if (rest.front() == ':') return s_udpUri(host, rest.substr(1));
    }
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return detail::UdpUri{std::string(text), detail::kDefaultUdpPort, {}, 0};
  }
  return s_udpUri(text.substr(0, colon), text.substr(colon + 1));
}

// The bind address is what comes before the first '?'; the query after it names the peer.
detail::ArmUri s_parseUdp(std::string_view text) {
  // Only the first '?' splits; any later '?' belongs to the query.
  const size_t mark = text.find('?');
  detail::ArmUri address = s_parseUdpAddress(text.substr(0, mark));
  if (mark == std::string_view::npos) return address;
  const detail::UdpUri* uri = std::get_if<detail::UdpUri>(&address);
  // An error in the bind address is returned as it is, so it is reported before the peer is looked
  // at.
  if (uri == nullptr) return address;
  return s_withPeer(*uri, text.substr(mark + 1));
}

}  // namespace

// Each enumerator has its own text; any other value falls through to "unknown connection error".
const char* armConnectionErrorMessage(ArmConnectionError error) {
  switch (error) {
    case ArmConnectionError::None: return "no error";
    case ArmConnectionError::UsbEnumerationFailed: return "USB enumeration failed";
    case ArmConnectionError::InvalidSelector: return "invalid device selector";
    case ArmConnectionError::DeviceNotFound: return "device not found";
    case ArmConnectionError::MultipleMatches: return "selector matches multiple devices";
    case ArmConnectionError::PermissionDenied: return "USB device permission denied";
    case ArmConnectionError::InterfaceBusy: return "USB interface is busy";
    case ArmConnectionError::Disconnected: return "USB device disconnected";
    case ArmConnectionError::IncompatibleDevice: return "incompatible device";
    case ArmConnectionError::ControlUnavailable: return "device control is unavailable";
    case ArmConnectionError::TransportFailed: return "transport connection failed";
    case ArmConnectionError::ProtocolFailed: return "protocol connection failed";
  }
  return "unknown connection error";
}

namespace detail {

ArmConnectionError armConnectionErrorFor(DeviceDiscoveryError error) {
  switch (error) {
    case DeviceDiscoveryError::None: return ArmConnectionError::None;
    case DeviceDiscoveryError::UsbEnumerationFailed:
      return ArmConnectionError::UsbEnumerationFailed;
    case DeviceDiscoveryError::InvalidSelector: return ArmConnectionError::InvalidSelector;
    case DeviceDiscoveryError::DeviceNotFound: return ArmConnectionError::DeviceNotFound;
    case DeviceDiscoveryError::MultipleMatches: return ArmConnectionError::MultipleMatches;
    // A discovery timeout is reported as DeviceNotFound.
    case DeviceDiscoveryError::Timeout: return ArmConnectionError::DeviceNotFound;
  }
  // Discovery values not listed become ProtocolFailed.
  return ArmConnectionError::ProtocolFailed;
}

ArmConnectionError armConnectionErrorFor(const std::error_code& transport_error) {
  // A transport DeviceNotFound maps to Disconnected; every code not listed, USB or not, maps to
  // TransportFailed.
  if (transport_error == make_error_code(UsbError::PermissionDenied)) {
    return ArmConnectionError::PermissionDenied;
  }
  if (transport_error == make_error_code(UsbError::InterfaceBusy)) {
    return ArmConnectionError::InterfaceBusy;
  }
  if (transport_error == make_error_code(UsbError::DeviceDisconnected) ||
      transport_error == make_error_code(UsbError::DeviceNotFound)) {
    return ArmConnectionError::Disconnected;
  }
  return ArmConnectionError::TransportFailed;
}

bool refuseDescriptor(const DeviceDescriptor& descriptor, ArmConnectReport& report) {
  ArmConnectionError error = ArmConnectionError::None;
  // Access is checked first, so a descriptor that is both busy and incompatible reports
  // InterfaceBusy.
  switch (descriptor.access) {
    case DeviceAccessStatus::PermissionDenied: error = ArmConnectionError::PermissionDenied; break;
    case DeviceAccessStatus::Busy: error = ArmConnectionError::InterfaceBusy; break;
    case DeviceAccessStatus::Disconnected: error = ArmConnectionError::Disconnected; break;
    default: break;
  }
  if (error == ArmConnectionError::None) {
    switch (descriptor.compatibility) {
      case DeviceCompatibility::ProtocolMismatch:
      case DeviceCompatibility::IdentityMismatch:
      case DeviceCompatibility::ProbeFailed: error = ArmConnectionError::IncompatibleDevice; break;
      default: break;
    }
  }
  // False leaves the report untouched and lets the connection go ahead.
  if (error == ArmConnectionError::None) return false;
  // The descriptor's own message is preferred, falling back to the generic text for the error.
  s_fail(report, error, descriptor.error_code,
         descriptor.error_message.empty() ? armConnectionErrorMessage(error)
                                          : descriptor.error_message);
  return true;
}

void classifyConnectFailure(const std::exception& failure, ArmConnectReport& report) {
  // The casts run in order and the first match wins; only a NetworkException carries its
  // error_code into the report, mapped through armConnectionErrorFor.
  if (dynamic_cast<const IncompatibleVersionException*>(&failure) != nullptr) {
    s_fail(report, ArmConnectionError::IncompatibleDevice, s_noError(), failure.what());
  } else if (const auto* network = dynamic_cast<const NetworkException*>(&failure)) {
    s_fail(report, armConnectionErrorFor(network->code()), network->code(), failure.what());
  } else if (dynamic_cast<const CommandException*>(&failure) != nullptr) {
    s_fail(report, ArmConnectionError::ControlUnavailable, s_noError(), failure.what());
  } else {
    s_fail(report, ArmConnectionError::ProtocolFailed, s_noError(), failure.what());
  }
}

std::unique_ptr<Transport> makeDescriptorTransport(const DeviceDescriptor& descriptor) {
  const UsbBulkDeviceInfo& usb = descriptor.usb;
  return makeBulkTransport(usb.vendor_id, usb.product_id, usb.serial_number, usb.port_path);
}

DeviceDiscoveryOptions discoveryOptionsFor(const DeviceSelector& selector) {
  DeviceDiscoveryOptions options;
  // Probing is turned on only when the selector names a custom name or a firmware type.
  options.probe = selector.custom_name.has_value() || selector.firmware_type.has_value();
  options.probe_timeout = kSelectorProbeTimeout;
  return options;
}

std::optional<DeviceDescriptor> chooseDevice(const DeviceSelector& selector,
                                             ArmConnectReport& report) {
  // The report is reset first, so a success returns with a cleared report rather than an earlier
  // failure.
  report = ArmConnectReport{};
  DeviceDiscoveryResult discovered = discoverDevices(discoveryOptionsFor(selector));
  if (discovered.error != DeviceDiscoveryError::None) {
    s_fail(report, armConnectionErrorFor(discovered.error), discovered.usb_error,
           deviceDiscoveryErrorMessage(discovered.error));
    return std::nullopt;
  }
  DeviceSelection selection = selectDevice(discovered.devices, selector);
  // A failed selection keeps its matches as candidates, so the report lists them.
  if (!selection.device || selection.error != DeviceDiscoveryError::None) {
    s_fail(report, armConnectionErrorFor(selection.error), s_noError(),
           deviceDiscoveryErrorMessage(selection.error));
    report.candidates = std::move(selection.matches);
    return std::nullopt;
  }
  return std::move(selection.device);
}

// Access NotProbed and compatibility Unknown match no case in refuseDescriptor, so such a
// descriptor is never refused.
DeviceDescriptor unprobedDescriptor(const UsbBulkDeviceInfo& device) {
  DeviceDescriptor descriptor;
  descriptor.usb = device;
  descriptor.access = DeviceAccessStatus::NotProbed;
  descriptor.compatibility = DeviceCompatibility::Unknown;
  descriptor.error_code = s_noError();
  descriptor.display_name = device.display_name;
  return descriptor;
}

ArmUri parseArmUri(std::string_view uri) {
  // The prefixes are tested in order and are case-sensitive; anything else gives UnknownScheme.
  if (uri.starts_with(kUsbScheme)) return UsbUri{};
  if (uri.starts_with(kSerialScheme)) {
    const std::string_view path = uri.substr(kSerialScheme.size());
    if (path.empty()) return ArmUriError::EmptySerialPath;
    return SerialUri{std::string(path)};
  }
  if (uri.starts_with(kUdpScheme)) return s_parseUdp(uri.substr(kUdpScheme.size()));
  return ArmUriError::UnknownScheme;
}

std::unique_ptr<Transport> makeUriTransport(const ArmUri& uri) {
  if (const SerialUri* serial = std::get_if<SerialUri>(&uri)) {
    return std::make_unique<TessaryUSBTransport>(serial->path, kSerialBaud);
  }
  if (const UdpUri* udp = std::get_if<UdpUri>(&uri)) {
    auto transport = std::make_unique<UdpTransport>(udp->host, udp->port, kUdpTimeout);
    // The peer is set only for a nonzero port, and s_withPeer never stores 0.
    if (udp->peer_port != 0) transport->setPeer(udp->peer_host, udp->peer_port);
    return transport;
  }
  // A UsbUri, or any other variant, gives nullptr here.
  return nullptr;
}

std::string armCreateUriErrorMessage(ArmUriError error, std::string_view uri) {
  // The default lead serves UnknownScheme; EmptySerialPath returns without echoing the URI.
  const char* lead = "Arm::create: unknown URI scheme '";
  switch (error) {
    case ArmUriError::UnknownScheme: break;
    case ArmUriError::EmptySerialPath: return "Arm::create: empty serial path\n";
    case ArmUriError::EmptyHost: lead = "Arm::create: empty host in '"; break;
    case ArmUriError::InvalidPort: lead = "Arm::create: invalid port in '"; break;
    case ArmUriError::InvalidPeer: lead = "Arm::create: invalid peer in '"; break;
  }
  std::string message(lead);
  message.append(uri);
  message.append("'\n");
  return message;
}

std::string armCreateUnresolvedMessage(std::string_view uri, const UsbBulkSelection& selection) {
  std::string message = "Arm::create: ";
  message += usbDiscoveryErrorMessage(selection.error);
  message += " for '";
  message += uri;
  message += "'";
  // Multiple matches report their count; otherwise a nonzero enumeration error adds its system
  // message.
  if (selection.error == UsbDiscoveryError::MultipleMatches) {
    message += " (";
    message += std::to_string(selection.match_count);
    message += " matches; use an exact URI)";
  } else if (selection.enumeration_error.value() != 0) {
    message += ": ";
    message += selection.enumeration_error.message();
  }
  message += "\n";
  return message;
}

std::string armCreateFailedMessage(std::string_view detail) {
  std::string message("Arm::create failed: ");
  message.append(detail);
  message.append("\n");
  return message;
}

void writeArmCreateMessage(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  // Flushed at once so the message does not sit in the stream's buffer.
  std::fflush(stderr);
}

}  // namespace detail
}  // namespace veltor
