#include "transport/serial/serial.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory_resource>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "transport/serial/asio_errors.h"
#include "transport/serial/line_settings.h"
#include "transport/serial/port_setup.h"
#include "transport/serial/serial_access.h"
#include "transport/serial/write_queue.h"

// ---------------------------------------------------------------------------------------------
// Opening and line settings
// ---------------------------------------------------------------------------------------------

namespace detail {

namespace {

// Read the attributes, change them, write them back at once.
template <typename Change>
std::expected<void, std::error_code> modify_termios(asio::serial_port& port, Change&& change) {
    const int fd = port.native_handle();
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0) return std::unexpected(system_error_code(errno));
    if (const std::error_code ec = change(tio)) return std::unexpected(ec);
    if (::tcsetattr(fd, TCSANOW, &tio) < 0) return std::unexpected(system_error_code(errno));
    return {};
}

}  // namespace

std::expected<void, std::error_code> try_open(asio::serial_port& port, std::string_view path) {
    const std::string node(path);
    asio::error_code ec;
    // Read-write, non-blocking, not the controlling terminal, raw, registered with the reactor.
    port.open(node, ec);
    if (ec) return std::unexpected(ec);

    // Low latency where the driver offers it; a refusal is not an error.
    serial_struct settings{};
    if (::ioctl(port.native_handle(), TIOCGSERIAL, &settings) == 0) {
        settings.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(port.native_handle(), TIOCSSERIAL, &settings);
    }
    return {};
}

std::expected<void, std::error_code> set_baud_rate(asio::serial_port& port, std::uint32_t rate) {
    return modify_termios(port, [rate](termios& tio) { return apply_baud_rate(tio, rate); });
}

std::expected<void, std::error_code> set_parity(asio::serial_port& port, Parity parity) {
    return modify_termios(port, [parity](termios& tio) { return apply_parity(tio, parity); });
}

std::expected<void, std::error_code> set_stop_bits(asio::serial_port& port, StopBits stop_bits) {
    return modify_termios(port, [stop_bits](termios& tio) { return apply_stop_bits(tio, stop_bits); });
}

std::expected<void, std::error_code> set_data_bits(asio::serial_port& port, DataBits data_bits) {
    check_data_bits(data_bits);
    return modify_termios(port, [data_bits](termios& tio) { return apply_data_bits(tio, data_bits); });
}

std::expected<void, std::error_code> try_configure_port(asio::serial_port& port, std::string_view path,
                                                        std::uint32_t baud, Parity parity,
                                                        StopBits stop_bits, DataBits data_bits) {
    if (auto r = try_open(port, path); !r) return r;
    if (auto r = set_baud_rate(port, baud); !r) return r;
    if (auto r = set_parity(port, parity); !r) return r;
    if (auto r = set_stop_bits(port, stop_bits); !r) return r;
    return set_data_bits(port, data_bits);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Port state
// ---------------------------------------------------------------------------------------------

namespace {

bool is_error(const std::error_code& ec, asio::error::basic_errors e) noexcept {
    return ec == asio::error_code(e);
}

// now + interval, clamped to the clock's range.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::chrono::milliseconds interval) noexcept {
    using clock = std::chrono::steady_clock;
    using rep = clock::duration::rep;
    constexpr rep ticks_per_ms = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(1)).count();
    rep ticks = 0;
    rep sum = 0;
    if (__builtin_mul_overflow(static_cast<rep>(interval.count()), ticks_per_ms, &ticks) ||
        __builtin_add_overflow(now.time_since_epoch().count(), ticks, &sum))
        return interval.count() > 0 ? clock::time_point::max() : clock::time_point::min();
    return clock::time_point(clock::duration(sum));
}

}  // namespace

struct alignas(64) Serial::Impl {
    enum class ReadMode : std::uint32_t { None = 0, Copy = 1, Borrowed = 2 };

    struct SyncWriteState {
        std::promise<std::expected<void, std::error_code>> promise;
    };

    // Released in reverse order: sync, completion, then the copy buffer back to its pool.
    struct WriteRequest {
        std::pmr::vector<std::uint8_t> owned;
        std::span<const std::uint8_t> borrowed;  // null data: the bytes are in owned
        Completion completion;
        std::shared_ptr<SyncWriteState> sync;
    };

