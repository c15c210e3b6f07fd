/*
 * Gives USB failures their own std::error_code category and message strings, and converts libusb
 * return codes and transfer statuses into those codes. It also keeps one process-wide pointer to a
 * replacement backend. current() returns that backend when one is installed and libusb_backend()
 * otherwise.
 */
#include <atomic>
#include <string>

#include "transport/usb/usb_backend.h"
#include "transport/usb/usb_bulk_device.h"

namespace {

class UsbErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessary.usb"; }

  // Values with no matching case, such as an arbitrary int cast to UsbError, fall through to the
  // generic "unknown USB error".
  std::string message(int value) const override {
    switch (static_cast<UsbError>(value)) {
      case UsbError::Success: return "success";
      case UsbError::DeviceNotFound: return "USB device not found";
      case UsbError::PermissionDenied: return "permission denied";
      case UsbError::InterfaceBusy: return "USB interface busy";
      case UsbError::InvalidArgument: return "invalid argument";
      case UsbError::DeviceDisconnected: return "USB device disconnected";
      case UsbError::TransferTimeout: return "USB transfer timed out";
      case UsbError::TransferCancelled: return "USB transfer cancelled";
      case UsbError::EndpointStalled: return "USB endpoint stalled";
      case UsbError::TransferOverflow: return "USB transfer overflow";
      case UsbError::NotSupported: return "operation not supported";
      case UsbError::IoError: return "USB I/O error";
    }
    return "unknown USB error";
  }
};

// Null means no override is installed. Callers of current() then get the libusb backend.
std::atomic<usb_backend::Backend*> g_installed{nullptr};

}  // namespace

const std::error_category& get_usb_category() noexcept {
  // A function-local static is built once and is thread-safe since C++11, so every USB error_code
  // refers to the same category object and compares equal.
  static const UsbErrorCategory category;
  return category;
}

std::error_code make_error_code(UsbError error) noexcept {
  return {static_cast<int>(error), get_usb_category()};
}

namespace usb_backend {

Backend& current() {
  Backend* installed = g_installed.load(std::memory_order_acquire);
  // The acquire load pairs with the exchange in install(), so writes made to a backend before it
  // was installed are visible here.
  return installed != nullptr ? *installed : libusb_backend();
}

Backend* install(Backend* backend) noexcept {
  // Returns the previously installed pointer so it can be restored later. Installing nullptr
  // brings back the libusb default. Only a pointer is stored, so the installed backend must stay
  // alive while it is installed.
  return g_installed.exchange(backend, std::memory_order_acq_rel);
}

std::error_code error_from_libusb(int code) noexcept {
  switch (code) {
    // A default-constructed error_code tests false, meaning success.
    case kSuccess: return {};
    case kErrorIo: return UsbError::IoError;
    case kErrorInvalidParam: return UsbError::InvalidArgument;
    case kErrorAccess: return UsbError::PermissionDenied;
    case kErrorNoDevice: return UsbError::DeviceDisconnected;
    case kErrorNotFound: return UsbError::DeviceNotFound;
    case kErrorBusy: return UsbError::InterfaceBusy;
    case kErrorTimeout: return UsbError::TransferTimeout;
    case kErrorOverflow: return UsbError::TransferOverflow;
    case kErrorPipe: return UsbError::EndpointStalled;
    case kErrorInterrupted: return UsbError::TransferCancelled;
    // Out-of-memory has no UsbError value of its own and folds into IoError, as do unlisted codes.
    case kErrorNoMem: return UsbError::IoError;
    case kErrorNotSupported: return UsbError::NotSupported;
    default: return UsbError::IoError;
  }
}

std::error_code error_from_transfer_status(int status) noexcept {
  switch (status) {
    // Only a completed transfer yields success. Any unrecognised status becomes IoError.
    case kTransferCompleted: return {};
    case kTransferError: return UsbError::IoError;
    case kTransferTimedOut: return UsbError::TransferTimeout;
    case kTransferCancelled: return UsbError::TransferCancelled;
    case kTransferStall: return UsbError::EndpointStalled;
    case kTransferNoDevice: return UsbError::DeviceDisconnected;
    case kTransferOverflow: return UsbError::TransferOverflow;
    default: return UsbError::IoError;
  }
}

}  // namespace usb_backend
