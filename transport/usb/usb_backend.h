#pragma once
// The library's seam to the USB stack. Every call the USB bulk library makes into libusb goes
// through one Backend; the production one forwards to libusb, tests install a scripted one.
// Codes and transfer statuses keep libusb's numeric values, so the library maps them once.
// Internal to the USB library and its tests: nothing here belongs to the public interface.

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

namespace usb_backend {

// Opaque handles; each backend casts its own objects to and from them.
struct Context;
struct Device;
struct Handle;

// libusb's return codes.
inline constexpr int kSuccess = 0;
inline constexpr int kErrorIo = -1;
inline constexpr int kErrorInvalidParam = -2;
inline constexpr int kErrorAccess = -3;
inline constexpr int kErrorNoDevice = -4;
inline constexpr int kErrorNotFound = -5;
inline constexpr int kErrorBusy = -6;
inline constexpr int kErrorTimeout = -7;
inline constexpr int kErrorOverflow = -8;
inline constexpr int kErrorPipe = -9;
inline constexpr int kErrorInterrupted = -10;
inline constexpr int kErrorNoMem = -11;
inline constexpr int kErrorNotSupported = -12;
inline constexpr int kErrorOther = -99;

// libusb's transfer statuses.
inline constexpr int kTransferCompleted = 0;
inline constexpr int kTransferError = 1;
inline constexpr int kTransferTimedOut = 2;
inline constexpr int kTransferCancelled = 3;
inline constexpr int kTransferStall = 4;
inline constexpr int kTransferNoDevice = 5;
inline constexpr int kTransferOverflow = 6;

inline constexpr uint8_t kTransferTypeBulk = 2;

struct DeviceDescriptor {
  uint16_t id_vendor = 0;
  uint16_t id_product = 0;
  uint8_t i_manufacturer = 0;
  uint8_t i_product = 0;
  uint8_t i_serial_number = 0;
};

struct EndpointDescriptor {
  uint8_t address = 0;     // bEndpointAddress
  uint8_t attributes = 0;  // bmAttributes
  uint16_t max_packet_size = 0;  // wMaxPacketSize as the descriptor holds it
};

// One alternate setting of one interface of the active configuration.
struct AltSetting {
  uint8_t interface_number = 0;
  uint8_t alternate_setting = 0;
  std::vector<EndpointDescriptor> endpoints;
};

// The active configuration, every interface's every alternate setting in descriptor order.
struct ConfigDescriptor {
  std::vector<AltSetting> alt_settings;
};

// One bulk transfer. The library fills the request fields before submit; the backend sets
// status and actual_length before it calls the callback, always from within handle_events.
struct Transfer {
  Handle* handle = nullptr;
  uint8_t endpoint = 0;
  uint8_t* buffer = nullptr;
  int length = 0;
  unsigned int timeout_ms = 0;  // 0: none
  void (*callback)(Transfer*) = nullptr;
  void* user_data = nullptr;
  int status = 0;
  int actual_length = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual int init(Context** context) = 0;
  virtual void exit(Context* context) = 0;
  // Returns the count, or a negative code; the list is null-terminated.
  virtual long get_device_list(Context* context, Device*** list) = 0;
  virtual void free_device_list(Device** list, bool unref_devices) = 0;
  virtual int get_device_descriptor(Device* device, DeviceDescriptor* descriptor) = 0;
  virtual uint8_t get_bus_number(Device* device) = 0;
  virtual uint8_t get_device_address(Device* device) = 0;
  virtual int get_port_numbers(Device* device, uint8_t* ports, int length) = 0;
  virtual int open(Device* device, Handle** handle) = 0;
  virtual void close(Handle* handle) = 0;
  virtual int get_string_descriptor_ascii(Handle* handle, uint8_t index, unsigned char* data,
                                          int length) = 0;
  virtual int get_active_config_descriptor(Device* device, ConfigDescriptor* config) = 0;
  virtual int set_auto_detach_kernel_driver(Handle* handle, int enable) = 0;
  virtual int claim_interface(Handle* handle, int interface_number) = 0;
  virtual int release_interface(Handle* handle, int interface_number) = 0;

  virtual Transfer* alloc_transfer() = 0;
  virtual void free_transfer(Transfer* transfer) = 0;
  virtual int submit_transfer(Transfer* transfer) = 0;
  virtual int cancel_transfer(Transfer* transfer) = 0;

  // Handles pending events for at most `timeout_us`; runs transfer callbacks.
  virtual int handle_events_timeout(Context* context, long timeout_us) = 0;
  virtual void interrupt_event_handler(Context* context) = 0;
};

// The backend that calls libusb.
Backend& libusb_backend();

// The backend that list_devices and open use for the devices they make: the installed one,
// else libusb. An open device keeps the backend it was opened with.
Backend& current();

// Installs a backend for later list_devices and open calls (null restores libusb) and
// returns the one installed before. The backend must outlive every device opened on it.
Backend* install(Backend* backend) noexcept;

class ScopedBackend {
 public:
  explicit ScopedBackend(Backend& backend) noexcept : previous_(install(&backend)) {}
  ~ScopedBackend() { install(previous_); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  Backend* previous_;
};

// libusb return codes and transfer statuses in the USB library's error category; success is
// a default error code.
std::error_code error_from_libusb(int code) noexcept;
std::error_code error_from_transfer_status(int status) noexcept;

}  // namespace usb_backend
