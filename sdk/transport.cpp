/*
 * Implements three link transports (USB bulk, serial port, UDP) that never carry bytes themselves.
 * attachQuillnet opens a library adapter directly on the endpoint's qn_ctx. From then on the
 * adapter is driven through serviceQuillnet and quillnetDeadlineHint until quiesceQuillnet takes
 * it down, and each destructor quiesces too. Their byte-oriented send returns false and
 * setReceiveCallback ignores its arguments. The USB bulk and serial adapters report activity by
 * calling s_onActivity with the transport's address, which forwards to the wake function and user
 * stored at attach; the UDP transport instead hands the executor its socket descriptor to wait on.
 */
#include "sdk/transport.h"

#include <utility>

#include "link/qn_errors.h"
#include "link/qn_rx.h"
#include "transport/serial/serial.h"

namespace veltor {

namespace {

// Returned as the deadline hint whenever no adapter is attached, by the base class and by all
// three transports.
constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

std::error_code noError() { return std::error_code(0, std::system_category()); }

}  // namespace

// ---------------------------------------------------------------- the interface's defaults

int Transport::attachQuillnet(qn_ctx&, TransportWakeFn, void*) { return QN_ERR_MODE; }
// Defaults for transports that cannot attach directly: attaching and servicing answer QN_ERR_MODE.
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
  // Interface 0 and endpoints IN 0x81 / OUT 0x01 are fixed; only the vendor, product, serial
  // number and port path come from the caller.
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
  // The adapter calls back with this pointer, so the transport's address must stay fixed while
  // attached; copying is deleted and the destructor quiesces before the members go away.
  config_.wake = &TessaryBulkTransport::s_onActivity;
  config_.wake_user = this;
}

TessaryBulkTransport::~TessaryBulkTransport() { quiesceQuillnet(); }

bool TessaryBulkTransport::send(const uint8_t*, size_t) { return false; }
void TessaryBulkTransport::setReceiveCallback(TransportReceiveFn, void*) {}

int TessaryBulkTransport::attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user) {
  std::lock_guard<std::mutex> lock(adapterMutex_);
  // A second attach while an adapter exists, or a null wake, is refused with QN_ERR_STATE, and the
  // stored error is left untouched.
  if (adapter_ != nullptr || wake == nullptr) return QN_ERR_STATE;
  // The wake target is stored before the adapter opens, so a wake raised from the adapter's
  // threads right after open already finds it; the fail lambda clears both again.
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
    // The pointer is moved out under the lock and quiesced outside it, so connectionState and
    // stats on other threads are not held while the USB event thread is joined; from the move on
    // they see no adapter.
    adapter = std::move(adapter_);
  }
  if (adapter != nullptr) {
    adapter->quiesce();
    adapter.reset();  // joins the USB event thread
  }
  // Cleared last, so any later s_onActivity call for this transport finds a null wake and returns
  // without calling anything.
  wake_.store(nullptr);
  wakeUser_.store(nullptr);
}

uint32_t TessaryBulkTransport::quillnetDeadlineHint(uint32_t now) const {
  return adapter_ != nullptr ? adapter_->deadline_hint(now) : kNoDeadline;
}

std::error_code TessaryBulkTransport::lastError() const { return lastError_; }

int TessaryBulkTransport::connectionState() const {
  std::lock_guard<std::mutex> lock(adapterMutex_);
  // Codes: 1 connected, 2 disconnected, 3 reconnecting, 4 closed or no adapter; 0 only for a state
  // value outside the four cases.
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
  // Without an adapter the all-zero struct is returned.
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
  // Runs on the adapter's thread.
  const TransportWakeFn wake = self->wake_.load();
  if (wake != nullptr) wake(self->wakeUser_.load());
}

// ---------------------------------------------------------------- serial

TessaryUSBTransport::TessaryUSBTransport(const std::string& path, uint32_t baud) {
  config_.port = path;
  config_.baud_rate = baud;
  // 8N1 framing is fixed; only the path and baud come from the caller. Reconnect attempts are 2000
  // ms apart, against 500 ms for USB bulk.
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
  // Unlike the bulk transport, this reads adapter_ without a lock, so attach and quiesce of a
  // serial transport must not run on two threads at once.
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
  // Each listed port's strings are moved out rather than copied; the ids are copied.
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

UdpTransport::UdpTransport(const std::string& host, uint16_t port, std::chrono::milliseconds) {
  // The host and port are the local bind address; the timeout argument is dropped. Peer learning
  // stays on until setPeer is given a nonzero port.
  config_.bind_address = host;
  config_.bind_port = port;
  config_.max_datagram = 2048;
  // The 1 ms poll applies only when the owner does not wait on the descriptor; at most 8 datagrams
  // are taken per service call.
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
  // Port 0 switches back to learning the peer from the first datagram. The change reaches the
  // adapter only at the next attach, which reads config_ and the stored peer.
  config_.learn_peer = port == 0;
}

int UdpTransport::attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void*) {
  std::lock_guard<std::mutex> lock(adapterMutex_);
  // The user argument is not kept: the UDP config registers no wake callback, and traffic is
  // signalled through the descriptor instead.
  if (adapter_ != nullptr || wake == nullptr) return QN_ERR_STATE;
  lastError_ = noError();
  try {
    std::error_code code;
    adapter_ = quillnet::asio::UdpAdapter::open(ctx, config_, code);
    if (adapter_ == nullptr || code) {
      // An open that yields no adapter but sets no code still reports io_error, so a failed attach
      // never leaves lastError at value 0.
      lastError_ = code ? code : std::make_error_code(std::errc::io_error);
      adapter_.reset();
      return QN_ERR_LINK;
    }
    // A fixed peer is applied after the socket opens; if it cannot be set, the fresh adapter is
    // quiesced and dropped and the attach fails with invalid_argument.
    if (peerPort_ != 0 && adapter_->set_peer(peerHost_, peerPort_) != QN_OK) {
      lastError_ = std::make_error_code(std::errc::invalid_argument);
      adapter_->quiesce();
      adapter_.reset();
      return QN_ERR_LINK;
    }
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
  {
    std::lock_guard<std::mutex> lock(adapterMutex_);
    adapter = std::move(adapter_);
  }
  // The adapter is quiesced here and destroyed when the local pointer leaves scope, after the lock
  // has been released.
  if (adapter != nullptr) adapter->quiesce();
}

int UdpTransport::quillnetWaitDescriptor() {
  // Gives -1 without an adapter. Otherwise wait_externally is called before the handle is
  // returned, so the adapter stops its own 1 ms polling and learns of readability through
  // quillnetDescriptorReady.
  if (adapter_ == nullptr) return -1;
  adapter_->wait_externally();
  return adapter_->native_handle();
}

void UdpTransport::quillnetDescriptorReady() {
  if (adapter_ != nullptr) adapter_->on_readable();
}

uint32_t UdpTransport::quillnetDeadlineHint(uint32_t now) const {
  return adapter_ != nullptr ? adapter_->deadline_hint(now) : kNoDeadline;
}

uint16_t UdpTransport::localPort() const {
  std::lock_guard<std::mutex> lock(adapterMutex_);
  // Locked because it may be called from any thread; 0 when detached.
  return adapter_ != nullptr ? adapter_->local_port() : 0;
}

}  // namespace veltor
