// The production backend: a thin forwarding layer onto libusb. It adds nothing but the
// translation between libusb's records and the backend's own.

#include <libusb.h>

#include <cstddef>
#include <new>

#include "transport/usb/usb_backend.h"

namespace usb_backend {
namespace {

// These checks pin each backend code to libusb's own constant, so codes pass through the
// forwarding methods as plain ints and error_from_libusb can map them without translating; a
// mismatch on either side stops the build.
static_assert(kErrorIo == LIBUSB_ERROR_IO && kErrorInvalidParam == LIBUSB_ERROR_INVALID_PARAM &&
              kErrorAccess == LIBUSB_ERROR_ACCESS && kErrorNoDevice == LIBUSB_ERROR_NO_DEVICE &&
              kErrorNotFound == LIBUSB_ERROR_NOT_FOUND && kErrorBusy == LIBUSB_ERROR_BUSY &&
              kErrorTimeout == LIBUSB_ERROR_TIMEOUT && kErrorOverflow == LIBUSB_ERROR_OVERFLOW &&
              kErrorPipe == LIBUSB_ERROR_PIPE && kErrorInterrupted == LIBUSB_ERROR_INTERRUPTED &&
              kErrorNoMem == LIBUSB_ERROR_NO_MEM &&
              kErrorNotSupported == LIBUSB_ERROR_NOT_SUPPORTED && kErrorOther == LIBUSB_ERROR_OTHER);
// on_native_done copies libusb's status into Transfer::status by a plain cast, which is only right
// while these values agree.
static_assert(kTransferCompleted == LIBUSB_TRANSFER_COMPLETED &&
              kTransferError == LIBUSB_TRANSFER_ERROR &&
              kTransferTimedOut == LIBUSB_TRANSFER_TIMED_OUT &&
              kTransferCancelled == LIBUSB_TRANSFER_CANCELLED &&
              kTransferStall == LIBUSB_TRANSFER_STALL &&
              kTransferNoDevice == LIBUSB_TRANSFER_NO_DEVICE &&
              kTransferOverflow == LIBUSB_TRANSFER_OVERFLOW);
static_assert(kTransferTypeBulk == LIBUSB_TRANSFER_TYPE_BULK);

// The backend's opaque handles are the libusb pointers themselves, reinterpreted; no wrapper
// object sits behind Context, Device or Handle.
libusb_context* native(Context* c) { return reinterpret_cast<libusb_context*>(c); }
libusb_device* native(Device* d) { return reinterpret_cast<libusb_device*>(d); }
libusb_device_handle* native(Handle* h) { return reinterpret_cast<libusb_device_handle*>(h); }

// The backend's transfer record with the libusb transfer that carries it.
struct LibusbTransfer {
  // Must stay the first member: free_transfer, submit_transfer and cancel_transfer cast a
  // Transfer* straight back to the wrapper, as the offsetof check below enforces.
  Transfer transfer;
  libusb_transfer* native = nullptr;
};

// Runs from inside libusb's event handling, so only within handle_events_timeout; it fills in the
// outcome before the library's callback reads it.
void LIBUSB_CALL on_native_done(libusb_transfer* native_transfer) {
  auto* wrapper = static_cast<LibusbTransfer*>(native_transfer->user_data);
  wrapper->transfer.status = static_cast<int>(native_transfer->status);
  wrapper->transfer.actual_length = native_transfer->actual_length;
  // The library's own user_data in Transfer was never given to libusb, so its context survives the
  // round trip unchanged.
  wrapper->transfer.callback(&wrapper->transfer);
}

class LibusbBackend final : public Backend {
 public:
  // The handle is written back whatever libusb_init returns; callers check the code before using
  // it.
  int init(Context** context) override {
    libusb_context* c = nullptr;
    const int r = libusb_init(&c);
    *context = reinterpret_cast<Context*>(c);
    return r;
  }
  void exit(Context* context) override { libusb_exit(native(context)); }

  // Negative counts are libusb error codes, passed on unchanged.
  long get_device_list(Context* context, Device*** list) override {
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(native(context), &devices);
    *list = reinterpret_cast<Device**>(devices);
    return static_cast<long>(n);
  }
  void free_device_list(Device** list, bool unref_devices) override {
    libusb_free_device_list(reinterpret_cast<libusb_device**>(list), unref_devices ? 1 : 0);
  }

