// Probing one listed controller: the exchange with the device (through the seam) and the judgement
// of what it answered. The descriptor is built in place from the start and returned in every
// outcome; nothing is thrown or logged (but for detail::Interrupted, when this thread's
// interruption check stops the wait for the answer: the probe is then given up and closed).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "link/qn_link.h"
#include "sdk/arm_operations.h"
#include "sdk/device_seam.h"
#include "sdk/discovery.h"
#include "sdk/okp_endpoint.h"
#include "sdk/transport.h"

namespace veltor {
namespace {

// The exchange through the device's own USB bulk transport and a temporary protocol endpoint,
// configured as a connection's. The transport is made first and outlives the endpoint, whose
// destruction stops and joins its executor (quiescing the transport) before the transport closes
// the device and joins the USB event thread: no thread of the probe survives it.
detail::ProbeExchange s_exchangeThroughEndpoint(const UsbBulkDeviceInfo& device,
                                                std::chrono::milliseconds timeout) {
  using detail::OkpEndpointStatus;
  using detail::ProbeStage;
  detail::ProbeExchange out;

  const std::unique_ptr<Transport> transport = detail::makeBulkTransport(
      device.vendor_id, device.product_id, device.serial_number, device.port_path);
  const auto endpoint = std::make_unique<detail::OkpQuillnetEndpoint>();

  if (endpoint->initialize(detail::platformEndpointConfig()) != OkpEndpointStatus::Ok) {
    out.stage = ProbeStage::InitializationFailed;
    return out;
  }
  if (transport == nullptr ||
      endpoint->attachDirectTransport(*transport) != OkpEndpointStatus::Ok) {
    out.stage = ProbeStage::OpenFailed;
    out.open_error = transport != nullptr ? transport->lastError() : std::error_code{};
    return out;
  }
  if (endpoint->start() != OkpEndpointStatus::Ok) {
    out.stage = ProbeStage::StartFailed;
    return out;
  }

  // The request's own time limit is the probe's, held to what the endpoint accepts: a longer
  // timeout cut to 32 bits could become a tiny one, or 0.
  const auto limit_ms = static_cast<uint32_t>(std::min<std::chrono::milliseconds::rep>(
      timeout.count(), detail::OkpQuillnetEndpoint::kMaxTimeoutMs));
  const detail::OkpSubmitResult submitted = endpoint->getDeviceInfo(limit_ms);
  if (submitted.status != OkpEndpointStatus::Ok) {
    out.stage = ProbeStage::SubmissionFailed;
    return out;
  }

  detail::OkpOperationResult result;
  const OkpEndpointStatus waited =
      detail::s_waitOperation(*endpoint, submitted.id, timeout, result);
  if (waited != OkpEndpointStatus::Ok) {
    // The request's time limit and the wait are the same span: whichever of the two runs out
    // first, the controller did not answer in time.
    out.stage = waited == OkpEndpointStatus::Busy || waited == OkpEndpointStatus::TimedOut
                    ? ProbeStage::TimedOut
                    : ProbeStage::RemoteCallFailed;
    endpoint->abandonOperation(submitted.id);
    return out;
  }
  if (endpoint->takeDeviceInfo(submitted.id, result, out.device_info) != OkpEndpointStatus::Ok) {
    out.stage = ProbeStage::InvalidAnswer;
    endpoint->abandonOperation(submitted.id);
    return out;
  }
  out.stage = ProbeStage::Answered;
  return out;
}

// A failed open tells from the transport's last error whether the device is refused, held by
// another program or gone.
DeviceAccessStatus s_accessAfterFailedOpen(const std::error_code& error) {
  if (error == make_error_code(UsbError::PermissionDenied)) return DeviceAccessStatus::PermissionDenied;
  if (error == make_error_code(UsbError::InterfaceBusy)) return DeviceAccessStatus::Busy;
  if (error == make_error_code(UsbError::DeviceDisconnected) ||
      error == make_error_code(UsbError::DeviceNotFound)) {
    return DeviceAccessStatus::Disconnected;
  }
  return DeviceAccessStatus::Unavailable;
}

void s_fail(DeviceDescriptor& descriptor, DeviceAccessStatus access, std::string message) {
  descriptor.access = access;
  descriptor.compatibility = DeviceCompatibility::ProbeFailed;
  descriptor.error_message = std::move(message);
}

// The answer decides identity first: a firmware or USB serial number that is empty is unknown, not
// a mismatch. Only an accepted identity has its protocol version judged.
void s_judgeAnswer(DeviceDescriptor& descriptor, DeviceInfo info) {
  descriptor.access = DeviceAccessStatus::Ready;
  descriptor.device_info = std::move(info);
  descriptor.error_message.clear();
  const DeviceInfo& answer = *descriptor.device_info;
  const std::string& usb_serial = descriptor.usb.serial_number;

  if (!usb_serial.empty() && !answer.serial_number.empty() && usb_serial != answer.serial_number) {
    descriptor.compatibility = DeviceCompatibility::IdentityMismatch;
    descriptor.error_message = "USB serial and firmware serial do not match";
  } else if (isProtocolVersionCompatible(answer.protocol_version)) {
    descriptor.compatibility = DeviceCompatibility::Compatible;
  } else {
    descriptor.compatibility = DeviceCompatibility::ProtocolMismatch;
    descriptor.error_message = "unsupported OKP protocol version";
  }

  const std::string& custom = answer.custom_name;
  const std::string& usb_name = descriptor.usb.display_name;
  if (!custom.empty()) {
    descriptor.display_name =
        usb_name.empty() || usb_name == custom ? custom : custom + " (" + usb_name + ")";
  }
}

}  // namespace

namespace detail {

ProbeExchange exchangeProbe(const UsbBulkDeviceInfo& device, std::chrono::milliseconds timeout) {
  const auto seam = installedDeviceSeam();
  if (seam && seam->probe_exchange) return seam->probe_exchange(device, timeout);
  return s_exchangeThroughEndpoint(device, timeout);
}

}  // namespace detail

DeviceDescriptor probeDevice(const UsbBulkDeviceInfo& device, std::chrono::milliseconds timeout) {
  DeviceDescriptor descriptor;
  descriptor.usb = device;
  descriptor.display_name = device.display_name;

  if (timeout.count() <= 0) {
    s_fail(descriptor, DeviceAccessStatus::Unavailable, "probe timeout must be positive");
    return descriptor;
  }

  detail::ProbeExchange exchange = detail::exchangeProbe(device, timeout);
  using detail::ProbeStage;
  switch (exchange.stage) {
    case ProbeStage::InitializationFailed:
      s_fail(descriptor, DeviceAccessStatus::Unavailable, "Quillnet probe initialization failed");
      break;
    case ProbeStage::OpenFailed:
      descriptor.error_code = exchange.open_error;
      s_fail(descriptor, s_accessAfterFailedOpen(exchange.open_error),
             exchange.open_error.value() != 0 ? exchange.open_error.message()
                                              : "USB interface open failed");
      break;
    case ProbeStage::StartFailed:
      s_fail(descriptor, DeviceAccessStatus::Unavailable, "Quillnet probe start failed");
      break;
    case ProbeStage::SubmissionFailed:
      s_fail(descriptor, DeviceAccessStatus::Ready, "GetDeviceInfo submission failed");
      break;
    case ProbeStage::TimedOut:
      s_fail(descriptor, DeviceAccessStatus::Ready, "GetDeviceInfo probe timed out");
      break;
    case ProbeStage::RemoteCallFailed:
      s_fail(descriptor, DeviceAccessStatus::Ready, "GetDeviceInfo probe failed");
      break;
    case ProbeStage::InvalidAnswer:
      s_fail(descriptor, DeviceAccessStatus::Ready, "GetDeviceInfo response was invalid");
      break;
    case ProbeStage::Answered:
      s_judgeAnswer(descriptor, std::move(exchange.device_info));
      break;
  }
  return descriptor;
}

}  // namespace veltor
