#include "tests/support/fake_usb_backend.h"

#include <algorithm>
#include <cstring>
#include <utility>

using namespace usb_backend;

// A scripted device, owned by devices_ and never removed, so a DeviceId (its index) stays valid
// for the backend's life.
struct FakeUsbBackend::FakeDevice {
  DeviceSetup setup;
  bool present = true;
  uint64_t generation = 0;  // raised on every unplug: handles of an older one are dead
  int opens = 0;
};

struct FakeUsbBackend::FakeContext {
  bool interrupt = false;
};

// One entry of a device list; each listing makes fresh ones, and free_device_list deletes them.
struct FakeUsbBackend::DeviceRef {
  FakeContext* context;
  FakeDevice* device;
};

// The generation is copied from the device at open; handle_alive compares it, so an unplug makes
// this handle fail even after a replug.
struct FakeUsbBackend::FakeHandle {
  FakeContext* context;
  FakeDevice* device;
  uint64_t generation;
  int claimed_interface = -1;
};

struct FakeUsbBackend::FakeTransfer {
  Transfer transfer;  // first: the library sees this record
  // Done means finished but its callback not yet run; submit refuses a transfer in that state as
  // busy.
  enum class State { Idle, InFlight, Done } state = State::Idle;
  // While InFlight this is the submission order, once Done the completion order: finish() takes a
  // new value from the same counter.
  uint64_t seq = 0;
  FakeHandle* handle = nullptr;
};

namespace {
// Casts between the library's opaque types and the fake records; a Transfer* turns back into its
// FakeTransfer only because transfer is that record's first member.
template <class T, class U>
T* as(U* p) {
  return reinterpret_cast<T*>(p);
}
}  // namespace

// The endpoints are listed IN first, then OUT, each bulk with its own maximum packet size.
FakeUsbBackend::Interface FakeUsbBackend::bulk_interface(uint8_t number, uint16_t in_packet,
                                                         uint16_t out_packet, uint8_t in,
                                                         uint8_t out) {
  Interface interface;
  interface.number = number;
  interface.endpoints = {{in, kTransferTypeBulk, in_packet}, {out, kTransferTypeBulk, out_packet}};
  return interface;
}

FakeUsbBackend::FakeUsbBackend() {
  transfers_.reserve(64);
  writes_.reserve(64);
}

// Frees what the code under test left allocated or open; devices go with their unique_ptrs.
FakeUsbBackend::~FakeUsbBackend() {
  for (FakeTransfer* t : transfers_) delete t;
  for (FakeHandle* h : handles_) delete h;
  for (FakeContext* c : contexts_) delete c;
}

// Called with the mutex held; events_ counts every change, so wait_until can tell that something
// happened even when its condition still fails.
void FakeUsbBackend::signal() {
  ++events_;
  cv_.notify_all();
}

// --- scripting -------------------------------------------------------------------------------

FakeUsbBackend::DeviceId FakeUsbBackend::add_device(DeviceSetup setup) {
  std::lock_guard lock(mutex_);
  auto device = std::make_unique<FakeDevice>();
  device->setup = std::move(setup);
  devices_.push_back(std::move(device));
  signal();
  // The id is the device's index in devices_: 0 for the first added, 1 for the next.
  return devices_.size() - 1;
}

void FakeUsbBackend::update_device(DeviceId id, const std::function<void(DeviceSetup&)>& change) {
  std::lock_guard lock(mutex_);
  // No signal: the change is seen only by the next query that reads the setup.
  change(devices_.at(id)->setup);
}

void FakeUsbBackend::unplug(DeviceId id) {
  std::lock_guard lock(mutex_);
  FakeDevice& device = *devices_.at(id);
  // A second unplug does nothing. Raising the generation kills every handle opened before it;
  // transfers in flight on the device finish with kTransferNoDevice and no bytes, and their
  // callbacks run in a later event-loop turn.
  if (!device.present) return;
  device.present = false;
  ++device.generation;
  for (FakeTransfer* t : transfers_) {
    if (t->state == FakeTransfer::State::InFlight && t->handle->device == &device) {
      t->transfer.actual_length = 0;
      finish(*t, kTransferNoDevice);
    }
  }
  signal();
}

void FakeUsbBackend::replug(DeviceId id) {
  std::lock_guard lock(mutex_);
  // The generation stays raised, so old handles stay dead; the device must be listed and opened
  // again.
  devices_.at(id)->present = true;
  signal();
}

