#include "transport/adapters/usb_bulk_adapter.h"

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <span>
#include <utility>

namespace quillnet::tessary {

namespace {

constexpr int kSinkInFlight = QN_SINK_IN_FLIGHT;
constexpr int kSinkBusy = QN_SINK_BUSY;
constexpr int kSinkRefused = QN_SINK_REFUSED;

constexpr uint32_t kTxNone = 0;
constexpr uint32_t kTxWritten = 1;
constexpr uint32_t kTxFailed = 2;

constexpr uint8_t kMinUnits = 2;
constexpr uint8_t kMaxUnits = 8;
// The largest bulk transfer the USB library submits.
constexpr size_t kMaxReadSize = 0x7fffffffu;
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365);

std::unexpected<std::error_code> invalid() {
  return std::unexpected(make_error_code(UsbError::InvalidArgument));
}

void add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

uint64_t get(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

struct UsbBulkAdapter::Impl {
  Impl(qn_ctx& c, UsbBulkDevice&& d, size_t size, UsbBulkWakePolicy policy, UsbBulkWakeFn w,
       void* user)
      : ctx(&c), device(std::move(d)), rx_buffer_size(size), wake_policy(policy), wake(w),
        wake_user(user) {}

  qn_ctx* ctx;
  UsbBulkDevice device;
  size_t rx_buffer_size;
  UsbBulkWakePolicy wake_policy;
  UsbBulkWakeFn wake;
  void* wake_user;

  // Written on the owner thread; read by the statistics from any thread.
  std::atomic<bool> started{false};
  std::atomic<bool> quiesced{false};
  // The provider found no room; set until a provider call lends a buffer again. Only the
  // first stall of a run of them wakes the owner.
  std::atomic<bool> rx_stalled{false};
  // Event thread (and quiesce, after the thread has been joined).
  bool rx_claimed = false;
  bool unit_mode = false;
  // Ring mode (COBS): whether the newest byte read ends a frame. A failed read then cut
  // nothing, and the whole frames waiting in the ring are kept.
  bool at_frame_end = true;
  qn_rx_dma_region_t dma_claim{};
  qn_rx_unit_slot_t unit_claim{};
  std::vector<uint8_t> unit_storage;

  // Ring mode: a read lent while the free room of the ring is split by the end of its storage
  // goes here and is copied in two spans. Lending only whole regions would stop reading for
  // good behind a partial frame near the end: the ring never empties, so it never rewinds.
  std::vector<uint8_t> bounce;
  bool rx_bounce = false;  // the lent buffer is `bounce`
  uint32_t bounce_tag = 0;

  std::atomic<bool> tx_busy{false};
  std::atomic<uint32_t> tx_status{kTxNone};
  std::atomic<bool> activity_pending{false};
  std::counting_semaphore<> activity{0};
  uint32_t tx_token = 0;

  std::atomic<uint64_t> rx_buffers{0};
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> rx_units{0};
  std::atomic<uint64_t> rx_no_space{0};
  std::atomic<uint64_t> tx_submitted{0};
  std::atomic<uint64_t> tx_completed{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> wakeups{0};
  std::atomic<uint64_t> waits{0};
  std::atomic<uint64_t> wait_wakeups{0};
  std::atomic<uint64_t> wait_timeouts{0};
  std::atomic<uint64_t> service_calls{0};
  std::atomic<uint64_t> errors{0};

  void wake_owner() noexcept {
    add(wakeups);
    if (wake != nullptr) wake(wake_user);
    if (!activity_pending.exchange(true)) activity.release();
  }

  void stall() noexcept {
    if (!rx_stalled.exchange(true)) wake_owner();
  }

  // Free bytes of the ring, wherever they lie. The producer is this thread, so the room can
  // only grow until the next write.
  size_t ring_room() const {
    return ctx->rx_ring.capacity - qn_rx_ring_readable(&ctx->rx_ring);
  }

  UsbBorrowedBuffer lend(uint8_t* data, uint32_t tag) {
    rx_claimed = true;
    rx_stalled.store(false);
    add(rx_buffers);
    return UsbBorrowedBuffer{data, rx_buffer_size, tag};
  }
};

// ---------------------------------------------------------------------------------------------
// Opening and starting

std::expected<std::unique_ptr<UsbBulkAdapter>, std::error_code> UsbBulkAdapter::open(
    qn_ctx& ctx, const UsbBulkAdapterConfig& config) {
  qn_config_t link{};
  if (qn_get_config(&ctx, &link) != QN_OK) return invalid();
  if (link.framing != QN_FRAMING_COBS && link.framing != QN_FRAMING_RAW) return invalid();
  if (config.rx_buffer_size == 0 || config.rx_buffer_size > kMaxReadSize) return invalid();
  if (config.rx_units < kMinUnits || config.rx_units > kMaxUnits) return invalid();
  if (link.framing == QN_FRAMING_COBS) {
    // The ring keeps up to one frame's run without a delimiter; a read must fit beside it,
    // or reception would stop for good behind a partial frame.
    qn_requirements_t req{};
    if (qn_config_requirements(&link, &req) != QN_OK) return invalid();
    if (ctx.rx_ring.capacity < config.rx_buffer_size + req.rx_frame_size) return invalid();
  }

  UsbBulkConfig device_config;
  device_config.vendor_id = config.vendor_id;
  device_config.product_id = config.product_id;
  device_config.serial_number = config.serial_number;
  device_config.port_path = config.port_path;
  device_config.interface_number = config.interface_number;
  device_config.endpoint_in = config.endpoint_in;
  device_config.endpoint_out = config.endpoint_out;
  device_config.read_transfers = 1;
  device_config.detach_kernel_driver = config.detach_kernel_driver;
  device_config.auto_reconnect = config.auto_reconnect;
  device_config.reconnect_interval = config.reconnect_interval;
  auto device = UsbBulkDevice::open(device_config);
  if (!device) return std::unexpected(device.error());

  auto adapter = std::make_unique<UsbBulkAdapter>(ctx, std::move(*device), config.rx_buffer_size,
                                                  config.wake_policy, config.wake,
                                                  config.wake_user);
  if (link.framing == QN_FRAMING_RAW) {
    Impl& s = *adapter->impl_;
    s.unit_mode = true;
    s.unit_storage.assign(size_t{config.rx_units} * config.rx_buffer_size, 0);
    const qn_rx_unit_queue_config_t queue{s.unit_storage.data(), s.unit_storage.size(),
                                          config.rx_buffer_size, config.rx_units};
    if (qn_rx_unit_queue_init(&ctx, &queue) != QN_OK) return invalid();
  }
  if (adapter->start() != QN_OK) return invalid();
  return adapter;
}

UsbBulkAdapter::UsbBulkAdapter(qn_ctx& ctx, UsbBulkDevice&& device, size_t rx_buffer_size,
                               UsbBulkWakePolicy wake_policy, UsbBulkWakeFn wake, void* wake_user)
    : impl_(std::make_unique<Impl>(ctx, std::move(device), rx_buffer_size, wake_policy, wake,
                                   wake_user)) {
  qn_config_t link{};
  if (qn_get_config(&ctx, &link) == QN_OK && link.framing == QN_FRAMING_COBS) {
    impl_->bounce.assign(rx_buffer_size, 0);
  }
}

UsbBulkAdapter::~UsbBulkAdapter() { quiesce(); }

int UsbBulkAdapter::start() {
  if (!impl_) return QN_ERR_ARG;
  Impl& s = *impl_;
  // Started already, or stopped for good: nothing is changed.
  if (s.started || s.quiesced.load()) return QN_ERR_LINK;
  if (const int rc = qn_set_sink(s.ctx, &UsbBulkAdapter::sink, this); rc != QN_OK) return rc;
  s.started = true;
  auto reading = s.device.start_reads(
      [this] { return provide_rx_buffer(); },
      [this](const std::error_code& status, UsbBorrowedBuffer buffer, size_t bytes) {
        on_read_done(status, buffer, bytes);
      });
  if (!reading) {
    s.started = false;
    qn_set_sink(s.ctx, nullptr, nullptr);
    return QN_ERR_LINK;
  }
  return QN_OK;
}

// ---------------------------------------------------------------------------------------------
// Transmit

int UsbBulkAdapter::sink(void* user, uint32_t token, const uint8_t* frame, size_t length) {
  if (frame == nullptr || length == 0 || user == nullptr) return kSinkRefused;
  auto* self = static_cast<UsbBulkAdapter*>(user);
  if (!self->impl_) return kSinkRefused;
  Impl& s = *self->impl_;
  if (!s.started || s.quiesced.load()) return kSinkRefused;
  bool idle = false;
  if (!s.tx_busy.compare_exchange_strong(idle, true)) return kSinkBusy;
  s.tx_token = token;
  s.tx_status.store(kTxNone);
  // Two words: the completion is stored in place, no allocation per frame. The link core keeps
  // the frame unchanged until its completion is reported.
  auto accepted = s.device.async_write_borrowed(
      std::span<const uint8_t>(frame, length),
      [self, length](const std::error_code& status, size_t bytes) {
        self->on_write_done(status, bytes, length);
      });
  if (accepted) {
    add(s.tx_submitted);
    return kSinkInFlight;
  }
  s.tx_token = 0;
  s.tx_busy.store(false);
  if (accepted.error() == UsbError::InterfaceBusy) return kSinkBusy;
  add(s.errors);
  return kSinkRefused;
}

void UsbBulkAdapter::on_write_done(const std::error_code& status, size_t bytes, size_t length) {
  Impl& s = *impl_;
  const bool written = !status && bytes == length;
  uint32_t none = kTxNone;
  const bool recorded = s.tx_status.compare_exchange_strong(none, written ? kTxWritten : kTxFailed);
  if (written) add(s.tx_bytes, bytes);
  if (!recorded) add(s.errors);
  if (s.wake_policy != UsbBulkWakePolicy::All) return;
  s.wake_owner();
}

// ---------------------------------------------------------------------------------------------
// Receive (event thread)

UsbBorrowedBuffer UsbBulkAdapter::provide_rx_buffer() {
  Impl& s = *impl_;
  if (s.rx_claimed) {
    add(s.errors);
    s.stall();
    return {};
  }
  const size_t want = s.rx_buffer_size;
  if (s.unit_mode) {
    qn_rx_unit_slot_t slot{};
    if (qn_rx_unit_claim(s.ctx, want, &slot) != QN_OK) {
      add(s.rx_no_space);
      s.stall();
      return {};
    }
    s.unit_claim = slot;
    return s.lend(slot.data, slot.claim_id);
  }

  // A gap noted after a failed read makes the receiver throw away everything readable when it
  // takes the note; bytes read before that would go with it. The device keeps them meanwhile.
  if (qn_rx_ring_consumer_overflow_pending(&s.ctx->rx_ring)) {
    s.stall();
    return {};
  }
  qn_rx_dma_region_t region{};
  const int rc = qn_rx_dma_claim(s.ctx, want, &region);
  if (rc == QN_OK && region.len == want) {
    s.dma_claim = region;
    s.rx_bounce = false;
    return s.lend(region.data, region.claim_id);
  }
  if (rc == QN_OK) {
    // Only the bytes up to the end of the storage are contiguous: give them back untouched.
    if (qn_rx_dma_finish(s.ctx, &region) != QN_OK) {
      // The abort notes a gap: nothing is lent until the receiver has taken it.
      qn_rx_dma_abort(s.ctx);
      add(s.errors);
      add(s.rx_no_space);
      s.stall();
      return {};
    }
    if (s.ring_room() >= want) {
      s.bounce_tag = s.bounce_tag == UINT32_MAX ? 1 : s.bounce_tag + 1;
      s.rx_bounce = true;
      return s.lend(s.bounce.data(), s.bounce_tag);
    }
  }
  add(s.rx_no_space);
  s.stall();
  return {};
}

void UsbBulkAdapter::on_read_done(const std::error_code& status, UsbBorrowedBuffer buffer,
                                  size_t bytes) {
  Impl& s = *impl_;
  const bool failed = static_cast<bool>(status);
  const bool quiet = s.quiesced.load();
  if (s.unit_mode) {
    if (!s.rx_claimed) {
      add(s.errors);
    } else {
      s.rx_claimed = false;
      const qn_rx_unit_slot_t slot = std::exchange(s.unit_claim, {});
      if (buffer.tag != slot.claim_id || buffer.data != slot.data || bytes > slot.len ||
          failed || bytes == 0 || qn_rx_unit_commit(s.ctx, &slot, bytes) != QN_OK) {
        qn_rx_unit_abort(s.ctx, &slot);
        add(s.errors);
      } else {
        add(s.rx_bytes, bytes);
        add(s.rx_units);
      }
    }
    s.wake_owner();
    return;
  }

  // A failed read leaves a gap in the byte stream. Its bytes are delivered, but the receiver
  // must drop what it holds, or a frame cut by the failure would be joined to bytes read
  // later (after a reopen, say) and, without a CRC, taken for a frame. A stream that ends on a
  // delimiter was cut nowhere: the whole frames it holds are kept.
  bool gap = failed && !quiet;
  const auto received = [&](const uint8_t* data) {
    add(s.rx_bytes, bytes);
    add(s.rx_units);
    if (failed && !quiet && status != UsbError::TransferCancelled) add(s.errors);
    if (bytes != 0) s.at_frame_end = data[bytes - 1] == 0x00;
    if (s.at_frame_end) gap = false;
  };
  if (!s.rx_claimed) {
    add(s.errors);
  } else if (s.rx_bounce) {
    s.rx_claimed = false;
    s.rx_bounce = false;
    size_t copied = 0;
    if (buffer.tag != s.bounce_tag || buffer.data != s.bounce.data() || bytes > s.bounce.size()) {
      add(s.errors);
      gap = !quiet;
    } else if (const int fed =
                   bytes == 0 ? QN_OK : qn_feed_bytes(s.ctx, s.bounce.data(), bytes, &copied);
               fed != QN_OK) {
      // A copy that found no room has noted the gap itself.
      add(s.errors);
      gap = fed != QN_ERR_NO_ROOM;
      s.at_frame_end = true;
    } else {
      received(s.bounce.data());
    }
  } else {
    s.rx_claimed = false;
    const qn_rx_dma_region_t region = std::exchange(s.dma_claim, {});
    if (buffer.tag != region.claim_id || buffer.data != region.data || bytes > region.len ||
        (bytes != 0 && qn_rx_dma_publish(s.ctx, &region, 0, bytes) != QN_OK) ||
        qn_rx_dma_finish(s.ctx, &region) != QN_OK) {
      qn_rx_dma_abort(s.ctx);  // notes the overflow itself
      add(s.errors);
      gap = false;
      s.at_frame_end = true;
    } else {
      received(region.data);
    }
  }
  if (gap) {
    qn_rx_note_overflow(s.ctx);
    s.at_frame_end = true;
  }
  s.wake_owner();
}

// ---------------------------------------------------------------------------------------------
// Owner thread

int UsbBulkAdapter::service() {
  if (!impl_) return QN_ERR_ARG;
  Impl& s = *impl_;
  add(s.service_calls);
  const uint32_t result = s.tx_status.exchange(kTxNone);
  if (result != kTxNone) {
    const uint32_t token = std::exchange(s.tx_token, 0);
    s.tx_busy.store(false);
    add(s.tx_completed);
    const int status = result == kTxWritten ? QN_OK : QN_ERR_LINK;
    const int rc = qn_tx_complete(s.ctx, token, status);
    // A failed acknowledgement write comes back as -38: the core has dropped that
    // acknowledgement and the peer's retransmission will be answered again. It is the
    // medium's failure, already handled, not this step's; returned, it would stop the link
    // for good over a device that may come back.
    const bool echoed_failure = status != QN_OK && rc == QN_ERR_LINK;
    if (rc != QN_OK && !echoed_failure) {
      add(s.errors);
      return rc;
    }
  }
  // The stall flag stays set until a provider call lends a buffer again: a provider that still
  // finds no room then stays quiet instead of waking the owner into another useless resume.
  if (s.rx_stalled.load() && !s.quiesced.load()) s.device.resume_reads();
  return QN_OK;
}

void UsbBulkAdapter::quiesce() {
  if (!impl_) return;
  Impl& s = *impl_;
  if (s.quiesced.exchange(true)) return;
  // Cancels the read and the write; their completions have run when it returns.
  s.device.close();
  service();
  if (s.rx_claimed) {
    if (s.unit_mode) {
      qn_rx_unit_abort(s.ctx, &s.unit_claim);
    } else if (!s.rx_bounce) {
      qn_rx_dma_abort(s.ctx);
    }
    s.rx_claimed = false;
    s.rx_bounce = false;
    s.unit_claim = {};
    s.dma_claim = {};
  }
  // Only a sink this adapter installed is removed.
  if (s.started) {
    qn_set_sink(s.ctx, nullptr, nullptr);
    s.started = false;
  }
}

uint32_t UsbBulkAdapter::deadline_hint(uint32_t /*now*/) const { return QN_NO_DEADLINE; }

bool UsbBulkAdapter::wait_for_activity(std::chrono::nanoseconds timeout) {
  if (!impl_) return false;
  Impl& s = *impl_;
  add(s.waits);
  // The deadline is the steady clock's now plus the timeout: keep the sum in range.
  timeout = std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  const bool woken =
      timeout.count() <= 0 ? s.activity.try_acquire() : s.activity.try_acquire_for(timeout);
  if (!woken) {
    add(s.wait_timeouts);
    return false;
  }
  // An exchange, not a store: it reads the flag a completion set meanwhile, so whatever that
  // completion recorded is visible to the caller, who handles it now; only its extra release
  // is skipped.
  s.activity_pending.exchange(false, std::memory_order_acq_rel);
  add(s.wait_wakeups);
  return true;
}

void UsbBulkAdapter::get_stats(UsbBulkAdapterStats& out) const {
  if (!impl_) {
    out = {};
    return;
  }
  const Impl& s = *impl_;
  out.rx_buffers = get(s.rx_buffers);
  out.rx_bytes = get(s.rx_bytes);
  out.rx_no_space = get(s.rx_no_space);
  out.tx_submitted = get(s.tx_submitted);
  out.tx_completed = get(s.tx_completed);
  out.wakeups = get(s.wakeups);
  out.waits = get(s.waits);
  out.wait_wakeups = get(s.wait_wakeups);
  out.wait_timeouts = get(s.wait_timeouts);
  out.errors = get(s.errors);
  out.started = s.started.load();
  out.rx_stalled = s.rx_stalled.load();
  out.tx_busy = s.tx_busy.load();
}

void UsbBulkAdapter::get_common_stats(qn_adapter_stats& out) const {
  if (!impl_) {
    out = {};
    return;
  }
  const Impl& s = *impl_;
  out.rx_units = get(s.rx_units);
  out.rx_bytes = get(s.rx_bytes);
  out.rx_no_space = get(s.rx_no_space);
  out.tx_submitted = get(s.tx_submitted);
  out.tx_bytes = get(s.tx_bytes);
  out.tx_completed = get(s.tx_completed);
  out.wakeups = get(s.wakeups);
  out.service_calls = get(s.service_calls);
  out.errors = get(s.errors);
  out.started = s.started.load();
  out.rx_stalled = s.rx_stalled.load();
  out.tx_busy = s.tx_busy.load();
}

UsbBulkDevice& UsbBulkAdapter::device() { return impl_->device; }

}  // namespace quillnet::tessary
