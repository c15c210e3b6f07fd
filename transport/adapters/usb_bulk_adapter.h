#pragma once
// USB bulk link adapter: joins one link context to one USB bulk interface.
//
// Link frames go out as bulk OUT writes straight from the link core's encoded transmit frame.
// Bulk IN reads land in the link core's receive storage: in the receive byte ring with COBS
// framing, or in the receive unit queue, one USB transfer per unit, with raw framing. The
// device's event thread only records completions and wakes the owner; the owner's thread calls
// `service`, which reports finished writes to the link core and restarts stalled reception.
//
//   UsbBulkAdapterConfig config;
//   config.vendor_id = 0x2fe3;
//   config.product_id = 0x514e;
//   config.wake = &my_wake;             // called on the USB event thread: signal only
//   config.wake_user = &my_owner;
//   auto adapter = UsbBulkAdapter::open(ctx, config);
//   ... on the owner's thread, whenever woken: adapter->service(); then poll the link ...
//   adapter->quiesce();                 // closes the device; the sink is removed
//
// With raw framing the unit queue's storage belongs to the adapter: the link context must not
// be polled once the adapter is destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "link/quillnet.h"
#include "transport/usb/usb_bulk_device.h"

namespace quillnet::tessary {

// Which completions wake the owner. Every value other than All behaves as RxOnly.
enum class UsbBulkWakePolicy : uint32_t {
  All = 0,     // read events and write completions
  RxOnly = 1,  // read events and stalls only; write results wait for the next service
};

using UsbBulkWakeFn = void (*)(void*) noexcept;

struct UsbBulkAdapterConfig {
  // As in UsbBulkConfig (same order, same rules); read_transfers is ignored: the adapter
  // always keeps one read in flight.
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string serial_number;
  std::vector<uint8_t> port_path;
  uint8_t interface_number = 0;
  uint8_t endpoint_in = 0x81;
  uint8_t endpoint_out = 0x01;
  size_t read_transfers = 2;
  bool detach_kernel_driver = true;
  bool auto_reconnect = true;
  std::chrono::milliseconds reconnect_interval{500};

  // Bytes lent to each bulk IN transfer; with raw framing also the size of each unit.
  size_t rx_buffer_size = 512;
  // Units of the receive unit queue, 2 to 8 (checked with either framing).
  uint8_t rx_units = 4;
  UsbBulkWakePolicy wake_policy = UsbBulkWakePolicy::All;
  UsbBulkWakeFn wake = nullptr;  // may be null
  void* wake_user = nullptr;
};

struct UsbBulkAdapterStats {
  uint64_t rx_buffers = 0;  // buffers lent to USB reads
  uint64_t rx_bytes = 0;
  uint64_t rx_no_space = 0;
  uint64_t tx_submitted = 0;
  uint64_t tx_completed = 0;
  uint64_t wakeups = 0;
  uint64_t waits = 0;          // calls of wait_for_activity
  uint64_t wait_wakeups = 0;   // waits that saw activity
  uint64_t wait_timeouts = 0;  // waits that timed out
  uint64_t errors = 0;
  bool started = false;
  bool rx_stalled = false;
  bool tx_busy = false;
};

class UsbBulkAdapter {
 public:
  struct Impl;

  // Opens the device (one read transfer), joins it to the link context (COBS or raw framing)
  // and starts reading. Errors are UsbError codes: InvalidArgument for a configuration the
  // link or the adapter cannot use, the device's own errors unchanged.
  static std::expected<std::unique_ptr<UsbBulkAdapter>, std::error_code> open(
      qn_ctx& ctx, const UsbBulkAdapterConfig& config);

  // Builds the state around an open device; does not start. With raw framing use `open`,
  // which also sets up the unit queue.
  UsbBulkAdapter(qn_ctx& ctx, UsbBulkDevice&& device, size_t rx_buffer_size,
                 UsbBulkWakePolicy wake_policy, UsbBulkWakeFn wake, void* wake_user);
  UsbBulkAdapter(const UsbBulkAdapter&) = delete;
  UsbBulkAdapter& operator=(const UsbBulkAdapter&) = delete;
  // Quiesces; the device's event thread is joined.
  ~UsbBulkAdapter();

  // Installs the sink and starts reading: 0, the qn_set_sink error, or -38.
  int start();

  // The link core's transmit sink (user: the adapter): 1 in flight, 2 busy, 3 refused.
  static int sink(void* user, uint32_t token, const uint8_t* frame, size_t length);

  // Owner thread: hands a finished write to the link core and resumes stalled reading.
  // 0, a qn_tx_complete error, or -1 without a state. A failed write (the device lost, a
  // short write) is reported to the link core, not returned: the link stays usable.
  int service();

  // Closes the device, services once more and removes the sink. Only the first call acts.
  void quiesce();

  // The adapter needs no timed service: always QN_NO_DEADLINE.
  uint32_t deadline_hint(uint32_t now) const;

  // Sleeps until a completion or stall was signalled since the previous successful wait, or
  // until the timeout (0 or less only tries). Any one thread may wait.
  bool wait_for_activity(std::chrono::nanoseconds timeout);

  void get_stats(UsbBulkAdapterStats& out) const;
  void get_common_stats(qn_adapter_stats& out) const;

  UsbBulkDevice& device();

 private:
  UsbBorrowedBuffer provide_rx_buffer();
  void on_read_done(const std::error_code& status, UsbBorrowedBuffer buffer, size_t bytes);
  void on_write_done(const std::error_code& status, size_t bytes, size_t length);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quillnet::tessary