// Bit 0x80 of the endpoint address marks IN; of the matching transfers the lowest seq, the first
// submitted, is returned.
FakeUsbBackend::FakeTransfer* FakeUsbBackend::oldest_in_flight(bool in) const {
  FakeTransfer* oldest = nullptr;
  for (FakeTransfer* t : transfers_) {
    if (t->state != FakeTransfer::State::InFlight) continue;
    if (((t->transfer.endpoint & 0x80) != 0) != in) continue;
    if (oldest == nullptr || t->seq < oldest->seq) oldest = t;
  }
  return oldest;
}

void FakeUsbBackend::finish(FakeTransfer& t, int status) {
  t.transfer.status = status;
  t.state = FakeTransfer::State::Done;
  t.seq = next_seq_++;
}

bool FakeUsbBackend::complete_read(std::span<const uint8_t> bytes, int status) {
  std::lock_guard lock(mutex_);
  FakeTransfer* t = oldest_in_flight(true);
  if (t == nullptr) return false;
  // Bytes beyond the transfer's length are dropped: 10 bytes offered to a 4-byte read copy 4.
  const size_t n = std::min(bytes.size(), static_cast<size_t>(t->transfer.length));
  if (n != 0) std::memcpy(t->transfer.buffer, bytes.data(), n);
  t->transfer.actual_length = static_cast<int>(n);
  finish(*t, status);
  signal();
  return true;
}

bool FakeUsbBackend::complete_write(int status, int actual_length) {
  std::lock_guard lock(mutex_);
  FakeTransfer* t = oldest_in_flight(false);
  if (t == nullptr) return false;
  // A negative actual_length stands for the whole buffer written.
  t->transfer.actual_length = actual_length < 0 ? t->transfer.length : actual_length;
  finish(*t, status);
  signal();
  return true;
}

void FakeUsbBackend::set_auto_complete_writes(bool on) {
  std::lock_guard lock(mutex_);
  auto_write_ = on;
}

void FakeUsbBackend::set_auto_read(std::vector<uint8_t> payload) {
  std::lock_guard lock(mutex_);
  auto_read_ = std::move(payload);
}

void FakeUsbBackend::fail_next_submit(uint8_t endpoint, int code) {
  std::lock_guard lock(mutex_);
  // Failures queue per endpoint; each submit to that endpoint takes the first matching entry, so
  // two entries fail the next two submits.
  submit_failures_.emplace_back(endpoint, code);
}

void FakeUsbBackend::fail_next_init(int code) {
  std::lock_guard lock(mutex_);
  init_error_ = code;
}

void FakeUsbBackend::fail_next_list(int code) {
  std::lock_guard lock(mutex_);
  list_error_ = code;
}

void FakeUsbBackend::fail_handle_events(int code, int times) {
  std::lock_guard lock(mutex_);
  // The next `times` event-loop turns that wake return `code` without running callbacks; the
  // signal wakes a turn already waiting.
  events_error_ = code;
  events_error_times_ = times;
  signal();
}

void FakeUsbBackend::set_record_writes(bool on) {
  std::lock_guard lock(mutex_);
  record_writes_ = on;
}

// --- observation -----------------------------------------------------------------------------

size_t FakeUsbBackend::in_flight(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(transfers_.begin(), transfers_.end(), [&](auto* t) {
    return t->state == FakeTransfer::State::InFlight && t->transfer.endpoint == endpoint;
  }));
}

std::vector<int> FakeUsbBackend::in_flight_lengths(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<const FakeTransfer*> flying;
  for (const FakeTransfer* t : transfers_) {
    if (t->state == FakeTransfer::State::InFlight && t->transfer.endpoint == endpoint) {
      flying.push_back(t);
    }
  }
  // Ordered by submission, so the first length is the transfer that complete_read or
  // complete_write would answer next.
  std::sort(flying.begin(), flying.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  std::vector<int> lengths;
  for (const FakeTransfer* t : flying) lengths.push_back(t->transfer.length);
  return lengths;
}

size_t FakeUsbBackend::submissions(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  return submissions_[endpoint];
}

std::vector<std::vector<uint8_t>> FakeUsbBackend::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int FakeUsbBackend::init_calls() const {
  std::lock_guard lock(mutex_);
  return init_calls_;
}

int FakeUsbBackend::contexts_alive() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(contexts_.size());
}

int FakeUsbBackend::handles_open() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(handles_.size());
}

int FakeUsbBackend::transfers_allocated() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(transfers_.size());
}

int FakeUsbBackend::claimed(DeviceId id) const {
  std::lock_guard lock(mutex_);
  const FakeDevice* device = devices_.at(id).get();
  return static_cast<int>(std::count_if(handles_.begin(), handles_.end(), [&](auto* h) {
    return h->device == device && h->claimed_interface >= 0;
  }));
}

