#include "sdk/transport.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "link/qn_errors.h"
#include "link/qn_rx.h"
#include "transport/serial/serial.h"

namespace veltor {

namespace {

constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

std::error_code noError() { return std::error_code(0, std::system_category()); }

}  // namespace

// ---------------------------------------------------------------- the interface's defaults

int Transport::attachQuillnet(qn_ctx&, TransportWakeFn, void*) { return QN_ERR_MODE; }
int Transport::serviceQuillnet() { return QN_ERR_MODE; }
uint32_t Transport::quillnetDeadlineHint(uint32_t) const { return kNoDeadline; }

// ---------------------------------------------------------------- USB bulk

TessaryBulkTransport::TessaryBulkTransport(uint16_t vendor_id, uint16_t product_id,
                                           std::string serial_number,
                                           std::vector<uint8_t> port_path) {
  config_.vendor_id = vendor_id;
  config_.product_id = product_id;
  config_.serial_number = std::move(serial_number);
  config_.port_path = std::move(port_path);
  config_.interface_number = 0;
  config_.endpoint_in = 0x81;
  config_.endpoint_out = 0x01;
  config_.read_transfers = 1;
  config_.detach_kernel_driver = true;
  config_.auto_reconnect = true;
  config_.reconnect_interval = std::chrono::milliseconds(500);
  config_.rx_buffer_size = 512;
  config_.rx_units = 4;
  config_.wake_policy = quillnet::tessary::UsbBulkWakePolicy::All;
  config_.wake = &TessaryBulkTransport::s_onActivity;
  config_.wake_user = this;
}

TessaryBulkTransport::~TessaryBulkTransport() { quiesceQuillnet(); }

bool TessaryBulkTransport::send(const uint8_t*, size_t) { return false; }
void TessaryBulkTransport::setReceiveCallback(TransportReceiveFn, void*) {}

int TessaryBulkTransport::attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user) {
  std::lock_guard<std::mutex> lock(adapterMutex_);
  if (adapter_ != nullptr || wake == nullptr) return QN_ERR_STATE;
  wakeUser_.store(user);
  wake_.store(wake);
  lastError_ = noError();
  auto fail = [&](std::error_code code) {
    lastError_ = code;
    wake_.store(nullptr);
    wakeUser_.store(nullptr);
    return QN_ERR_LINK;
  };
  try {
    auto opened = quillnet::tessary::UsbBulkAdapter::open(ctx, config_);
    if (!opened) return fail(opened.error());
    adapter_ = std::move(*opened);
  } catch (...) {
    return fail(make_error_code(UsbError::IoError));
  }
  return QN_OK;
}

int TessaryBulkTransport::serviceQuillnet() {
  // The executor's thread is the only one that services or quiesces, so it reads the pointer
  // without the lock.
  return adapter_ != nullptr ? adapter_->service() : QN_ERR_STATE;
}

void TessaryBulkTransport::quiesceQuillnet() {
  std::unique_ptr<quillnet::tessary::UsbBulkAdapter> adapter;
  {
    std::lock_guard<std::mutex> lock(adapterMutex_);
    adapter = std::move(adapter_);
  }
  if (adapter != nullptr) {
    adapter->quiesce();
    adapter.reset();  // joins the USB event thread
  }
  wake_.store(nullptr);
  wakeUser_.store(nullptr);
}

uint32_t TessaryBulkTransport::quillnetDeadlineHint(uint32_t now) const {
  return adapter_ != nullptr ? adapter_->deadline_hint(now) : kNoDeadline;
}

std::error_code TessaryBulkTransport::lastError() const { return lastError_; }

int TessaryBulkTransport::connectionState() const {
  std::lock_guard<std::mutex> lock(adapterMutex_);
  if (adapter_ == nullptr) return 4;
  switch (adapter_->device().state()) {
    case UsbBulkState::Disconnected: return 2;
    case UsbBulkState::Connected: return 1;
    case UsbBulkState::Reconnecting: return 3;
    case UsbBulkState::Closed: return 4;
  }
  return 0;
}