    using WriteQueue = detail::WriteQueue<WriteRequest>;
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    // The owning pointer to the work guard, taken out atomically: a close from a callback on the
    // I/O thread and one from the owner's thread may overlap.
    struct WorkGuardSlot {
        std::atomic<WorkGuard*> guard{nullptr};
        WorkGuardSlot() = default;
        WorkGuardSlot(const WorkGuardSlot&) = delete;
        WorkGuardSlot& operator=(const WorkGuardSlot&) = delete;
        ~WorkGuardSlot() { release(); }
        void reset(WorkGuard* g) noexcept { delete guard.exchange(g); }
        void release() noexcept {
            if (WorkGuard* g = guard.exchange(nullptr)) {
                g->reset();  // gives the work back; run() returns once the rest has completed
                delete g;
            }
        }
    };

    asio::io_context io_context{1};
    asio::serial_port port{io_context};
    std::string port_path;
    std::uint32_t baud_rate = 0;
    Parity parity = Parity::None;
    StopBits stop_bits = StopBits::One;
    DataBits data_bits = DataBits::Eight;
    WorkGuardSlot work_guard;
    asio::steady_timer reconnect_timer{io_context};
    std::jthread io_thread;
    // Declared before the queue so that it outlives it: requests still queued at destruction
    // return their copy buffers to a live pool.
    std::pmr::synchronized_pool_resource write_pool{std::pmr::get_default_resource()};
    std::array<std::uint8_t, 4096> read_buffer{};
    WriteQueue write_queue;
    alignas(64) std::atomic<std::uint64_t> pending_writes{0};
    DataCallback data_callback;
    BufferProvider buffer_provider;
    Completion read_completion;
    DisconnectCallback disconnect_callback;
    ReconnectCallback reconnect_callback;
    ReadMode read_mode = ReadMode::None;
    bool read_in_flight = false;
    bool read_paused = false;
    bool write_in_flight = false;
    bool auto_reconnect = true;
    std::chrono::milliseconds reconnect_interval{2000};
    // Atomic: written on the I/O thread (and by open and close), read by writers and tests.
    std::atomic<SerialState> state{SerialState::Disconnected};
    std::atomic<bool> closing{false};
    // Whether the port holds a working descriptor, for the writers' "not open" check: the port
    // object itself belongs to the I/O thread, which closes and reopens it.
    std::atomic<bool> port_open{false};
    // Writers between their open check and the end of their enqueue. A writer that passed the
    // check may queue its request after the I/O thread has ended; close() waits for none to be
    // left before its last drain of the queue, so that every such request is still answered.
    std::atomic<int> writers_inside{0};
    // Set when the handle was destroyed on this port's own I/O thread: the thread frees the state
    // once its loop has ended.
    bool orphaned = false;

    // The I/O thread's id, for the "called on the I/O thread" checks of other threads (which must
    // not read io_thread itself while the owner joins it).
    std::atomic<std::thread::id> io_thread_id{};

    bool on_io_thread() const noexcept { return std::this_thread::get_id() == io_thread_id.load(); }

    void run_io() {
        io_thread_id.store(std::this_thread::get_id());
        io_context.run();
        if (orphaned) delete this;
    }

    // ---- lifecycle ----

    void close() noexcept {
        const bool on_io = on_io_thread();
        if (!closing.exchange(true)) {
            if (io_thread.joinable() && !on_io)
                asio::post(io_context, [this] { do_close(); });
            else
                do_close();
        }
        // Closed from one of its own callbacks, the loop keeps running until the owner joins it
        // (or orphans it): a writer that saw the port open just before may still post its step,
        // and only a running loop answers it.
        if (on_io) {
            state.store(SerialState::Disconnected);
            return;
        }
        work_guard.release();
        if (io_thread.joinable()) {
            io_thread.join();
            io_thread_id.store(std::thread::id());  // a later thread may be given the same id
            // The consumer has ended and the port is closed, so a writer arriving from now on is
            // refused at its check; one already past it finishes its enqueue first. Then a request
            // a racing writer queued behind the close step is failed here rather than left
            // without its completion.
            wait_for_writers();
            fail_pending_writes(asio::error::operation_aborted);
        }
        state.store(SerialState::Disconnected);
    }

    // A writer enters before it looks at the port, so that close either sees it inside or it
    // sees the port closed.
    bool enter_writer() noexcept {
        writers_inside.fetch_add(1);
        if (port_open.load()) return true;
        leave_writer();
        return false;
    }

