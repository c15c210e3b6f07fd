#include "transport/adapters/serial_adapter.h"

#include <atomic>
#include <utility>

#include "link/qn_errors.h"
#include "link/qn_rx.h"
#include "link/qn_rx_buffers.h"
#include "link/qn_tx.h"
#include "transport/serial/serial_error.h"

namespace quillnet::tessary {

namespace {

// Results handed over from a write completion to the owner's service step.
constexpr std::uint32_t kNoResult = 0;
constexpr std::uint32_t kWritten = 1;
constexpr std::uint32_t kFailed = 2;

std::unexpected<std::error_code> invalid_argument() {
    return std::unexpected(make_error_code(SerialError::InvalidArgument));
}

}  // namespace

struct SerialAdapter::Impl {
    Impl(qn_ctx& c, Serial&& s, WakeFn w, void* u) noexcept
        : ctx(&c), serial(std::move(s)), wake(w), wake_user(u) {}

    qn_ctx* ctx;
    Serial serial;
    WakeFn wake;
    void* wake_user;
    // Atomic only so that statistics may be read from any thread; written on the owner's.
    std::atomic<bool> started{false};
    std::atomic<bool> quiesced{false};
    std::atomic<bool> rx_stalled{false};
    // I/O thread only.
    bool rx_reserved = false;
    std::size_t reserved_size = 0;
    std::uint8_t* reserved_data = nullptr;
    // Whether the ring's newest byte ends a frame; only a run cut short by a failed read leaves a
    // gap that matters.
    bool at_frame_end = true;
    std::atomic<bool> tx_busy{false};
    std::atomic<std::uint32_t> tx_status{kNoResult};
    // Owner thread only.
    std::uint32_t tx_token = 0;

    std::atomic<std::uint64_t> rx_buffers{0}, rx_bytes{0}, rx_units{0}, rx_no_space{0},
        tx_submitted{0}, tx_completed{0}, tx_bytes{0}, wakeups{0}, service_calls{0}, errors{0};

    void raise_wake() noexcept {
        wakeups.fetch_add(1);
        if (wake != nullptr) wake(wake_user);
    }

    // One wake-up per stall: the owner learns once that reading waits for it.
    void stall() noexcept {
        if (!rx_stalled.exchange(true)) raise_wake();
    }

    // A gap noted after a failed read makes the receiver throw away everything readable when it
    // takes the note; bytes read before that would go with it, so none are read until then.
    bool gap_pending() const noexcept { return qn_rx_ring_consumer_overflow_pending(&ctx->rx_ring); }