UsbBulkTransportStats TessaryBulkTransport::stats() const {
  UsbBulkTransportStats out;
  std::lock_guard<std::mutex> lock(adapterMutex_);
  if (adapter_ == nullptr) return out;
  qn_adapter_stats common{};
  adapter_->get_common_stats(common);
  out.rx_units = common.rx_units;
  out.rx_bytes = common.rx_bytes;
  out.rx_no_space = common.rx_no_space;
  out.tx_submitted = common.tx_submitted;
  out.tx_completed = common.tx_completed;
  out.tx_bytes = common.tx_bytes;
  out.wakeups = common.wakeups;
  out.errors = common.errors;
  out.device_counter = adapter_->device().stats().errors;
  return out;
}

void TessaryBulkTransport::s_onActivity(void* transport) noexcept {
  auto* self = static_cast<TessaryBulkTransport*>(transport);
  if (self == nullptr) return;
  const TransportWakeFn wake = self->wake_.load();
  if (wake != nullptr) wake(self->wakeUser_.load());
}

// ---------------------------------------------------------------- serial

TessaryUSBTransport::TessaryUSBTransport(const std::string& path, uint32_t baud) {
  config_.port = path;
  config_.baud_rate = baud;
  config_.parity = Parity::None;
  config_.stop_bits = StopBits::One;
  config_.data_bits = DataBits::Eight;
  config_.auto_reconnect = true;
  config_.reconnect_interval = std::chrono::milliseconds(2000);
  config_.wake = &TessaryUSBTransport::s_onActivity;
  config_.wake_user = this;
}

TessaryUSBTransport::~TessaryUSBTransport() { quiesceQuillnet(); }

bool TessaryUSBTransport::send(const uint8_t*, size_t) { return false; }
void TessaryUSBTransport::setReceiveCallback(TransportReceiveFn, void*) {}

int TessaryUSBTransport::attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user) {
  if (adapter_ != nullptr || wake == nullptr) return QN_ERR_STATE;
  wakeUser_.store(user);
  wake_.store(wake);
  lastError_ = noError();
  auto fail = [&](std::error_code code) {
    lastError_ = code;
    wake_.store(nullptr);
    wakeUser_.store(nullptr);
    return QN_ERR_LINK;
  };
  try {
    auto opened = quillnet::tessary::SerialAdapter::open(ctx, config_);
    if (!opened) return fail(opened.error());
    adapter_ = std::move(*opened);
  } catch (const std::system_error& e) {
    return fail(e.code());
  } catch (...) {
    return fail(std::make_error_code(std::errc::io_error));
  }
  return QN_OK;
}

int TessaryUSBTransport::serviceQuillnet() {
  return adapter_ != nullptr ? adapter_->service() : QN_ERR_STATE;
}

void TessaryUSBTransport::quiesceQuillnet() {
  if (adapter_ != nullptr) {
    adapter_->quiesce();
    adapter_.reset();  // joins the port's I/O thread
  }
  wake_.store(nullptr);
  wakeUser_.store(nullptr);
}

uint32_t TessaryUSBTransport::quillnetDeadlineHint(uint32_t now) const {
  return adapter_ != nullptr ? adapter_->deadline_hint(now) : kNoDeadline;
}

std::vector<UsbDeviceInfo> TessaryUSBTransport::listDevices() {
  std::vector<UsbDeviceInfo> out;
  for (SerialInfo& port : Serial::list_ports()) {
    UsbDeviceInfo info;
    info.port_name = std::move(port.port_name);
    info.description = std::move(port.description);
    info.vendor_id = port.vendor_id;
    info.product_id = port.product_id;
    info.serial_number = std::move(port.serial_number);
    info.manufacturer = std::move(port.manufacturer);
    out.push_back(std::move(info));
  }
  return out;
}

void TessaryUSBTransport::s_onActivity(void* transport) noexcept {
  auto* self = static_cast<TessaryUSBTransport*>(transport);
  if (self == nullptr) return;
  const TransportWakeFn wake = self->wake_.load();
  if (wake != nullptr) wake(self->wakeUser_.load());
}

// ---------------------------------------------------------------- UDP

