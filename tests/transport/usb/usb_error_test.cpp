// Error codes, their category and the translation of libusb's codes, checked against the
// constants of the installed libusb itself.

#include <libusb.h>

#include <gtest/gtest.h>

#include "transport/usb/usb_backend.h"
#include "transport/usb/usb_bulk_device.h"

namespace {

// Values 0 to 11 each have their own text, while 12 and -1 both give the unknown-error text, so an
// out-of-range value still yields a message.
TEST(UsbErrorCategory, NameAndMessages) {
  EXPECT_STREQ(get_usb_category().name(), "tessary.usb");
  const std::pair<int, const char*> cases[] = {
      {0, "success"},
      {1, "USB device not found"},
      {2, "permission denied"},
      {3, "USB interface busy"},
      {4, "invalid argument"},
      {5, "USB device disconnected"},
      {6, "USB transfer timed out"},
      {7, "USB transfer cancelled"},
      {8, "USB endpoint stalled"},
      {9, "USB transfer overflow"},
      {10, "operation not supported"},
      {11, "USB I/O error"},
      {12, "unknown USB error"},
      {-1, "unknown USB error"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(get_usb_category().message(value), text) << value;
  }
  // An error code built from an enumerator reads its message through the same category.
  EXPECT_EQ(make_error_code(UsbError::IoError).message(), "USB I/O error");
}

TEST(UsbErrorCategory, CodesCompareByCategoryAndValue) {
  const std::error_code a = make_error_code(UsbError::DeviceNotFound);
  EXPECT_EQ(&a.category(), &get_usb_category());
  EXPECT_EQ(a.value(), 1);
  EXPECT_EQ(a, make_error_code(UsbError::DeviceNotFound));
  // Comparing with the bare enumerator relies on UsbError converting implicitly to an error code
  // in the USB category.
  EXPECT_EQ(a, UsbError::DeviceNotFound);
  EXPECT_NE(a, make_error_code(UsbError::PermissionDenied));
  // error_code equality compares the category as well as the value, so value 1 in the generic or
  // system category is not DeviceNotFound.
  EXPECT_NE(a, std::error_code(1, std::generic_category()));
  EXPECT_NE(a, std::error_code(1, std::system_category()));
  // Any non-zero value tests true; only value 0 means success.
  EXPECT_TRUE(static_cast<bool>(a));
}

TEST(UsbErrorMapping, LibusbReturnCodes) {
  // NO_MEM, OTHER and any unlisted code all collapse onto IoError, whether the code is negative
  // like -13 or positive like 7.
  const std::pair<int, UsbError> cases[] = {
      {LIBUSB_ERROR_IO, UsbError::IoError},
      {LIBUSB_ERROR_INVALID_PARAM, UsbError::InvalidArgument},
      {LIBUSB_ERROR_ACCESS, UsbError::PermissionDenied},
      {LIBUSB_ERROR_NO_DEVICE, UsbError::DeviceDisconnected},
      {LIBUSB_ERROR_NOT_FOUND, UsbError::DeviceNotFound},
      {LIBUSB_ERROR_BUSY, UsbError::InterfaceBusy},
      {LIBUSB_ERROR_TIMEOUT, UsbError::TransferTimeout},
      {LIBUSB_ERROR_OVERFLOW, UsbError::TransferOverflow},
      {LIBUSB_ERROR_PIPE, UsbError::EndpointStalled},
      {LIBUSB_ERROR_INTERRUPTED, UsbError::TransferCancelled},
      {LIBUSB_ERROR_NO_MEM, UsbError::IoError},
      {LIBUSB_ERROR_NOT_SUPPORTED, UsbError::NotSupported},
      {LIBUSB_ERROR_OTHER, UsbError::IoError},
      {-13, UsbError::IoError},
      {7, UsbError::IoError},
  };
  // Success maps to a default error_code, which has value 0 and tests false.
  EXPECT_FALSE(usb_backend::error_from_libusb(LIBUSB_SUCCESS));
  EXPECT_EQ(usb_backend::error_from_libusb(LIBUSB_SUCCESS), std::error_code());
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(usb_backend::error_from_libusb(code), expected) << code;
  }
}

TEST(UsbErrorMapping, TransferStatuses) {
  const std::pair<int, UsbError> cases[] = {
      {LIBUSB_TRANSFER_ERROR, UsbError::IoError},
      {LIBUSB_TRANSFER_TIMED_OUT, UsbError::TransferTimeout},
      {LIBUSB_TRANSFER_CANCELLED, UsbError::TransferCancelled},
      {LIBUSB_TRANSFER_STALL, UsbError::EndpointStalled},
      {LIBUSB_TRANSFER_NO_DEVICE, UsbError::DeviceDisconnected},
      {LIBUSB_TRANSFER_OVERFLOW, UsbError::TransferOverflow},
      {7, UsbError::IoError},
      {-1, UsbError::IoError},
  };
  // Only COMPLETED gives an empty code; any status not in the table, such as 7 or -1, falls back
  // to IoError.
  EXPECT_EQ(usb_backend::error_from_transfer_status(LIBUSB_TRANSFER_COMPLETED), std::error_code());
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(usb_backend::error_from_transfer_status(status), expected) << status;
  }
}

}  // namespace