int FakeUsbBackend::opens(DeviceId id) const {
  std::lock_guard lock(mutex_);
  return devices_.at(id)->opens;
}

size_t FakeUsbBackend::interrupts() const {
  std::lock_guard lock(mutex_);
  return interrupts_;
}

size_t FakeUsbBackend::handle_events_calls() const {
  std::lock_guard lock(mutex_);
  return events_calls_;
}

size_t FakeUsbBackend::list_calls() const {
  std::lock_guard lock(mutex_);
  return list_calls_;
}

bool FakeUsbBackend::wait_until(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) const {
  // events_ is read before the condition is tested, so a change between the test and the wait ends
  // the wait at once instead of being missed. The condition runs without the mutex, because
  // observers such as in_flight take it themselves; the 2 ms cap re-tests it even when nothing
  // signals.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = events_;
    }
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return events_ != seen; });
  }
}

bool FakeUsbBackend::wait_in_flight(uint8_t endpoint, size_t count,
                                    std::chrono::milliseconds timeout) const {
  return wait_until([&] { return in_flight(endpoint) >= count; }, timeout);
}

bool FakeUsbBackend::wait_loop_turns(size_t turns, std::chrono::milliseconds timeout) const {
  // Counts turns from now: the loop must enter handle_events_timeout `turns` more times.
  const size_t start = handle_events_calls();
  return wait_until([&] { return handle_events_calls() >= start + turns; }, timeout);
}

// --- usb_backend::Backend --------------------------------------------------------------------

int FakeUsbBackend::init(Context** context) {
  std::lock_guard lock(mutex_);
  ++init_calls_;
  if (init_error_ != 0) {
    *context = nullptr;
    // An injected failure is used once: std::exchange resets it, so the next init succeeds.
    return std::exchange(init_error_, 0);
  }
  auto* c = new FakeContext;
  contexts_.push_back(c);
  *context = as<Context>(c);
  return kSuccess;
}

void FakeUsbBackend::exit(Context* context) {
  std::lock_guard lock(mutex_);
  auto* c = as<FakeContext>(context);
  contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), c), contexts_.end());
  delete c;
}

long FakeUsbBackend::get_device_list(Context* context, Device*** list) {
  std::lock_guard lock(mutex_);
  ++list_calls_;
  if (list_error_ != 0) {
    *list = nullptr;
    return std::exchange(list_error_, 0);
  }
  std::vector<FakeDevice*> present;
  for (auto& d : devices_) {
    if (d->present) present.push_back(d.get());
  }
  // A null-terminated array of the devices present now; the count returned leaves out the
  // terminator.
  auto** out = new Device*[present.size() + 1];
  for (size_t i = 0; i < present.size(); ++i) {
    out[i] = as<Device>(new DeviceRef{as<FakeContext>(context), present[i]});
  }
  out[present.size()] = nullptr;
  *list = out;
  return static_cast<long>(present.size());
}

void FakeUsbBackend::free_device_list(Device** list, bool) {
  if (list == nullptr) return;
  // The second argument is ignored; entries and the array are always freed here.
  for (Device** d = list; *d != nullptr; ++d) delete as<DeviceRef>(*d);
  delete[] list;
}

int FakeUsbBackend::get_device_descriptor(Device* device, DeviceDescriptor* descriptor) {
  std::lock_guard lock(mutex_);
  const DeviceSetup& setup = as<DeviceRef>(device)->device->setup;
  if (setup.descriptor_error != 0) return setup.descriptor_error;
  descriptor->id_vendor = setup.vendor_id;
  descriptor->id_product = setup.product_id;
  // String indices 1, 2 and 3 are fixed, 0 when the string is empty, and
  // get_string_descriptor_ascii maps them back the same way.
  descriptor->i_manufacturer = setup.manufacturer.empty() ? 0 : 1;
  descriptor->i_product = setup.product.empty() ? 0 : 2;
  descriptor->i_serial_number = setup.serial_number.empty() ? 0 : 3;
  return kSuccess;
}

uint8_t FakeUsbBackend::get_bus_number(Device* device) {
  std::lock_guard lock(mutex_);
  return as<DeviceRef>(device)->device->setup.bus_number;
}

uint8_t FakeUsbBackend::get_device_address(Device* device) {
  std::lock_guard lock(mutex_);
  return as<DeviceRef>(device)->device->setup.device_address;
}