// Wakes the endpoint's executor whenever a datagram arrives on a socket. Edge-triggered, so it
// reports each arrival once and never spins on a datagram the executor has not read yet; the
// executor reads the socket itself.
class detail::ReadinessWaiter {
public:
  static std::unique_ptr<ReadinessWaiter> start(int socket_fd, TransportWakeFn wake, void* user) {
    if (socket_fd < 0 || wake == nullptr) return nullptr;
    auto w = std::unique_ptr<ReadinessWaiter>(new ReadinessWaiter(wake, user));
    w->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    w->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->epoll_ < 0 || w->stop_ < 0) return nullptr;
    epoll_event socket_event{};
    socket_event.events = EPOLLIN | EPOLLET;
    socket_event.data.fd = socket_fd;
    epoll_event stop_event{};
    stop_event.events = EPOLLIN;
    stop_event.data.fd = w->stop_;
    if (::epoll_ctl(w->epoll_, EPOLL_CTL_ADD, socket_fd, &socket_event) != 0 ||
        ::epoll_ctl(w->epoll_, EPOLL_CTL_ADD, w->stop_, &stop_event) != 0) {
      return nullptr;
    }
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    return w;
  }

  ~ReadinessWaiter() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (epoll_ >= 0) ::close(epoll_);
    if (stop_ >= 0) ::close(stop_);
  }
  ReadinessWaiter(const ReadinessWaiter&) = delete;
  ReadinessWaiter& operator=(const ReadinessWaiter&) = delete;

private:
  ReadinessWaiter(TransportWakeFn wake, void* user) : wake_(wake), user_(user) {}

  void run() {
    epoll_event events[2];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the executor's poll carries on alone
      }
      bool arrived = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == stop_) return;
        arrived = true;
      }
      if (arrived) wake_(user_);
    }
  }

  TransportWakeFn wake_;
  void* user_;
  int epoll_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

UdpTransport::UdpTransport(const std::string& host, uint16_t port, std::chrono::milliseconds) {
  config_.bind_address = host;
  config_.bind_port = port;
  config_.max_datagram = 2048;
  config_.poll_interval_ms = 1;
  config_.learn_peer = true;
  config_.rx_units = 4;
  config_.max_datagrams_per_service = 8;
}

UdpTransport::~UdpTransport() { quiesceQuillnet(); }

bool UdpTransport::send(const uint8_t*, size_t) { return false; }
void UdpTransport::setReceiveCallback(TransportReceiveFn, void*) {}

void UdpTransport::setPeer(std::string host, uint16_t port) {
  peerHost_ = std::move(host);
  peerPort_ = port;
  config_.learn_peer = port == 0;
}

int UdpTransport::attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user) {
  std::lock_guard<std::mutex> lock(adapterMutex_);
  if (adapter_ != nullptr || wake == nullptr) return QN_ERR_STATE;
  lastError_ = noError();
  try {
    std::error_code code;
    adapter_ = quillnet::asio::UdpAdapter::open(ctx, config_, code);
    if (adapter_ == nullptr || code) {
      lastError_ = code ? code : std::make_error_code(std::errc::io_error);
      adapter_.reset();
      return QN_ERR_LINK;
    }
    if (peerPort_ != 0 && adapter_->set_peer(peerHost_, peerPort_) != QN_OK) {
      lastError_ = std::make_error_code(std::errc::invalid_argument);
      adapter_->quiesce();
      adapter_.reset();
      return QN_ERR_LINK;
    }
    // Without a waiter (no descriptors left, say) the executor still finds every datagram at
    // its next poll.
    waiter_ = detail::ReadinessWaiter::start(adapter_->native_handle(), wake, user);
  } catch (...) {
    lastError_ = std::make_error_code(std::errc::io_error);
    adapter_.reset();
    return QN_ERR_LINK;
  }
  return QN_OK;
}

int UdpTransport::serviceQuillnet() {
  return adapter_ != nullptr ? adapter_->service() : QN_ERR_STATE;
}

void UdpTransport::quiesceQuillnet() {
  std::unique_ptr<quillnet::asio::UdpAdapter> adapter;
  std::unique_ptr<detail::ReadinessWaiter> waiter;
  {
    std::lock_guard<std::mutex> lock(adapterMutex_);
    adapter = std::move(adapter_);
    waiter = std::move(waiter_);
  }
  waiter.reset();  // joined before the socket it watches is closed
  if (adapter != nullptr) adapter->quiesce();
}

uint32_t UdpTransport::quillnetDeadlineHint(uint32_t now) const {
  return adapter_ != nullptr ? adapter_->deadline_hint(now) : kNoDeadline;
}

uint16_t UdpTransport::localPort() const {
  std::lock_guard<std::mutex> lock(adapterMutex_);
  return adapter_ != nullptr ? adapter_->local_port() : 0;
}

}  // namespace veltor
