/*
 * Finds, opens and drives one USB bulk interface through the usb_backend wrapper, whose calls
 * follow libusb. open checks the config, starts a backend context, picks and claims a matching
 * device in open_device, allocates the read slots and one write transfer, and starts a private
 * event thread. That thread loops: in Connected it hands idle read slots buffers from the
 * provider, in Reconnecting it retries open_device, and in both it waits up to 10 ms in
 * handle_events_timeout, where every read and write completion runs. Threads share atomic flags
 * (reads_enabled, submitting_reads, write_busy, write_in_flight, writers_inside, closing) plus two
 * mutexes: callback_mutex for endpoints and the connection callbacks, reads_mutex to keep
 * start_reads, stop_reads and release apart. Teardown runs shutdown, which sets closing, cancels
 * and interrupts, and joins the thread once it has drained; release then frees the transfers,
 * handle and context.
 */
#include "transport/usb/usb_bulk_device.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "transport/usb/usb_backend.h"

namespace {

using Clock = std::chrono::steady_clock;
using usb_backend::Backend;
using usb_backend::Transfer;

// Same upper bound that config_is_valid applies to config.read_transfers.
constexpr size_t kMaxReadTransfers = 32;
// Transfer lengths are cast to int, so larger buffers are refused; 0x7fffffff is the largest int.
constexpr size_t kMaxTransferLength = 0x7fffffffu;  // libusb lengths are int
// Also bounds how long a change to closing or state can go unnoticed when nothing interrupts the
// wait.
constexpr long kEventTimeoutUs = 10000;             // the event thread sleeps at most 10 ms
// Size of the port-number buffer and the deepest port path that can be matched.
constexpr int kMaxPortNumbers = 8;

std::error_code usb_error_from_libusb(int code) { return usb_backend::error_from_libusb(code); }
std::error_code usb_error_from_transfer_status(int status) {
  return usb_backend::error_from_transfer_status(status);
}

// Returns empty for a null handle, for index 0 (the descriptor has no string) and when the read
// fails or yields nothing.
std::string read_string_descriptor(Backend& backend, usb_backend::Handle* handle, uint8_t index) {
  if (handle == nullptr || index == 0) return {};
  std::array<unsigned char, 256> buffer{};
  const int n = backend.get_string_descriptor_ascii(handle, index, buffer.data(),
                                                    static_cast<int>(buffer.size()));
  if (n <= 0) return {};
  // The count is clamped to the buffer size before copying.
  return std::string(reinterpret_cast<const char*>(buffer.data()),
                     static_cast<size_t>(n < 256 ? n : 256));
}

// Bit 7 of an endpoint address is its direction: 0x81 is IN endpoint 1, 0x01 is OUT endpoint 1.
bool config_is_valid(const UsbBulkConfig& config) {
  return config.vendor_id != 0 && config.product_id != 0 && (config.endpoint_in & 0x80) != 0 &&
         (config.endpoint_out & 0x80) == 0 && config.read_transfers >= 1 &&
         config.read_transfers <= kMaxReadTransfers && config.reconnect_interval.count() >= 0;
}

// now + interval, clamped to the clock's range: an interval too long for the clock means "not
// in this lifetime" rather than wrapping into the past and retrying at once.
Clock::time_point saturating_deadline(Clock::time_point now, std::chrono::milliseconds interval) {
  using rep = Clock::duration::rep;
  // Steady-clock ticks in one millisecond; with a nanosecond clock this is 1,000,000.
  constexpr rep ticks_per_ms =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
  rep ticks = 0;
  rep sum = 0;
  // With that clock a 500 ms interval becomes 500,000,000 ticks added to now; overflow in either
  // step saturates instead of wrapping.
  if (__builtin_mul_overflow(static_cast<rep>(interval.count()), ticks_per_ms, &ticks) ||
      __builtin_add_overflow(now.time_since_epoch().count(), ticks, &sum)) {
    // A positive interval saturates to max, so that deadline is never reached.
    return interval.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

// Spins briefly and then blocks until the flag reads false.
void wait_until_clear(const std::atomic<bool>& flag) {
  while (flag.load()) flag.wait(true);
}

}  // namespace

// One read slot: the backend transfer, the buffer borrowed from the provider between submission
// and completion, and owner so the static callback can find its Impl.
struct UsbReadTransfer {
  UsbBulkDevice::Impl* owner = nullptr;
  Transfer* transfer = nullptr;
  UsbBorrowedBuffer buffer;
  // True from just before submission until after read_completion has run; notify_all on clearing
  // wakes stop_reads and wait_until_clear.
  std::atomic<bool> active{false};
};

// Shared state of one open device; it lives on the heap so its address, captured by the event
// thread and stored in transfers, survives moves of UsbBulkDevice.
struct UsbBulkDevice::Impl {
  Impl(Backend& b, const UsbBulkConfig& c) : backend(&b), config(c) {}

  Backend* backend;
  UsbBulkConfig config;
  // Null when init failed or after release.
  usb_backend::Context* context = nullptr;
  usb_backend::Handle* handle = nullptr;
  UsbEndpointInfo endpoints;
  // The OUT packet size the write path needs, readable without taking callback_mutex.
  std::atomic<uint16_t> out_max_packet_size{0};
  // unique_ptr keeps each slot's address fixed, because that address is the transfer's user_data.
  std::vector<std::unique_ptr<UsbReadTransfer>> read_slots;
  // The single transfer reused for every write; write_busy allows only one in flight.
  Transfer* write_transfer = nullptr;
  std::thread event_thread;
  // Stored by event_loop on entry; lets shutdown and stop_reads detect being called from a
  // callback.
  std::atomic<std::thread::id> event_thread_id{};

  // Guards endpoints and the disconnect and reconnect callbacks; mutable so endpoint_info, a const
  // query, can lock it.
  mutable std::mutex callback_mutex;
  // Serializes start_reads, stop_reads and release, so slots are not freed while one of them uses
  // them.
  std::mutex reads_mutex;

  Provider provider;
  ReadCompletion read_completion;
  WriteCompletion write_completion;
  DisconnectCallback disconnect_callback;
  ReconnectCallback reconnect_callback;

  // Gates submission passes; stop_reads clears it before cancelling reads.
  std::atomic<bool> reads_enabled{false};
  // True for the whole of a submission pass, so stop_reads can wait out a pass that saw
  // reads_enabled still true.
  std::atomic<bool> submitting_reads{false};
  // Taken by compare-exchange in async_write_borrowed and released only after the write and any
  // zero-length packet complete.
  std::atomic<bool> write_busy{false};
  // Written by the writing thread, the event thread and the teardown: atomic.
  std::atomic<bool> write_in_flight{false};
  // Calls of async_write_borrowed under way; the event thread does not end while one is, so
  // a write racing close never touches a freed transfer.
  std::atomic<int> writers_inside{0};

  // Per-write state written by the writing thread before submission and by write_completed
  // afterwards; write_busy keeps these from overlapping.
  size_t write_length = 0;
  bool zlp_needed = false;
  bool zlp_sent = false;

  // handle_disconnect moves Connected to Reconnecting or Disconnected, try_reopen moves
  // Reconnecting back to Connected, shutdown sets Closed.
  std::atomic<UsbBulkState> state{UsbBulkState::Disconnected};
  // Set once by the exchange in shutdown; checked by the event loop and by entry points to refuse
  // new work.
  std::atomic<bool> closing{false};
  // Makes release run its frees only once even if shutdown is reached again.
  std::atomic<bool> released{false};

  struct Counters {
    std::atomic<uint64_t> reads_submitted{0};
    std::atomic<uint64_t> reads_completed{0};
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> writes_submitted{0};
    std::atomic<uint64_t> writes_completed{0};
    std::atomic<uint64_t> bytes_written{0};
    std::atomic<uint64_t> transfers_cancelled{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> reconnects{0};
  } counters;

  // Read and written only on the event thread, since handle_disconnect and try_reopen run from the
  // loop or from completions.
  Clock::time_point reconnect_deadline{};

  // Relaxed: counters only feed stats and order nothing else.
  static void add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  bool on_event_thread() const {
    return event_thread_id.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  bool any_read_active() const {
    for (const auto& slot : read_slots) {
      if (slot->active.load()) return true;
    }
    return false;
  }

  // Counts only cancellations the backend accepts; a refused cancel is not counted.
  void cancel(Transfer* transfer) {
    if (backend->cancel_transfer(transfer) == usb_backend::kSuccess) {
      add(counters.transfers_cancelled);
    }
  }

  // Does not wait: cancelled transfers complete later through handle_events with a cancelled
  // status.
  void cancel_active_transfers() {
    for (const auto& slot : read_slots) {
      if (slot->active.load()) cancel(slot->transfer);
    }
    if (write_in_flight.load()) cancel(write_transfer);
  }

  std::error_code open_device();
  void initialize();
  void shutdown();
  void release();
  void event_loop();
  void submission_pass();
  void try_reopen();
  void handle_disconnect(const std::error_code& error);
  static void read_completed(Transfer* transfer);
  static void write_completed(Transfer* transfer);
};

// ---------------------------------------------------------------------------------------------
// Listing and opening

std::expected<std::vector<UsbDeviceInfo>, std::error_code> UsbBulkDevice::list_devices() {
  // Uses its own context, separate from any open device, and exits it before returning.
  Backend& backend = usb_backend::current();
  usb_backend::Context* context = nullptr;
  if (const int r = backend.init(&context); r < 0) {
    return std::unexpected(usb_error_from_libusb(r));
  }
  usb_backend::Device** list = nullptr;
  const long count = backend.get_device_list(context, &list);
  if (count < 0) {
    backend.exit(context);
    return std::unexpected(usb_error_from_libusb(static_cast<int>(count)));
  }

  std::vector<UsbDeviceInfo> devices;
  devices.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    usb_backend::Device* device = list[i];
    usb_backend::DeviceDescriptor descriptor{};
    // Devices whose descriptor cannot be read are left out of the result.
    if (backend.get_device_descriptor(device, &descriptor) != usb_backend::kSuccess) continue;

    UsbDeviceInfo info;
    info.vendor_id = descriptor.id_vendor;
    info.product_id = descriptor.id_product;
    info.bus_number = backend.get_bus_number(device);
    info.device_address = backend.get_device_address(device);
    std::array<uint8_t, kMaxPortNumbers> ports{};
    // Returns the number of ports written, or a negative error that leaves port_path empty.
    const int n = backend.get_port_numbers(device, ports.data(), kMaxPortNumbers);
    if (n > 0) info.port_path.assign(ports.begin(), ports.begin() + n);

    usb_backend::Handle* handle = nullptr;
    // A device that cannot be opened is still listed, with empty strings.
    if (backend.open(device, &handle) == usb_backend::kSuccess) {
      info.manufacturer = read_string_descriptor(backend, handle, descriptor.i_manufacturer);
      info.product = read_string_descriptor(backend, handle, descriptor.i_product);
      info.serial_number = read_string_descriptor(backend, handle, descriptor.i_serial_number);
      backend.close(handle);
    }
    devices.push_back(std::move(info));
  }
  // true also drops the list's references to the devices.
  backend.free_device_list(list, true);
  backend.exit(context);
  return devices;
}

// Takes the first listed device that matches ids, optional port path and optional serial, has the
// configured interface with both bulk endpoints at alternate setting 0, and can be claimed.
std::error_code UsbBulkDevice::Impl::open_device() {
  usb_backend::Device** list = nullptr;
  const long count = backend->get_device_list(context, &list);
  if (count < 0) return usb_error_from_libusb(static_cast<int>(count));

  // Keeps the last failure so a matching device that could not be opened or claimed reports that
  // reason rather than DeviceNotFound.
  std::error_code pending = UsbError::DeviceNotFound;
  for (long i = 0; i < count; ++i) {
    usb_backend::Device* device = list[i];
    usb_backend::DeviceDescriptor descriptor{};
    if (backend->get_device_descriptor(device, &descriptor) != usb_backend::kSuccess) continue;
    if (descriptor.id_vendor != config.vendor_id || descriptor.id_product != config.product_id) {
      continue;
    }
    if (!config.port_path.empty()) {
      std::array<uint8_t, kMaxPortNumbers> ports{};
      const int n = backend->get_port_numbers(device, ports.data(), kMaxPortNumbers);
      // The path must match in length and every element; a shorter prefix is not enough.
      if (n < 0 || static_cast<size_t>(n) != config.port_path.size() ||
          !std::equal(config.port_path.begin(), config.port_path.end(), ports.begin())) {
        continue;
      }
    }

    usb_backend::Handle* h = nullptr;
    if (const int r = backend->open(device, &h); r != usb_backend::kSuccess) {
      pending = usb_error_from_libusb(r);
      continue;
    }
    // The serial can only be read through an open handle, so the check comes after open.
    if (!config.serial_number.empty() &&
        read_string_descriptor(*backend, h, descriptor.i_serial_number) != config.serial_number) {
      backend->close(h);
      continue;
    }

    usb_backend::ConfigDescriptor active;
    if (const int r = backend->get_active_config_descriptor(device, &active);
        r != usb_backend::kSuccess) {
      pending = usb_error_from_libusb(r);
      backend->close(h);
      continue;
    }
    bool found = false;
    uint16_t in_size = 0;
    uint16_t out_size = 0;
    for (const auto& alt : active.alt_settings) {
      // Only alternate setting 0 of the configured interface is searched.
      if (alt.interface_number != config.interface_number || alt.alternate_setting != 0) continue;
      found = true;
      for (const auto& ep : alt.endpoints) {
        // The low two attribute bits give the transfer type; non-bulk endpoints at the configured
        // addresses are ignored.
        if ((ep.attributes & 3) != usb_backend::kTransferTypeBulk) continue;
        if (ep.address == config.endpoint_in) {
          // Bits 0 to 10 hold the packet size: 0x1400 gives 0x400, 1024 bytes.
          in_size = static_cast<uint16_t>(ep.max_packet_size & 0x7ff);
        } else if (ep.address == config.endpoint_out) {
          out_size = static_cast<uint16_t>(ep.max_packet_size & 0x7ff);
        }
      }
    }
    // A zero size means that endpoint was not found as bulk.
    if (!found || in_size == 0 || out_size == 0) {
      pending = UsbError::InvalidArgument;
      backend->close(h);
      continue;
    }
    if (config.detach_kernel_driver) {
      const int r = backend->set_auto_detach_kernel_driver(h, 1);
      // Not supported is tolerated so platforms without detach still open.
      if (r != usb_backend::kSuccess && r != usb_backend::kErrorNotSupported) {
        pending = usb_error_from_libusb(r);
        backend->close(h);
        continue;
      }
    }
    if (const int r = backend->claim_interface(h, config.interface_number);
        r != usb_backend::kSuccess) {
      pending = usb_error_from_libusb(r);
      backend->close(h);
      continue;
    }

    // handle is set only here, after every check has passed.
    handle = h;
    {
      std::lock_guard lock(callback_mutex);
      // Under the lock because endpoint_info may read it from another thread while a reconnect
      // runs.
      endpoints = {in_size, out_size};
    }
    out_max_packet_size.store(out_size);
    // The list is freed on success here and after the loop otherwise.
    backend->free_device_list(list, true);
    return {};
  }
  backend->free_device_list(list, true);
  return pending;
}

std::expected<UsbBulkDevice, std::error_code> UsbBulkDevice::open(const UsbBulkConfig& config) {
  if (!config_is_valid(config)) return std::unexpected(make_error_code(UsbError::InvalidArgument));

  auto impl = std::make_unique<Impl>(usb_backend::current(), config);
  if (const int r = impl->backend->init(&impl->context); r < 0) {
    // Nothing has been created yet, so the impl is dropped without shutdown.
    impl->context = nullptr;
    return std::unexpected(usb_error_from_libusb(r));
  }
  // With no event thread yet, shutdown goes straight to release, freeing whatever was allocated so
  // far.
  auto fail = [&impl](std::error_code error) {
    impl->shutdown();
    return std::unexpected(error);
  };
  if (const std::error_code error = impl->open_device()) return fail(error);

  impl->read_slots.reserve(config.read_transfers);
  for (size_t i = 0; i < config.read_transfers; ++i) {
    auto slot = std::make_unique<UsbReadTransfer>();
    slot->owner = impl.get();
    slot->transfer = impl->backend->alloc_transfer();
    // A slot whose allocation failed is never pushed, so release frees only allocated transfers.
    if (slot->transfer == nullptr) return fail(UsbError::IoError);
    impl->read_slots.push_back(std::move(slot));
  }
  impl->write_transfer = impl->backend->alloc_transfer();
  if (impl->write_transfer == nullptr) return fail(UsbError::IoError);

  // Set before the thread starts so its first iteration already runs a submission pass.
  impl->state.store(UsbBulkState::Connected);
  impl->initialize();
  return UsbBulkDevice(std::move(impl));
}

std::expected<UsbBulkDevice, std::error_code> UsbBulkDevice::open(const UsbDeviceInfo& info,
                                                                  UsbBulkConfig config) {
  // Only the identity fields are replaced; interface, endpoints and reconnect settings come from
  // config. An empty listed serial matches any device.
  config.vendor_id = info.vendor_id;
  config.product_id = info.product_id;
  config.serial_number = info.serial_number;
  config.port_path = info.port_path;
  return open(config);
}

void UsbBulkDevice::Impl::initialize() {
  // Captures this; the Impl is heap-owned, so moving UsbBulkDevice leaves the pointer valid.
  event_thread = std::thread([this] { event_loop(); });
}

// ---------------------------------------------------------------------------------------------
// Teardown

void UsbBulkDevice::Impl::shutdown() {
  // Only the first caller marks Closed, cancels and wakes the loop; later callers go straight to
  // joining.
  if (!closing.exchange(true)) {
    state.store(UsbBulkState::Closed);
    cancel_active_transfers();
    if (context != nullptr) backend->interrupt_event_handler(context);
  }
  if (event_thread.joinable()) {
    // From a callback on the event thread it cannot join itself; the loop exits on closing and a
    // later call from another thread joins and releases.
    if (on_event_thread()) return;
    event_thread.join();
    event_thread_id.store(std::thread::id{}, std::memory_order_relaxed);
  }
  // Runs after the join, so no completion can touch the transfers being freed.
  release();
}

void UsbBulkDevice::Impl::release() {
  if (released.exchange(true)) return;
  // A stop_reads or start_reads on another thread finishes before the slots go.
  std::lock_guard lock(reads_mutex);
  // The lock waits out a stop_reads or start_reads in progress on another thread.
  for (auto& slot : read_slots) backend->free_transfer(slot->transfer);
  read_slots.clear();
  backend->free_transfer(write_transfer);
  write_transfer = nullptr;
  if (handle != nullptr) {
    // The interface is released before the handle is closed.
    backend->release_interface(handle, config.interface_number);
    backend->close(handle);
    handle = nullptr;
  }
  if (context != nullptr) {
    backend->exit(context);
    context = nullptr;
  }
}

UsbBulkDevice::UsbBulkDevice(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

UsbBulkDevice::UsbBulkDevice(UsbBulkDevice&& other) noexcept : impl_(std::move(other.impl_)) {}

UsbBulkDevice& UsbBulkDevice::operator=(UsbBulkDevice&& other) noexcept {
  if (this != &other) {
    // previous takes the old device and shuts it down when it leaves scope, after impl_ has taken
    // other's.
    UsbBulkDevice previous(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

UsbBulkDevice::~UsbBulkDevice() {
  if (!impl_) return;
  impl_->shutdown();
  // Callbacks are dropped after shutdown, so captured objects are released with the event thread
  // already finished.
  impl_->reconnect_callback = nullptr;
  impl_->disconnect_callback = nullptr;
  impl_->write_completion = nullptr;
  impl_->read_completion = nullptr;
  impl_->provider = nullptr;
}

void UsbBulkDevice::close() {
  if (impl_) impl_->shutdown();
}

// ---------------------------------------------------------------------------------------------
// Queries

UsbBulkState UsbBulkDevice::state() const noexcept {
  // A moved-from device reports Closed.
  return impl_ ? impl_->state.load() : UsbBulkState::Closed;
}

UsbEndpointInfo UsbBulkDevice::endpoint_info() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->callback_mutex);
  return impl_->endpoints;
}

UsbBulkStats UsbBulkDevice::stats() const noexcept {
  if (!impl_) return {};
  const auto& c = impl_->counters;
  constexpr auto relaxed = std::memory_order_relaxed;
  // Each counter is loaded on its own, so the result is not one consistent snapshot.
  return {c.reads_submitted.load(relaxed),  c.reads_completed.load(relaxed),
          c.bytes_read.load(relaxed),       c.writes_submitted.load(relaxed),
          c.writes_completed.load(relaxed), c.bytes_written.load(relaxed),
          c.transfers_cancelled.load(relaxed), c.errors.load(relaxed),
          c.reconnects.load(relaxed)};
}

// ---------------------------------------------------------------------------------------------
// Event thread

void UsbBulkDevice::Impl::event_loop() {
  event_thread_id.store(std::this_thread::get_id(), std::memory_order_relaxed);
  for (;;) {
    // Once closing is seen the loop never submits again; it only drains.
    if (closing.load()) {
      // Drain. Every pass cancels whatever is still active: a read submitted by a pass that
      // began before the close, a write submitted on another thread during it, or a
      // zero-length packet sent from a completion, would otherwise never end.
      for (;;) {
        cancel_active_transfers();
        // Ends only when no write, read or writer call is still under way.
        if (!write_busy.load() && !any_read_active() && writers_inside.load() == 0) return;
        backend->handle_events_timeout(context, kEventTimeoutUs);
      }
    }
    const UsbBulkState current = state.load();
    if (current == UsbBulkState::Connected) {
      submission_pass();
    } else if (current == UsbBulkState::Reconnecting) {
      try_reopen();
    }
    // interrupt_event_handler makes this return early with an interrupted status, which is not
    // treated as a failure.
    const int r = backend->handle_events_timeout(context, kEventTimeoutUs);
    if (r != usb_backend::kSuccess && r != usb_backend::kErrorInterrupted) {
      // Any other event-handling error is treated as loss of the device.
      handle_disconnect(usb_error_from_libusb(r));
    }
  }
}

void UsbBulkDevice::Impl::submission_pass() {
  // Set before reads_enabled is checked so stop_reads, after clearing reads_enabled, can wait for
  // a pass that may have seen it true.
  submitting_reads.store(true);
  if (reads_enabled.load()) {
    for (auto& slot_ptr : read_slots) {
      UsbReadTransfer& slot = *slot_ptr;
      if (slot.active.load()) continue;
      slot.buffer = provider();
      // No room: the slot stays idle until a later pass, at most 10 ms later or at once after
      // resume_reads.
      if (slot.buffer.size == 0) {
        slot.buffer = {};
        continue;
      }
      // An oversize buffer goes straight back with InvalidArgument and 0 bytes.
      if (slot.buffer.size > kMaxTransferLength) {
        const UsbBorrowedBuffer buffer = std::exchange(slot.buffer, {});
        if (read_completion) read_completion(make_error_code(UsbError::InvalidArgument), buffer, 0);
        continue;
      }
      Transfer& t = *slot.transfer;
      t.handle = handle;
      t.endpoint = config.endpoint_in;
      t.buffer = slot.buffer.data;
      t.length = static_cast<int>(slot.buffer.size);
      // 0 means no timeout; the read waits until data arrives or it is cancelled.
      t.timeout_ms = 0;
      t.callback = &Impl::read_completed;
      t.user_data = &slot;
      t.status = 0;
      t.actual_length = 0;
      // Marked before submission so a cancel from stop_reads or shutdown on another thread sees
      // it.
      slot.active.store(true);
      const int r = backend->submit_transfer(&t);
      if (r != usb_backend::kSuccess) {
        slot.active.store(false);
        slot.active.notify_all();
        add(counters.errors);
        const UsbBorrowedBuffer buffer = std::exchange(slot.buffer, {});
        // The buffer is handed back with the submission error, keeping the once-per-buffer rule.
        read_completion(usb_error_from_libusb(r), buffer, 0);
        if (r == usb_backend::kErrorNoDevice) {
          handle_disconnect(make_error_code(UsbError::DeviceDisconnected));
          // The device is gone, so no more buffers are lent to it in this pass.
          break;
        }
        continue;
      }
      add(counters.reads_submitted);
    }
  }
  submitting_reads.store(false);
  // Wakes a stop_reads blocked in wait_until_clear.
  submitting_reads.notify_all();
}

void UsbBulkDevice::Impl::try_reopen() {
  if (Clock::now() < reconnect_deadline) return;
  // Waits until every transfer tied to the lost handle has completed before closing that handle.
  if (write_busy.load() || any_read_active()) return;
  if (handle != nullptr) {
    backend->release_interface(handle, config.interface_number);
    backend->close(handle);
    handle = nullptr;
  }
  if (open_device()) {
    // Next attempt after reconnect_interval, e.g. at most every 500 ms with the default.
    reconnect_deadline = saturating_deadline(Clock::now(), config.reconnect_interval);
    return;
  }
  UsbBulkState expected = UsbBulkState::Reconnecting;
  // Fails if shutdown set Closed meanwhile; the new handle is then freed by release.
  if (!state.compare_exchange_strong(expected, UsbBulkState::Connected)) return;
  add(counters.reconnects);
  ReconnectCallback callback;
  {
    std::lock_guard lock(callback_mutex);
    // Copied under the lock and called outside it, so the callback may call on_reconnect without
    // deadlock.
    callback = reconnect_callback;
  }
  if (callback) callback();
}

void UsbBulkDevice::Impl::handle_disconnect(const std::error_code& error) {
  UsbBulkState expected = UsbBulkState::Connected;
  const UsbBulkState next =
      config.auto_reconnect ? UsbBulkState::Reconnecting : UsbBulkState::Disconnected;
  // Only a Connected device moves, so the same loss reported by several completions runs the rest
  // once.
  if (!state.compare_exchange_strong(expected, next)) return;
  cancel_active_transfers();
  // The first reopen attempt waits one interval.
  reconnect_deadline = saturating_deadline(Clock::now(), config.reconnect_interval);
  DisconnectCallback callback;
  {
    std::lock_guard lock(callback_mutex);
    callback = disconnect_callback;
  }
  if (callback) callback(error);
}

void UsbBulkDevice::Impl::read_completed(Transfer* transfer) {
  auto& slot = *static_cast<UsbReadTransfer*>(transfer->user_data);
  Impl& self = *slot.owner;
  const std::error_code status = usb_error_from_transfer_status(transfer->status);
  // The buffer leaves the slot before the callback, so it is handed back exactly once.
  const UsbBorrowedBuffer buffer = std::exchange(slot.buffer, {});
  // A negative length reports 0; on failure the bytes received are still passed.
  const size_t length = transfer->actual_length > 0 ? static_cast<size_t>(transfer->actual_length) : 0;
  if (self.read_completion) self.read_completion(status, buffer, length);
  add(self.counters.reads_completed);
  if (!status) {
    add(self.counters.bytes_read, length);
  } else if (status != UsbError::TransferCancelled) {
    add(self.counters.errors);
  }
  // Cleared after the callback, so stop_reads returns only once the buffer is back.
  slot.active.store(false);
  slot.active.notify_all();
  if (status == UsbError::DeviceDisconnected) self.handle_disconnect(status);
}

void UsbBulkDevice::Impl::write_completed(Transfer* transfer) {
  Impl& self = *static_cast<Impl*>(transfer->user_data);
  std::error_code status = usb_error_from_transfer_status(transfer->status);
  // Bytes the device took: the whole length once a zero-length packet has followed it (it is
  // sent only after a full data stage), else what the data transfer reports.
  size_t taken = self.write_length;
  // During the zero-length packet's completion, actual_length is 0, so the earlier full length is
  // kept.
  if (!self.zlp_sent) {
    const int actual = transfer->actual_length;
    taken = actual <= 0 ? 0 : std::min(static_cast<size_t>(actual), self.write_length);
  }
  // With 64-byte packets a 128-byte write completes in full, then the same transfer is resent with
  // length 0; its completion reports 128 taken.
  if (!status && self.zlp_needed && !self.zlp_sent && taken == self.write_length) {
    self.zlp_sent = true;
    transfer->buffer = nullptr;
    transfer->length = 0;
    transfer->status = 0;
    transfer->actual_length = 0;
    const int r = self.backend->submit_transfer(transfer);
    // The write stays busy; the completion comes when the zero-length packet ends.
    if (r == usb_backend::kSuccess) return;
    status = usb_error_from_libusb(r);
  }
  const size_t bytes = status ? 0 : taken;
  // Moved out before write_busy is cleared so the completion may start the next write, which
  // assigns write_completion again.
  WriteCompletion completion = std::move(self.write_completion);
  self.write_completion = nullptr;
  self.write_length = 0;
  self.zlp_needed = false;
  self.zlp_sent = false;
  self.write_in_flight.store(false);
  // Runs before write_busy is cleared so a new write sees the state already changed.
  if (status == UsbError::DeviceDisconnected) self.handle_disconnect(status);
  self.write_busy.store(false);
  if (completion) completion(status, bytes);
  add(self.counters.writes_completed);
  if (!status) {
    add(self.counters.bytes_written, bytes);
  } else if (status != UsbError::TransferCancelled) {
    add(self.counters.errors);
  }
}

// ---------------------------------------------------------------------------------------------
// Reads

std::expected<void, std::error_code> UsbBulkDevice::start_reads(Provider provider,
                                                               ReadCompletion completion) {
  if (!impl_) return std::unexpected(make_error_code(UsbError::DeviceDisconnected));
  if (!provider || !completion) return std::unexpected(make_error_code(UsbError::InvalidArgument));
  // A closing device accepts no new reads.
  if (impl_->closing.load()) return std::unexpected(make_error_code(UsbError::DeviceDisconnected));
  std::lock_guard lock(impl_->reads_mutex);
  // A second start needs stop_reads first.
  if (impl_->reads_enabled.load()) return std::unexpected(make_error_code(UsbError::InterfaceBusy));
  impl_->provider = std::move(provider);
  impl_->read_completion = std::move(completion);
  impl_->reads_enabled.store(true);
  // Wakes the loop so the first pass runs now rather than after the current wait.
  if (impl_->context != nullptr) impl_->backend->interrupt_event_handler(impl_->context);
  return {};
}

std::expected<void, std::error_code> UsbBulkDevice::stop_reads() {
  if (!impl_) return std::unexpected(make_error_code(UsbError::DeviceDisconnected));
  Impl& self = *impl_;
  // On the event thread it would wait for completions only that thread can deliver.
  if (self.on_event_thread()) return std::unexpected(make_error_code(UsbError::InterfaceBusy));
  std::lock_guard lock(self.reads_mutex);
  // Already stopped: succeeds without waiting.
  if (!self.reads_enabled.exchange(false)) return {};
  wait_until_clear(self.submitting_reads);
  for (const auto& slot : self.read_slots) {
    if (slot->active.load()) self.cancel(slot->transfer);
  }
  if (self.context != nullptr) self.backend->interrupt_event_handler(self.context);
  // Returns only after every lent buffer has gone back through read_completion.
  for (const auto& slot : self.read_slots) wait_until_clear(slot->active);
  self.provider = nullptr;
  self.read_completion = nullptr;
  return {};
}

void UsbBulkDevice::resume_reads() noexcept {
  if (!impl_ || impl_->closing.load() || impl_->context == nullptr) return;
  // Only ends the current wait; the pass itself runs on the event thread.
  impl_->backend->interrupt_event_handler(impl_->context);
}

// ---------------------------------------------------------------------------------------------
// Writes

std::expected<void, std::error_code> UsbBulkDevice::async_write_borrowed(
    std::span<const uint8_t> data, WriteCompletion completion) {
  if (!impl_) return std::unexpected(make_error_code(UsbError::DeviceDisconnected));
  Impl& self = *impl_;
  // Lengths are cast to int for the transfer.
  if (data.size() > kMaxTransferLength) {
    return std::unexpected(make_error_code(UsbError::InvalidArgument));
  }
  bool expected = false;
  if (!self.write_busy.compare_exchange_strong(expected, true)) {
    return std::unexpected(make_error_code(UsbError::InterfaceBusy));
  }
  // Counted before closing is checked, so the drain loop either sees this call or this call sees
  // closing; Leave undoes it on every return.
  self.writers_inside.fetch_add(1);
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{self.writers_inside};

  if (self.closing.load() || self.state.load() != UsbBulkState::Connected) {
    self.write_busy.store(false);
    return std::unexpected(make_error_code(UsbError::DeviceDisconnected));
  }
  self.write_completion = std::move(completion);
  self.write_length = data.size();
  const uint16_t packet = self.out_max_packet_size.load(std::memory_order_relaxed);
  // With 64-byte packets: 128 bytes needs a zero-length packet, 100 and 0 do not.
  self.zlp_needed = !data.empty() && packet != 0 && data.size() % packet == 0;

  Transfer& t = *self.write_transfer;
  t.handle = self.handle;
  t.endpoint = self.config.endpoint_out;
  t.buffer = const_cast<uint8_t*>(data.data());  // bulk OUT only reads it
  t.length = static_cast<int>(data.size());
  t.timeout_ms = 0;
  t.callback = &Impl::write_completed;
  t.user_data = &self;
  t.status = 0;
  t.actual_length = 0;
  self.zlp_sent = false;
  // Set before submission so a concurrent cancel_active_transfers can cancel it.
  self.write_in_flight.store(true);
  const int r = self.backend->submit_transfer(&t);
  if (r != usb_backend::kSuccess) {
    self.write_in_flight.store(false);
    // On failure the completion is dropped, never called.
    self.write_completion = nullptr;
    self.write_busy.store(false);
    Impl::add(self.counters.errors);
    return std::unexpected(usb_error_from_libusb(r));
  }
  Impl::add(self.counters.writes_submitted);
  // If closing was set between the check and the submission, the write is cancelled so the drain
  // can finish.
  if (self.closing.load()) self.cancel(&t);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Connection callbacks

void UsbBulkDevice::on_disconnect(DisconnectCallback callback) {
  if (!impl_) return;
  std::lock_guard lock(impl_->callback_mutex);
  // Replaces the previous callback; handle_disconnect copies it under the same lock.
  impl_->disconnect_callback = std::move(callback);
}

void UsbBulkDevice::on_reconnect(ReconnectCallback callback) {
  if (!impl_) return;
  std::lock_guard lock(impl_->callback_mutex);
  // Replaces the previous callback; try_reopen copies it under the same lock.
  impl_->reconnect_callback = std::move(callback);
}
