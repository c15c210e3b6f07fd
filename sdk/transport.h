// The physical link to a controller. A transport is owned by the connection, attached to the
// protocol endpoint (which keeps a plain pointer to it) and serviced by the endpoint's executor
// thread. Attaching opens one link adapter of the transport library directly on the endpoint's
// link context: from then on the adapter writes the link's frames to the device and puts what it
// receives straight into the link core.
//
// The byte-oriented way (send / setReceiveCallback) exists for transports that cannot attach
// directly; the three transports here all attach directly and do nothing on it. The interface
// itself is in transport_interface.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "link/qn_link.h"
#include "sdk/transport_interface.h"
#include "transport/adapters/serial_adapter.h"
#include "transport/adapters/udp_adapter.h"
#include "transport/adapters/usb_bulk_adapter.h"

namespace veltor {


// TessaryBulkTransport::stats(): the adapter's common counters in this order, then the device's
// error counter. All zero without an adapter.
struct UsbBulkTransportStats {
  uint64_t rx_units = 0;
  uint64_t rx_bytes = 0;
  uint64_t rx_no_space = 0;
  uint64_t tx_submitted = 0;
  uint64_t tx_completed = 0;
  uint64_t tx_bytes = 0;
  uint64_t wakeups = 0;
  uint64_t errors = 0;
  uint64_t device_counter = 0;
};

// One listed serial port (the element of TessaryUSBTransport::listDevices; not the USB library's
// UsbDeviceInfo).
struct UsbDeviceInfo {
  std::string port_name;
  std::string description;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string serial_number;
  std::string manufacturer;
};

// USB bulk transfers to one USB device (interface 0, IN 0x81, OUT 0x01).
class TessaryBulkTransport final : public Transport {
public:
  TessaryBulkTransport(uint16_t vendor_id, uint16_t product_id, std::string serial_number,
                       std::vector<uint8_t> port_path);
  ~TessaryBulkTransport() override;
  TessaryBulkTransport(const TessaryBulkTransport&) = delete;
  TessaryBulkTransport& operator=(const TessaryBulkTransport&) = delete;

  bool send(const uint8_t* data, size_t length) override;
  void setReceiveCallback(TransportReceiveFn callback, void* user) override;
  bool usesDirectQuillnet() const override { return true; }
  int attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user) override;
  int serviceQuillnet() override;
  void quiesceQuillnet() override;
  uint32_t quillnetDeadlineHint(uint32_t now) const override;
  std::error_code lastError() const override;
  int connectionState() const override;

  UsbBulkTransportStats stats() const;
  const quillnet::tessary::UsbBulkAdapterConfig& config() const { return config_; }

  static void s_onActivity(void* transport) noexcept;

private:
  quillnet::tessary::UsbBulkAdapterConfig config_;
  std::atomic<TransportWakeFn> wake_{nullptr};
  std::atomic<void*> wakeUser_{nullptr};
  // Guards the adapter pointer against the callers' threads: connectionState and stats may run
  // on any thread while the executor quiesces the transport.
  mutable std::mutex adapterMutex_;
  std::unique_ptr<quillnet::tessary::UsbBulkAdapter> adapter_;
  std::error_code lastError_{0, std::system_category()};  // the attaching thread's
};

// A serial port given by its device path (a USB CDC controller, hence the name).
class TessaryUSBTransport final : public Transport {
public:
  TessaryUSBTransport(const std::string& path, uint32_t baud);
  ~TessaryUSBTransport() override;
  TessaryUSBTransport(const TessaryUSBTransport&) = delete;
  TessaryUSBTransport& operator=(const TessaryUSBTransport&) = delete;

  bool send(const uint8_t* data, size_t length) override;
  void setReceiveCallback(TransportReceiveFn callback, void* user) override;
  bool usesDirectQuillnet() const override { return true; }
  int attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user) override;
  int serviceQuillnet() override;
  void quiesceQuillnet() override;
  uint32_t quillnetDeadlineHint(uint32_t now) const override;

  // Why the last attach could not open the port (the operating system's reason); value 0
  // after a successful one.
  std::error_code lastError() const override { return lastError_; }

  const quillnet::tessary::SerialConfig& config() const { return config_; }
  static std::vector<UsbDeviceInfo> listDevices();
  static void s_onActivity(void* transport) noexcept;

private:
  quillnet::tessary::SerialConfig config_;
  std::atomic<TransportWakeFn> wake_{nullptr};
  std::atomic<void*> wakeUser_{nullptr};
  std::unique_ptr<quillnet::tessary::SerialAdapter> adapter_;
  std::error_code lastError_{0, std::system_category()};  // the attaching thread's
};

// UDP datagrams: binds the given local address and port and learns the controller's address from
// the first datagram that arrives (or is given it with setPeer). The adapter has no thread: the
// executor waits on its socket beside its own wake-up (quillnetWaitDescriptor), so a state is
// seen the moment it lands and an idle connection is never woken for nothing. An owner that does
// not ask for the descriptor polls the socket every 1 ms instead.
class UdpTransport final : public Transport {
public:
  // `timeout` is accepted for the connect operations' sake and not used.
  UdpTransport(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  bool send(const uint8_t* data, size_t length) override;
  void setReceiveCallback(TransportReceiveFn callback, void* user) override;
  bool usesDirectQuillnet() const override { return true; }
  int attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user) override;
  int serviceQuillnet() override;
  void quiesceQuillnet() override;
  uint32_t quillnetDeadlineHint(uint32_t now) const override;
  int quillnetWaitDescriptor() override;
  void quillnetDescriptorReady() override;

  // Why the last attach could not open the socket (the operating system's reason, or
  // invalid_argument for a peer the socket cannot send to); value 0 after a successful one.
  std::error_code lastError() const override { return lastError_; }

  // Fixes the controller's address before attaching: only its datagrams are taken, and frames
  // go to it from the start instead of waiting for its first datagram.
  void setPeer(std::string host, uint16_t port);
  const std::string& peerHost() const { return peerHost_; }
  uint16_t peerPort() const { return peerPort_; }

  // The bound local port while attached (a port of 0 binds any free one); 0 otherwise.
  uint16_t localPort() const;
  const quillnet::asio::UdpAdapterConfig& config() const { return config_; }

private:
  quillnet::asio::UdpAdapterConfig config_;
  std::string peerHost_;
  uint16_t peerPort_ = 0;
  std::error_code lastError_{0, std::system_category()};  // the attaching thread's
  mutable std::mutex adapterMutex_;  // localPort may run on any thread
  std::unique_ptr<quillnet::asio::UdpAdapter> adapter_;
};

}  // namespace veltor