    void leave_writer() noexcept {
        if (writers_inside.fetch_sub(1) == 1) writers_inside.notify_all();
    }

    void wait_for_writers() noexcept {
        for (int n = writers_inside.load(); n != 0; n = writers_inside.load()) writers_inside.wait(n);
    }

    void do_close() {
        reconnect_timer.cancel();
        close_port();
        // No disconnection can be reported once the close step has run.
        state.store(SerialState::Disconnected);
        // A write in flight was cancelled above; its completion fails the rest of the queue.
        if (!write_in_flight) fail_pending_writes(asio::error::operation_aborted);
    }

    void close_port() noexcept {
        port_open.store(false);
        if (!port.is_open()) return;
        asio::error_code ignored;
        port.cancel(ignored);
        port.close(ignored);
    }

    static void dispose(std::unique_ptr<Impl> impl) noexcept {
        impl->close();
        if (impl->on_io_thread()) {
            // Destroyed from one of its own callbacks: the loop is still on the stack, so the
            // thread frees the state when run() returns.
            impl->orphaned = true;
            impl->work_guard.release();
            impl->io_thread.detach();
            (void)impl.release();
        }
    }

    // ---- read path ----

    void start_read_loop() {
        if (read_in_flight || !port.is_open()) return;
        switch (read_mode) {
        case ReadMode::Copy: {
            if (!data_callback) return;
            struct Reader {
                Impl* impl;
                void operator()(const std::error_code& ec, std::size_t n) const { impl->on_copy_read(ec, n); }
            };
            read_in_flight = true;
            port.async_read_some(asio::buffer(read_buffer), Reader{this});
            return;
        }
        case ReadMode::Borrowed: {
            if (!buffer_provider || !read_completion) return;
            const std::span<std::uint8_t> span = buffer_provider();
            if (span.empty()) {
                read_paused = true;
                return;
            }
            read_in_flight = true;
            read_paused = false;
            // The handler keeps the completion in force when the read started.
            port.async_read_some(asio::buffer(span.data(), span.size()),
                                 [this, done = read_completion](const std::error_code& ec, std::size_t n) {
                                     on_borrowed_read(ec, n, done);
                                 });
            return;
        }
        case ReadMode::None:
            return;
        }
    }

    void after_read(const std::error_code& ec) {
        if (!ec || is_error(ec, asio::error::interrupted)) {
            start_read_loop();
            return;
        }
        if (is_error(ec, asio::error::operation_aborted)) return;  // closed or cancelled
        handle_disconnect(ec);  // end of file included
    }

    void on_copy_read(const std::error_code& ec, std::size_t n) {
        read_in_flight = false;
        if (!ec && n > 0 && data_callback) data_callback(std::span<const std::uint8_t>(read_buffer.data(), n));
        after_read(ec);
    }

    void on_borrowed_read(const std::error_code& ec, std::size_t n, const Completion& done) {
        read_in_flight = false;
        done(ec, ec ? 0 : n);
        after_read(ec);
    }

    // ---- write path ----

    static void finish(Completion& completion, std::shared_ptr<SyncWriteState>& sync,
                       const std::error_code& ec, std::size_t n) {
        if (completion) completion(ec, n);
        if (sync) {
            if (ec)
                sync->promise.set_value(std::unexpected(ec));
            else
                sync->promise.set_value({});
        }
    }

    // Producer side (the writer's thread).
    void enqueue_write(std::span<const std::uint8_t> data, Completion completion) {
        if (!enter_writer()) {
            refuse(completion, make_error_code(SerialError::DeviceDisconnected));
            return;
        }
        WriteRequest request{std::pmr::vector<std::uint8_t>(&write_pool), {}, {}, nullptr};
        try {
            request.owned.assign(data.begin(), data.end());  // nothing allocated for an empty span
        } catch (const std::bad_alloc&) {
            leave_writer();
            refuse(completion, detail::system_error_code(ENOMEM));
            return;
        }
        request.completion = std::move(completion);
        enqueue(std::move(request));
        leave_writer();
    }

    void enqueue_borrowed_write(std::span<const std::uint8_t> data, Completion completion) {
        if (!enter_writer()) {
            refuse(completion, make_error_code(SerialError::DeviceDisconnected));
            return;
        }
        enqueue(WriteRequest{std::pmr::vector<std::uint8_t>(&write_pool), data, std::move(completion), nullptr});
        leave_writer();
    }