  // The out record is filled only on success; on failure it keeps what the caller put there.
  int get_device_descriptor(Device* device, DeviceDescriptor* out) override {
    libusb_device_descriptor d{};
    const int r = libusb_get_device_descriptor(native(device), &d);
    if (r == 0) {
      out->id_vendor = d.idVendor;
      out->id_product = d.idProduct;
      out->i_manufacturer = d.iManufacturer;
      out->i_product = d.iProduct;
      out->i_serial_number = d.iSerialNumber;
    }
    return r;
  }
  uint8_t get_bus_number(Device* device) override { return libusb_get_bus_number(native(device)); }
  uint8_t get_device_address(Device* device) override {
    return libusb_get_device_address(native(device));
  }
  int get_port_numbers(Device* device, uint8_t* ports, int length) override {
    return libusb_get_port_numbers(native(device), ports, length);
  }

  // As with init, the handle is written back even on failure.
  int open(Device* device, Handle** handle) override {
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(native(device), &h);
    *handle = reinterpret_cast<Handle*>(h);
    return r;
  }
  void close(Handle* handle) override { libusb_close(native(handle)); }

  int get_string_descriptor_ascii(Handle* handle, uint8_t index, unsigned char* data,
                                  int length) override {
    return libusb_get_string_descriptor_ascii(native(handle), index, data, length);
  }

  // Flattens libusb's interface, alternate setting and endpoint tree into one list, interface by
  // interface and each interface's settings in order; two interfaces with one and two settings
  // give three entries.
  int get_active_config_descriptor(Device* device, ConfigDescriptor* out) override {
    libusb_config_descriptor* config = nullptr;
    const int r = libusb_get_active_config_descriptor(native(device), &config);
    if (r != 0) return r;
    // Cleared first so a reused record does not keep entries from an earlier call.
    out->alt_settings.clear();
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = interface.altsetting[a];
        AltSetting setting;
        setting.interface_number = alt.bInterfaceNumber;
        setting.alternate_setting = alt.bAlternateSetting;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          setting.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
        }
        out->alt_settings.push_back(std::move(setting));
      }
    }
    // Everything needed has been copied out, so the result holds no pointer into the freed
    // descriptor.
    libusb_free_config_descriptor(config);
    return 0;
  }

  int set_auto_detach_kernel_driver(Handle* handle, int enable) override {
    return libusb_set_auto_detach_kernel_driver(native(handle), enable);
  }
  int claim_interface(Handle* handle, int interface_number) override {
    return libusb_claim_interface(native(handle), interface_number);
  }
  int release_interface(Handle* handle, int interface_number) override {
    return libusb_release_interface(native(handle), interface_number);
  }

  // Two allocations, the wrapper by nothrow new and a libusb transfer with no isochronous packets;
  // if either fails the first is undone and null returned, so callers test for null rather than
  // catch.
  Transfer* alloc_transfer() override {
    auto* wrapper = new (std::nothrow) LibusbTransfer;
    if (wrapper == nullptr) return nullptr;
    wrapper->native = libusb_alloc_transfer(0);
    if (wrapper->native == nullptr) {
      delete wrapper;
      return nullptr;
    }
    return &wrapper->transfer;
  }
  // Null is ignored, like delete.
  void free_transfer(Transfer* transfer) override {
    if (transfer == nullptr) return;
    auto* wrapper = reinterpret_cast<LibusbTransfer*>(transfer);
    libusb_free_transfer(wrapper->native);
    delete wrapper;
  }
  // The request fields are copied into the libusb transfer at each submit, so the library may
  // change them between resubmissions.
  int submit_transfer(Transfer* transfer) override {
    auto* wrapper = reinterpret_cast<LibusbTransfer*>(transfer);
    libusb_fill_bulk_transfer(wrapper->native, native(transfer->handle), transfer->endpoint,
                              transfer->buffer, transfer->length, on_native_done, wrapper,
                              transfer->timeout_ms);
    return libusb_submit_transfer(wrapper->native);
  }
  // libusb cancels asynchronously: the callback still runs later, from handle_events_timeout, with
  // the cancelled status.
  int cancel_transfer(Transfer* transfer) override {
    return libusb_cancel_transfer(reinterpret_cast<LibusbTransfer*>(transfer)->native);
  }

  // Splits microseconds into a timeval, so 1500000 becomes 1 second and 500000 microseconds; the
  // null completion flag makes it behave as plain timed event handling.
  int handle_events_timeout(Context* context, long timeout_us) override {
    timeval tv{};
    tv.tv_sec = timeout_us / 1000000;
    tv.tv_usec = timeout_us % 1000000;
    return libusb_handle_events_timeout_completed(native(context), &tv, nullptr);
  }
  // Wakes a thread blocked in handle_events_timeout so it can return early.
  void interrupt_event_handler(Context* context) override {
    libusb_interrupt_event_handler(native(context));
  }
};

static_assert(offsetof(LibusbTransfer, transfer) == 0);

}  // namespace

// A single function-local instance, created on first call; the class has no data members, so every
// caller shares nothing but libusb itself.
Backend& libusb_backend() {
  static LibusbBackend backend;
  return backend;
}

}  // namespace usb_backend
