#pragma once
// USB bulk device library: one claimed interface with one bulk IN and one bulk OUT endpoint,
// driven by an event thread of its own. Reads go into buffers the caller lends, writes go out
// from memory the caller keeps alive; every completion runs on the device's event thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

enum class UsbError : int {
  Success = 0,
  DeviceNotFound = 1,
  PermissionDenied = 2,
  InterfaceBusy = 3,
  InvalidArgument = 4,
  DeviceDisconnected = 5,
  TransferTimeout = 6,
  TransferCancelled = 7,
  EndpointStalled = 8,
  TransferOverflow = 9,
  NotSupported = 10,
  IoError = 11,
};

const std::error_category& get_usb_category() noexcept;
std::error_code make_error_code(UsbError error) noexcept;

template <>
struct std::is_error_code_enum<UsbError> : std::true_type {};

// One USB device as the system lists it.
struct UsbDeviceInfo {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint8_t bus_number = 0;
  uint8_t device_address = 0;
  std::vector<uint8_t> port_path;  // port numbers from the root hub down, at most 8
  std::string manufacturer;
  std::string product;
  std::string serial_number;
};

// How to open a device. The ids have no usable default and must be set.
struct UsbBulkConfig {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string serial_number;       // empty: any device
  std::vector<uint8_t> port_path;  // empty: any port
  uint8_t interface_number = 0;
  uint8_t endpoint_in = 0x81;   // bit 7 set
  uint8_t endpoint_out = 0x01;  // bit 7 clear
  size_t read_transfers = 2;    // 1 to 32
  bool detach_kernel_driver = true;
  bool auto_reconnect = true;
  std::chrono::milliseconds reconnect_interval{500};  // 0 or more
};

// A buffer lent to one bulk IN transfer. size 0 means the lender has no room now.
struct UsbBorrowedBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t tag = 0;  // the lender's token, handed back untouched
};

struct UsbEndpointInfo {
  uint16_t in_max_packet_size = 0;
  uint16_t out_max_packet_size = 0;
};

enum class UsbBulkState : int {
  Disconnected = 0,
  Connected = 1,
  Reconnecting = 2,
  Closed = 3,
};

struct UsbBulkStats {
  uint64_t reads_submitted = 0;
  uint64_t reads_completed = 0;
  uint64_t bytes_read = 0;
  uint64_t writes_submitted = 0;
  uint64_t writes_completed = 0;
  uint64_t bytes_written = 0;
  uint64_t transfers_cancelled = 0;
  uint64_t errors = 0;
  uint64_t reconnects = 0;
};

class UsbBulkDevice {
 public:
  struct Impl;

  using Provider = std::function<UsbBorrowedBuffer()>;
  using ReadCompletion = std::function<void(const std::error_code&, UsbBorrowedBuffer, size_t)>;
  using WriteCompletion = std::function<void(const std::error_code&, size_t)>;
  using DisconnectCallback = std::function<void(const std::error_code&)>;
  using ReconnectCallback = std::function<void()>;

  // Every attached device (any vendor), in the system's order. Fails only when the USB
  // library cannot start or cannot list devices.
  static std::expected<std::vector<UsbDeviceInfo>, std::error_code> list_devices();
  // Opens the first matching device, claims the interface and starts the event thread.
  static std::expected<UsbBulkDevice, std::error_code> open(const UsbBulkConfig& config);
  // As above, matching the listed device's ids, serial number and port path.
  static std::expected<UsbBulkDevice, std::error_code> open(const UsbDeviceInfo& info,
                                                            UsbBulkConfig config);

  explicit UsbBulkDevice(std::unique_ptr<Impl> impl) noexcept;
  UsbBulkDevice(UsbBulkDevice&& other) noexcept;
  UsbBulkDevice& operator=(UsbBulkDevice&& other) noexcept;
  UsbBulkDevice(const UsbBulkDevice&) = delete;
  UsbBulkDevice& operator=(const UsbBulkDevice&) = delete;
  // Stops the device and joins its event thread: must not run on that thread.
  ~UsbBulkDevice();

  UsbBulkState state() const noexcept;
  UsbEndpointInfo endpoint_info() const;
  UsbBulkStats stats() const noexcept;
  // Cancels every transfer, waits for their completions and releases the device. From a
  // callback on the event thread it only stops the device; a later close or the destructor
  // on another thread finishes the job.
  void close();

  // Reads: `provider` is asked for a buffer for every idle read transfer (a buffer of size 0
  // means "no room now"; ask again later or after resume_reads), `completion` gets each lent
  // buffer back exactly once with the status and the bytes received. Both run on the event
  // thread. A failed read still reports the bytes it brought; after a loss of the device the
  // outstanding reads end with a failure before any read of the reopened device completes.
  std::expected<void, std::error_code> start_reads(Provider provider, ReadCompletion completion);
  // Waits until every lent buffer has been handed back; the provider is not called again.
  std::expected<void, std::error_code> stop_reads();
  // Runs the next read-submission pass at once.
  void resume_reads() noexcept;

  // One write at a time, from any thread (also from inside a completion). The bytes stay the
  // caller's and must stay unchanged until the completion, called exactly once on success of
  // this call and never when it returns an error.
  std::expected<void, std::error_code> async_write_borrowed(std::span<const uint8_t> data,
                                                            WriteCompletion completion);

  void on_disconnect(DisconnectCallback callback);
  void on_reconnect(ReconnectCallback callback);

 private:
  std::unique_ptr<Impl> impl_;
};