    static void refuse(Completion& completion, const std::error_code& ec) {
        if (completion) completion(ec, 0);
    }

    void enqueue(WriteRequest&& request) {
        if (!write_queue.enqueue(std::move(request))) {
            finish(request.completion, request.sync, detail::system_error_code(ENOMEM), 0);
            return;
        }
        if (pending_writes.fetch_add(1) == 0) {
            asio::post(io_context, [this] {
                if (!write_in_flight) start_write_loop();
            });
        }
    }

    void start_write_loop() {
        WriteRequest* front = write_queue.peek();
        if (front == nullptr) return;
        if (!port.is_open()) {
            // A writer saw the port open and queued its request just as the port closed, so the
            // step it posted runs after the close. A write to the closed port would fail with a
            // bad descriptor, and once a reconnection has reopened the device before that failure
            // is handled, it would be taken for the loss of the new device. The requests are
            // answered as writes refused at the call are (or as close answers them).
            fail_pending_writes(closing.load() ? asio::error_code(asio::error::operation_aborted)
                                               : make_error_code(SerialError::DeviceDisconnected));
            return;
        }
        write_in_flight = true;
        const std::span<const std::uint8_t> bytes =
            front->borrowed.data() != nullptr ? front->borrowed : std::span<const std::uint8_t>(front->owned);
        asio::async_write(port, asio::buffer(bytes.data(), bytes.size()),
                          [this](const std::error_code& ec, std::size_t n) { on_write_complete(ec, n); });
    }

    void on_write_complete(const std::error_code& ec, std::size_t n) {
        write_in_flight = false;
        if (is_error(ec, asio::error::interrupted)) {
            start_write_loop();  // the same request again, from its first byte
            return;
        }
        if (ec) {
            // Cut short by close: reported as aborted, like every other request the close ends.
            // A composed write whose part completed just before the close step goes on to the
            // closed descriptor, and would otherwise report that (EBADF).
            fail_pending_writes(closing.load() ? asio::error_code(asio::error::operation_aborted) : ec);
            handle_disconnect(ec);
            return;
        }
        // Out of the queue before its completion runs, so that a completion which closes the port
        // (and so fails the queue) cannot report this request a second time. The count still
        // includes it while the completion runs: a write queued from there needs no kick.
        WriteRequest* front = write_queue.peek();
        if (front == nullptr) return;  // the queue was failed meanwhile; nothing left to report
        Completion completion = std::move(front->completion);
        std::shared_ptr<SyncWriteState> sync = std::move(front->sync);
        write_queue.pop();
        finish(completion, sync, {}, n);
        if (pending_writes.fetch_sub(1) > 1 && !write_in_flight) start_write_loop();
    }

    // Consumer side; also run by close.
    void fail_pending_writes(const std::error_code& ec) {
        while (WriteRequest* front = write_queue.peek()) {
            Completion completion = std::move(front->completion);
            std::shared_ptr<SyncWriteState> sync = std::move(front->sync);
            write_queue.pop();
            finish(completion, sync, ec, 0);
            pending_writes.fetch_sub(1);
        }
    }

    // ---- disconnection and reconnection ----

    void handle_disconnect(const std::error_code& ec) {
        if (is_error(ec, asio::error::operation_aborted)) return;
        if (state.load() != SerialState::Connected) return;  // already handled, or closed
        close_port();
        read_in_flight = false;
        state.store(SerialState::Disconnected);
        if (disconnect_callback) disconnect_callback(ec);
        if (auto_reconnect && !closing.load()) {
            state.store(SerialState::Reconnecting);
            if (!closing.load()) schedule_reconnect();
        }
    }

    void schedule_reconnect() {
        reconnect_timer.expires_at(saturating_deadline(std::chrono::steady_clock::now(), reconnect_interval));
        reconnect_timer.async_wait([this](const std::error_code& ec) {
            if (!ec) try_reconnect();
        });
    }

    void try_reconnect() {
        // A wait that expired just before the close step could not be cancelled by it; it must not
        // reopen the device behind close.
        if (closing.load()) return;
        if (detail::try_configure_port(port, port_path, baud_rate, parity, stop_bits, data_bits)) {
            port_open.store(true);
            state.store(SerialState::Connected);
            start_read_loop();
            if (!write_in_flight) start_write_loop();
            if (reconnect_callback) reconnect_callback();
            return;
        }
        close_port();  // every attempt starts from a closed port
        if (closing.load()) return;
        schedule_reconnect();
    }
};