int FakeUsbBackend::get_port_numbers(Device* device, uint8_t* ports, int length) {
  std::lock_guard lock(mutex_);
  const DeviceSetup& setup = as<DeviceRef>(device)->device->setup;
  if (setup.port_error != 0) return setup.port_error;
  // A port path longer than the caller's buffer fails as a whole; nothing is copied.
  if (static_cast<int>(setup.port_path.size()) > length) return kErrorOverflow;
  std::copy(setup.port_path.begin(), setup.port_path.end(), ports);
  return static_cast<int>(setup.port_path.size());
}

int FakeUsbBackend::open(Device* device, Handle** handle) {
  std::lock_guard lock(mutex_);
  auto* ref = as<DeviceRef>(device);
  // A scripted open error wins even over an absent device; opens counts only successful opens.
  if (ref->device->setup.open_error != 0) return ref->device->setup.open_error;
  if (!ref->device->present) return kErrorNoDevice;
  auto* h = new FakeHandle{ref->context, ref->device, ref->device->generation};
  handles_.push_back(h);
  ++ref->device->opens;
  *handle = as<Handle>(h);
  return kSuccess;
}

void FakeUsbBackend::close(Handle* handle) {
  std::lock_guard lock(mutex_);
  auto* h = as<FakeHandle>(handle);
  handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
  delete h;
}

bool FakeUsbBackend::handle_alive(const FakeHandle* h) const {
  return h->device->present && h->generation == h->device->generation;
}

int FakeUsbBackend::get_string_descriptor_ascii(Handle* handle, uint8_t index, unsigned char* data,
                                                int length) {
  std::lock_guard lock(mutex_);
  auto* h = as<FakeHandle>(handle);
  if (!handle_alive(h)) return kErrorNoDevice;
  const DeviceSetup& setup = h->device->setup;
  if (setup.string_error != 0) return setup.string_error;
  const std::string* text = index == 1   ? &setup.manufacturer
                            : index == 2 ? &setup.product
                            : index == 3 ? &setup.serial_number
                                         : nullptr;
  if (text == nullptr || text->empty()) return kErrorInvalidParam;
  // One byte is kept for the terminator: a 6-character string into a length of 4 copies 3, writes
  // 0 at data[3] and returns 3. The length must be at least 1.
  const int n = std::min(static_cast<int>(text->size()), length - 1);
  std::memcpy(data, text->data(), static_cast<size_t>(n));
  data[n] = 0;
  return n;
}

int FakeUsbBackend::get_active_config_descriptor(Device* device, ConfigDescriptor* config) {
  std::lock_guard lock(mutex_);
  const DeviceSetup& setup = as<DeviceRef>(device)->device->setup;
  if (setup.config_error != 0) return setup.config_error;
  config->alt_settings.clear();
  for (const Interface& interface : setup.interfaces) {
    AltSetting alt;
    alt.interface_number = interface.number;
    alt.alternate_setting = interface.alternate_setting;
    for (const Endpoint& ep : interface.endpoints) {
      alt.endpoints.push_back({ep.address, ep.attributes, ep.max_packet_size});
    }
    config->alt_settings.push_back(std::move(alt));
  }
  return kSuccess;
}

int FakeUsbBackend::set_auto_detach_kernel_driver(Handle* handle, int) {
  std::lock_guard lock(mutex_);
  // The scripted detach result is returned as it stands, whether or not the device is still
  // present.
  return as<FakeHandle>(handle)->device->setup.detach_error;
}

int FakeUsbBackend::claim_interface(Handle* handle, int interface_number) {
  std::lock_guard lock(mutex_);
  auto* h = as<FakeHandle>(handle);
  if (!handle_alive(h)) return kErrorNoDevice;
  if (h->device->setup.claim_error != 0) return h->device->setup.claim_error;
  // One claimed interface per handle: a second claim replaces the first.
  h->claimed_interface = interface_number;
  signal();
  return kSuccess;
}

int FakeUsbBackend::release_interface(Handle* handle, int interface_number) {
  std::lock_guard lock(mutex_);
  auto* h = as<FakeHandle>(handle);
  // Releasing on a dead handle still clears the claim but reports kErrorNoDevice, so claimed()
  // drops either way.
  if (h->claimed_interface != interface_number) return kErrorNotFound;
  h->claimed_interface = -1;
  signal();
  return handle_alive(h) ? kSuccess : kErrorNoDevice;
}

Transfer* FakeUsbBackend::alloc_transfer() {
  std::lock_guard lock(mutex_);
  auto* t = new FakeTransfer;
  transfers_.push_back(t);
  // Registered at once, so transfers_allocated and the destructor see transfers that were never
  // submitted.
  return &t->transfer;
}