    // Owner thread (the ring's consumer). While reading is paused no reservation is open, so
    // the producer cannot change the answer.
    bool can_resume_reading() const noexcept {
        return !gap_pending() && qn_rx_ring_readable(&ctx->rx_ring) < ctx->rx_ring.capacity;
    }
};

std::expected<std::unique_ptr<SerialAdapter>, std::error_code> SerialAdapter::open(
    qn_ctx& ctx, const SerialConfig& config) {
    qn_config_t link{};
    if (qn_get_config(&ctx, &link) != QN_OK) return invalid_argument();
    if (config.port.empty()) return invalid_argument();
    if (link.framing != QN_FRAMING_COBS) return invalid_argument();

    auto serial = Serial::builder()
                      .baud_rate(config.baud_rate)
                      .parity(config.parity)
                      .stop_bits(config.stop_bits)
                      .data_bits(config.data_bits)
                      .auto_reconnect(config.auto_reconnect, config.reconnect_interval)
                      .open(config.port);
    if (!serial) return std::unexpected(serial.error());

    auto adapter =
        std::make_unique<SerialAdapter>(ctx, std::move(*serial), config.wake, config.wake_user);
    if (adapter->start() != QN_OK) return invalid_argument();  // destroying it closes the port
    return adapter;
}

SerialAdapter::SerialAdapter(qn_ctx& ctx, Serial&& serial, WakeFn wake, void* wake_user)
    : impl_(std::make_unique<Impl>(ctx, std::move(serial), wake, wake_user)) {}

SerialAdapter::~SerialAdapter() {
    quiesce();
    impl_.reset();
}

int SerialAdapter::start() {
    if (!impl_) return QN_ERR_ARG;
    Impl& s = *impl_;
    // A second start would select reading again; one after quiesce would leave the link core a
    // sink pointing at an adapter that no longer removes it when destroyed.
    if (s.started.load() || s.quiesced.load()) return QN_ERR_STATE;
    if (const int rc = qn_set_sink(s.ctx, &SerialAdapter::sink, this); rc != QN_OK) return rc;
    s.started.store(true);
    s.serial.on_data_borrowed([this] { return provide_rx_buffer(); },
                              [this](const std::error_code& ec, std::size_t n) { on_read_done(ec, n); });
    return QN_OK;
}

int SerialAdapter::sink(void* user, std::uint32_t token, const std::uint8_t* frame,
                        std::size_t length) noexcept {
    if (frame == nullptr || length == 0 || user == nullptr) return QN_SINK_REFUSED;
    auto* self = static_cast<SerialAdapter*>(user);
    if (!self->impl_) return QN_SINK_REFUSED;
    Impl& s = *self->impl_;
    if (!s.started.load() || s.quiesced.load()) return QN_SINK_REFUSED;
    bool idle = false;
    if (!s.tx_busy.compare_exchange_strong(idle, true)) return QN_SINK_BUSY;
    s.tx_token = token;
    s.tx_status.store(kNoResult);
    s.tx_submitted.fetch_add(1);
    // Borrowed: the link core keeps its encoded frame unchanged until qn_tx_complete. A port that
    // is not open calls the completion at once, inside this call; the failure reaches the link
    // core at the next service either way.
    s.serial.async_write_borrowed(std::span<const std::uint8_t>(frame, length),
                                  [self, length](const std::error_code& ec, std::size_t n) {
                                      self->on_write_done(ec, n, length);
                                  });
    return QN_SINK_IN_FLIGHT;
}

void SerialAdapter::on_write_done(const std::error_code& ec, std::size_t bytes,
                                  std::size_t length) noexcept {
    Impl& s = *impl_;
    const bool written = !ec && bytes == length;
    std::uint32_t none = kNoResult;
    if (!s.tx_status.compare_exchange_strong(none, written ? kWritten : kFailed))
        s.errors.fetch_add(1);  // a result still waits to be reported; this one is dropped
    if (written) s.tx_bytes.fetch_add(bytes);
    s.raise_wake();
}

std::span<std::uint8_t> SerialAdapter::provide_rx_buffer() noexcept {
    Impl& s = *impl_;
    if (s.gap_pending()) {
        s.stall();
        return {};
    }
    qn_rx_span_t span{};
    if (qn_rx_reserve(s.ctx, &span) != QN_OK) {
        s.errors.fetch_add(1);
        s.stall();
        return {};
    }
    if (span.len == 0) {
        qn_rx_commit(s.ctx, 0);  // close the empty reservation
        s.rx_no_space.fetch_add(1);
        s.stall();
        return {};
    }
    s.reserved_size = span.len;
    s.reserved_data = span.data;
    s.rx_reserved = true;
    s.rx_stalled.store(false);
    s.rx_buffers.fetch_add(1);
    return {span.data, span.len};
}

void SerialAdapter::on_read_done(const std::error_code& ec, std::size_t bytes) noexcept {
    Impl& s = *impl_;
    if (!s.rx_reserved) {
        s.errors.fetch_add(1);
        return;
    }
    if (bytes > s.reserved_size) {
        // More than was lent cannot be taken; the reservation is closed empty rather than left
        // open, which would refuse every later one.
        s.errors.fetch_add(1);
        s.rx_reserved = false;
        s.reserved_size = 0;
        qn_rx_commit(s.ctx, 0);
        return;
    }
    s.rx_reserved = false;
    s.reserved_size = 0;
    if (bytes != 0) s.at_frame_end = s.reserved_data[bytes - 1] == 0x00;
    // Counted before the commit: the owner may take the bytes the moment they are committed, and
    // what it has taken must already show in the figures.
    s.rx_bytes.fetch_add(bytes);
    s.rx_units.fetch_add(1);
    // A failed read brought nothing: committing 0 only closes the reservation.
    if (qn_rx_commit(s.ctx, bytes) != QN_OK) {
        s.errors.fetch_add(1);
        return;
    }
    if (ec && !s.quiesced.load()) {
        s.errors.fetch_add(1);
        // The stream has a gap here (the device went away, or the line failed). A frame cut
        // short by it must not be joined to the bytes read afterwards, which the arm link's
        // missing CRC would not catch: the receiver drops what is readable and resynchronises.
        // Whole frames waiting in the ring are kept when nothing was cut.
        if (!s.at_frame_end) {
            qn_rx_note_overflow(s.ctx);
            s.at_frame_end = true;
        }
    }
    s.raise_wake();
}

int SerialAdapter::service() {
    if (!impl_) return QN_ERR_ARG;
    Impl& s = *impl_;
    s.service_calls.fetch_add(1);

    const std::uint32_t status = s.tx_status.exchange(kNoResult);
    if (status != kNoResult) {
        const std::uint32_t token = s.tx_token;
        s.tx_token = 0;
        s.tx_busy.store(false);
        s.tx_completed.fetch_add(1);
        const int rc = qn_tx_complete(s.ctx, token, status == kWritten ? QN_OK : QN_ERR_LINK);
        if (rc != QN_OK) {
            s.errors.fetch_add(1);
            // A failed acknowledgement write comes back as -38: that is the failure just
            // reported, not a fault of the link. The peer repeats its frame and is answered
            // again, so an unplugged device must not end the owner's loop.
            if (!(status == kFailed && rc == QN_ERR_LINK)) return rc;
        }
    }

    if (s.quiesced.load()) {
        s.rx_stalled.store(false);
    } else if (s.rx_stalled.load() && s.can_resume_reading()) {
        // Resuming into a ring that is still full would only stall again at once and wake this
        // owner again, round and round until the consumer frees room. The owner frees room on
        // this thread; deadline_hint then asks for the service that resumes reading.
        if (s.rx_stalled.exchange(false)) s.serial.resume_read();
    }
    return QN_OK;
}

void SerialAdapter::quiesce() {
    if (!impl_) return;
    Impl& s = *impl_;
    if (s.quiesced.exchange(true)) return;
    // Outstanding read and write are cancelled; their completions have run and the I/O thread
    // is gone when close returns.
    s.serial.close();
    // A recorded write result, a cancelled write among them (as -38), reaches the link core.
    service();
    qn_set_sink(s.ctx, nullptr, nullptr);
    s.started.store(false);
}

std::uint32_t SerialAdapter::deadline_hint(std::uint32_t /*now*/) const {
    if (!impl_) return QN_NO_DEADLINE;
    const Impl& s = *impl_;
    if (!s.quiesced.load() && s.rx_stalled.load() && s.can_resume_reading()) return 0;
    return QN_NO_DEADLINE;
}

void SerialAdapter::get_stats(SerialAdapterStats& out) const {
    if (!impl_) return;
    const Impl& s = *impl_;
    out.rx_buffers = s.rx_buffers.load();
    out.rx_bytes = s.rx_bytes.load();
    out.rx_no_space = s.rx_no_space.load();
    out.tx_submitted = s.tx_submitted.load();
    out.tx_completed = s.tx_completed.load();
    out.errors = s.errors.load();
    out.started = s.started.load();
    out.rx_stalled = s.rx_stalled.load();
    out.tx_busy = s.tx_busy.load();
}

void SerialAdapter::get_common_stats(qn_adapter_stats& out) const {
    if (!impl_) return;
    const Impl& s = *impl_;
    out.rx_units = s.rx_units.load();
    out.rx_bytes = s.rx_bytes.load();
    out.rx_no_space = s.rx_no_space.load();
    out.tx_submitted = s.tx_submitted.load();
    out.tx_bytes = s.tx_bytes.load();
    out.tx_completed = s.tx_completed.load();
    out.wakeups = s.wakeups.load();
    out.service_calls = s.service_calls.load();
    out.errors = s.errors.load();
    out.started = s.started.load();
    out.rx_stalled = s.rx_stalled.load();
    out.tx_busy = s.tx_busy.load();
}

Serial& SerialAdapter::serial() { return impl_->serial; }

}  // namespace quillnet::tessary