// ---------------------------------------------------------------------------------------------
// Builder
// ---------------------------------------------------------------------------------------------

SerialBuilder& SerialBuilder::baud_rate(std::uint32_t rate) noexcept {
    baud_rate_ = rate;
    return *this;
}

SerialBuilder& SerialBuilder::parity(Parity p) noexcept {
    parity_ = p;
    return *this;
}

SerialBuilder& SerialBuilder::stop_bits(StopBits s) noexcept {
    stop_bits_ = s;
    return *this;
}

SerialBuilder& SerialBuilder::data_bits(DataBits d) noexcept {
    data_bits_ = d;
    return *this;
}

SerialBuilder& SerialBuilder::auto_reconnect(bool enable, std::chrono::milliseconds interval) noexcept {
    auto_reconnect_ = enable;
    reconnect_interval_ = interval;
    return *this;
}

std::expected<Serial, std::error_code> SerialBuilder::open(std::string_view path) const {
    try {
        Serial serial;
        Serial::Impl& impl = *serial.impl_;
        // On an error (or the data-bits exception) the new handle is destroyed, which closes the
        // device again.
        if (auto r = detail::try_configure_port(impl.port, path, baud_rate_, parity_, stop_bits_, data_bits_); !r)
            return std::unexpected(r.error());
        impl.port_path.assign(path);
        impl.baud_rate = baud_rate_;
        impl.parity = parity_;
        impl.stop_bits = stop_bits_;
        impl.data_bits = data_bits_;
        impl.auto_reconnect = auto_reconnect_;
        impl.reconnect_interval = reconnect_interval_;
        impl.work_guard.reset(new Serial::Impl::WorkGuard(impl.io_context.get_executor()));
        impl.port_open.store(true);
        impl.state.store(SerialState::Connected);
        // The thread refers to the state, never to the handle, which moves on.
        impl.io_thread = std::jthread([state = &impl] { state->run_io(); });
        return serial;
    } catch (const std::bad_alloc&) {
        return std::unexpected(detail::system_error_code(ENOMEM));
    } catch (const std::system_error& e) {
        // The I/O context's reactor or the thread could not be created.
        return std::unexpected(e.code());
    }
}

std::expected<Serial, std::error_code> SerialBuilder::open(const SerialInfo& info) const {
    return open(info.port_name);
}

// ---------------------------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------------------------

Serial::Serial() : impl_(std::make_unique<Impl>()) {}

Serial::Serial(Serial&& other) noexcept : impl_(std::move(other.impl_)) {}

Serial& Serial::operator=(Serial&& other) noexcept {
    if (this != &other) {
        std::unique_ptr<Impl> old = std::move(impl_);
        impl_ = std::move(other.impl_);
        if (old) Impl::dispose(std::move(old));
    }
    return *this;
}

Serial::~Serial() {
    if (impl_) Impl::dispose(std::move(impl_));
}

void Serial::close() {
    if (impl_) impl_->close();
}

void Serial::on_disconnect(DisconnectCallback callback) {
    if (!impl_) return;
    Impl* impl = impl_.get();
    asio::post(impl->io_context, [impl, callback = std::move(callback)]() mutable {
        impl->disconnect_callback = std::move(callback);
    });
}

void Serial::on_reconnect(ReconnectCallback callback) {
    if (!impl_) return;
    Impl* impl = impl_.get();
    asio::post(impl->io_context, [impl, callback = std::move(callback)]() mutable {
        impl->reconnect_callback = std::move(callback);
    });
}

void Serial::on_data(DataCallback callback) {
    if (!impl_) return;
    Impl* impl = impl_.get();
    asio::post(impl->io_context, [impl, callback = std::move(callback)]() mutable {
        if (impl->read_mode == Impl::ReadMode::Borrowed) return;  // the callback is dropped
        impl->read_mode = Impl::ReadMode::Copy;
        impl->data_callback = std::move(callback);
        impl->start_read_loop();
    });
}

void Serial::on_data_borrowed(BufferProvider provider, Completion completion) {
    if (!impl_) return;
    Impl* impl = impl_.get();
    asio::post(impl->io_context,
               [impl, provider = std::move(provider), completion = std::move(completion)]() mutable {
                   if (impl->read_mode == Impl::ReadMode::Copy) {
                       if (completion) completion(make_error_code(SerialError::InvalidArgument), 0);
                       return;
                   }
                   impl->read_mode = Impl::ReadMode::Borrowed;
                   impl->buffer_provider = std::move(provider);
                   impl->read_completion = std::move(completion);
                   impl->start_read_loop();
               });
}