void FakeUsbBackend::free_transfer(Transfer* transfer) {
  if (transfer == nullptr) return;
  std::lock_guard lock(mutex_);
  auto* t = as<FakeTransfer>(transfer);
  transfers_.erase(std::remove(transfers_.begin(), transfers_.end(), t), transfers_.end());
  delete t;
}

int FakeUsbBackend::submit_transfer(Transfer* transfer) {
  std::lock_guard lock(mutex_);
  auto* t = as<FakeTransfer>(transfer);
  if (t->state != FakeTransfer::State::Idle) return kErrorBusy;
  const uint8_t endpoint = transfer->endpoint;
  // A scripted failure is taken before the handle is checked; the transfer stays Idle and can be
  // submitted again.
  for (auto it = submit_failures_.begin(); it != submit_failures_.end(); ++it) {
    if (it->first == endpoint) {
      const int code = it->second;
      submit_failures_.erase(it);
      return code;
    }
  }
  auto* h = as<FakeHandle>(transfer->handle);
  if (h == nullptr || !handle_alive(h)) return kErrorNoDevice;
  ++submissions_[endpoint];
  t->handle = h;
  t->state = FakeTransfer::State::InFlight;
  t->seq = next_seq_++;
  // Automatic completions finish at submission, so the callback runs in the next event-loop turn
  // rather than inside this call.
  const bool in = (endpoint & 0x80) != 0;
  if (!in && record_writes_) {
    writes_.emplace_back(transfer->buffer, transfer->buffer + transfer->length);
  }
  if (!in && auto_write_) {
    transfer->actual_length = transfer->length;
    finish(*t, kTransferCompleted);
  } else if (in && !auto_read_.empty()) {
    const size_t n = std::min(auto_read_.size(), static_cast<size_t>(transfer->length));
    std::memcpy(transfer->buffer, auto_read_.data(), n);
    transfer->actual_length = static_cast<int>(n);
    finish(*t, kTransferCompleted);
  }
  signal();
  return kSuccess;
}

int FakeUsbBackend::cancel_transfer(Transfer* transfer) {
  std::lock_guard lock(mutex_);
  auto* t = as<FakeTransfer>(transfer);
  if (t->state != FakeTransfer::State::InFlight) return kErrorNotFound;
  transfer->actual_length = 0;
  finish(*t, kTransferCancelled);
  signal();
  return kSuccess;
}

int FakeUsbBackend::handle_events_timeout(Context* context, long timeout_us) {
  auto* c = as<FakeContext>(context);
  std::unique_lock lock(mutex_);
  // The turn is counted and signalled before waiting, which is what wait_loop_turns watches.
  ++events_calls_;
  signal();
  auto done_here = [&] {
    return std::any_of(transfers_.begin(), transfers_.end(), [&](FakeTransfer* t) {
      return t->state == FakeTransfer::State::Done && t->handle->context == c;
    });
  };
  const bool woken = cv_.wait_for(lock, std::chrono::microseconds(timeout_us), [&] {
    return events_error_times_ > 0 || c->interrupt || done_here();
  });
  // A timeout returns success with no callbacks run.
  if (!woken) return kSuccess;
  if (events_error_times_ > 0) {
    --events_error_times_;
    return events_error_;
  }
  // One interrupt ends one wait; it is cleared here so the next turn waits again.
  c->interrupt = false;
  // Run the callbacks of the transfers finished so far, oldest first; the lock is not held
  // while a callback runs, so it may submit or cancel.
  const uint64_t last = next_seq_;
  // Only transfers finished before `last` run, so one resubmitted by a callback and finished at
  // once is delivered in a later turn and this loop ends.
  for (;;) {
    FakeTransfer* next = nullptr;
    for (FakeTransfer* t : transfers_) {
      if (t->state == FakeTransfer::State::Done && t->handle->context == c && t->seq < last &&
          (next == nullptr || t->seq < next->seq)) {
        next = t;
      }
    }
    if (next == nullptr) break;
    // Made Idle before its callback, so the callback can submit the same transfer again without
    // kErrorBusy.
    next->state = FakeTransfer::State::Idle;
    lock.unlock();
    next->transfer.callback(&next->transfer);
    lock.lock();
    signal();
  }
  return kSuccess;
}

void FakeUsbBackend::interrupt_event_handler(Context* context) {
  std::lock_guard lock(mutex_);
  ++interrupts_;
  // Wakes a handle_events_timeout waiting on this context, which then returns after running any
  // callbacks due.
  as<FakeContext>(context)->interrupt = true;
  signal();
}