void Serial::resume_read() {
    if (!impl_) return;
    Impl* impl = impl_.get();
    asio::post(impl->io_context, [impl] {
        if (impl->read_mode == Impl::ReadMode::Borrowed && impl->read_paused) impl->start_read_loop();
    });
}

namespace {

void refuse(Serial::Completion& completion, const std::error_code& ec) { Serial::Impl::refuse(completion, ec); }

}  // namespace

void Serial::async_write(std::span<const std::uint8_t> data, Completion completion) {
    if (!impl_) {
        refuse(completion, make_error_code(SerialError::DeviceDisconnected));
        return;
    }
    impl_->enqueue_write(data, std::move(completion));
}

void Serial::async_write_borrowed(std::span<const std::uint8_t> data, Completion completion) {
    if (!impl_) {
        refuse(completion, make_error_code(SerialError::DeviceDisconnected));
        return;
    }
    impl_->enqueue_borrowed_write(data, std::move(completion));
}

namespace {

using WriteOutcome = std::expected<void, std::error_code>;

// Queues a copy of the bytes; the I/O thread (or close) reports the write's outcome through the
// future. A write that cannot start gets its refusal: the port is not open, or the caller is the
// port's own I/O thread, which it would wait for.
std::expected<std::future<WriteOutcome>, std::error_code> queue_blocking_write(
    Serial::Impl* impl, std::span<const std::uint8_t> data) {
    if (impl == nullptr || !impl->enter_writer())
        return std::unexpected(make_error_code(SerialError::DeviceDisconnected));
    struct Leave {
        Serial::Impl* impl;
        ~Leave() { impl->leave_writer(); }
    } leave{impl};
    if (impl->on_io_thread()) return std::unexpected(detail::system_error_code(EDEADLK));
    auto sync = std::make_shared<Serial::Impl::SyncWriteState>();
    std::future<WriteOutcome> outcome = sync->promise.get_future();
    Serial::Impl::WriteRequest request{std::pmr::vector<std::uint8_t>(data.begin(), data.end(), &impl->write_pool),
                                       {}, {}, std::move(sync)};
    impl->enqueue(std::move(request));
    return outcome;
}

}  // namespace

std::expected<void, std::error_code> Serial::write(std::span<const std::uint8_t> data) {
    try {
        auto queued = queue_blocking_write(impl_.get(), data);
        if (!queued) return std::unexpected(queued.error());
        return queued->get();
    } catch (const std::bad_alloc&) {
        return std::unexpected(detail::system_error_code(ENOMEM));
    }
}

std::expected<void, std::error_code> Serial::write(std::span<const std::uint8_t> data,
                                                   std::chrono::milliseconds timeout) {
    try {
        auto queued = queue_blocking_write(impl_.get(), data);
        if (!queued) return std::unexpected(queued.error());
        std::future<WriteOutcome> outcome = std::move(*queued);
        const auto start = std::chrono::steady_clock::now();
        if (outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return outcome.get();
        if (timeout.count() <= 0) return std::unexpected(make_error_code(SerialError::WriteTimeout));
        const auto deadline = saturating_deadline(start, timeout);
        if (deadline == std::chrono::steady_clock::time_point::max()) return outcome.get();
        if (outcome.wait_until(deadline) == std::future_status::ready) return outcome.get();
        // The request stays queued and is still written; its outcome is dropped.
        return std::unexpected(make_error_code(SerialError::WriteTimeout));
    } catch (const std::bad_alloc&) {
        return std::unexpected(detail::system_error_code(ENOMEM));
    }
}

// ---------------------------------------------------------------------------------------------
// Test inspection
// ---------------------------------------------------------------------------------------------

namespace detail {

SerialState SerialAccess::state(const Serial& serial) noexcept { return serial.impl_->state.load(); }

std::size_t SerialAccess::write_queue_largest_block(const Serial& serial) noexcept {
    return serial.impl_->write_queue.largest_block_slots();
}

std::size_t SerialAccess::write_queue_blocks(const Serial& serial) noexcept {
    return serial.impl_->write_queue.block_count();
}

}  // namespace detail
