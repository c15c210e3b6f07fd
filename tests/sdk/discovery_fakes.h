#pragma once
// Fake USB listings, probe exchanges and USB bulk transports for the discovery, probing and
// connecting tests, installed through the device seam.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "link/qn_errors.h"
#include "link/qn_link.h"
#include "sdk/device_seam.h"
#include "sdk/discovery.h"
#include "sdk/transport.h"
#include "sdk/usb_discovery.h"

namespace veltor::testing {

struct Listed {
  std::string serial{};
  std::string product{};
  std::vector<uint8_t> ports{1};
  uint16_t vendor_id = kDefaultUsbVendorId;
  uint16_t product_id = kDefaultUsbProductId;
  std::string manufacturer{};
  uint8_t bus = 1;
  uint8_t address = 2;
};

inline ::UsbDeviceInfo usbDevice(const Listed& d) {
  ::UsbDeviceInfo info;
  info.vendor_id = d.vendor_id;
  info.product_id = d.product_id;
  info.bus_number = d.bus;
  info.device_address = d.address;
  info.port_path = d.ports;
  info.manufacturer = d.manufacturer;
  info.product = d.product;
  info.serial_number = d.serial;
  return info;
}

// The SDK's record of a listed device, named and addressed as discovery would.
inline UsbBulkDeviceInfo bulkDevice(const Listed& d) {
  UsbBulkDeviceInfo info;
  info.vendor_id = d.vendor_id;
  info.product_id = d.product_id;
  info.bus_number = d.bus;
  info.device_address = d.address;
  info.port_path = d.ports;
  info.manufacturer = d.manufacturer;
  info.product = d.product;
  info.serial_number = d.serial;
  completeUsbBulkDeviceInfo(info);
  return info;
}

// A USB bus whose listing is scripted per call: `script(call)` gives the listing of the call-th
// listing (0-based). Counts its calls; safe to list from several threads.
class FakeBus {
 public:
  using Listing = std::expected<std::vector<::UsbDeviceInfo>, std::error_code>;

  explicit FakeBus(std::vector<Listed> devices)
      : script_([list = std::move(devices)](size_t) {
          std::vector<::UsbDeviceInfo> out;
          for (const Listed& d : list) out.push_back(usbDevice(d));
          return Listing(std::move(out));
        }) {}
  explicit FakeBus(std::function<Listing(size_t)> script) : script_(std::move(script)) {}

  static FakeBus failing(std::error_code error) {
    return FakeBus([error](size_t) { return Listing(std::unexpected(error)); });
  }

  detail::UsbDeviceLister lister() {
    return [this] { return script_(calls_.fetch_add(1)); };
  }
  size_t calls() const { return calls_.load(); }

 private:
  std::function<Listing(size_t)> script_;
  std::atomic<size_t> calls_{0};
};

// A probe exchange that answers by device serial number through `answer`, and records the
// timeouts it was given.
class FakeProber {
 public:
  using Answer = std::function<detail::ProbeExchange(const UsbBulkDeviceInfo&)>;

  explicit FakeProber(Answer answer) : answer_(std::move(answer)) {}

  detail::DeviceProbeExchange exchange() {
    return [this](const UsbBulkDeviceInfo& device, std::chrono::milliseconds timeout) {
      timeouts_.push_back(timeout);
      return answer_(device);
    };
  }
  const std::vector<std::chrono::milliseconds>& timeouts() const { return timeouts_; }
  size_t calls() const { return timeouts_.size(); }

 private:
  Answer answer_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

inline detail::ProbeExchange answered(DeviceInfo info) {
  detail::ProbeExchange exchange;
  exchange.stage = detail::ProbeStage::Answered;
  exchange.device_info = std::move(info);
  return exchange;
}

inline DeviceInfo firmware(std::string serial, std::string custom_name = {},
                           FirmwareType type = FirmwareType::StandardArm, Version protocol = {0, 0, 3}) {
  DeviceInfo info;
  info.protocol_version = protocol;
  info.serial_number = std::move(serial);
  info.custom_name = std::move(custom_name);
  info.fw_type = type;
  return info;
}

inline detail::DeviceSeam seamWith(FakeBus* bus, FakeProber* prober = nullptr) {
  detail::DeviceSeam seam;
  if (bus) seam.list_usb_devices = bus->lister();
  if (prober) seam.probe_exchange = prober->exchange();
  return seam;
}

// A direct transport whose attach fails, leaving `error` as its last error (value 0: none).
class RefusingTransport final : public Transport {
 public:
  explicit RefusingTransport(std::error_code error) : error_(error) {}
  bool send(const uint8_t*, size_t) override { return false; }
  void setReceiveCallback(TransportReceiveFn, void*) override {}
  bool usesDirectQuillnet() const override { return true; }
  int attachQuillnet(qn_ctx&, TransportWakeFn, void*) override { return QN_ERR_LINK; }
  std::error_code lastError() const override { return error_; }

 private:
  std::error_code error_;
};

// A direct transport that attaches, takes every frame the link hands it and never answers.
class SilentTransport final : public Transport {
 public:
  struct Seen {
    std::atomic<size_t> frames{0};
    std::atomic<bool> quiesced{false};
  };
  explicit SilentTransport(Seen& seen) : seen_(seen) {}
  bool send(const uint8_t*, size_t) override { return false; }
  void setReceiveCallback(TransportReceiveFn, void*) override {}
  bool usesDirectQuillnet() const override { return true; }
  int attachQuillnet(qn_ctx& ctx, TransportWakeFn, void*) override {
    return qn_set_sink(&ctx, &SilentTransport::s_sink, &seen_);
  }
  int serviceQuillnet() override { return QN_OK; }
  void quiesceQuillnet() override { seen_.quiesced.store(true); }

 private:
  static int s_sink(void* seen, uint32_t, const uint8_t*, size_t) {
    static_cast<Seen*>(seen)->frames.fetch_add(1);
    return QN_SINK_WRITTEN;
  }
  Seen& seen_;
};

// A USB bulk transport factory for the seam: records the identity of every transport asked for
// and makes it with `make`.
class TransportFactory {
 public:
  struct Request {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string serial_number;
    std::vector<uint8_t> port_path;
    bool operator==(const Request&) const = default;
  };
  using Make = std::function<std::unique_ptr<Transport>(const Request&)>;

  explicit TransportFactory(Make make) : make_(std::move(make)) {}

  detail::BulkTransportFactory factory() {
    return [this](uint16_t vendor_id, uint16_t product_id, std::string serial_number,
                  std::vector<uint8_t> port_path) {
      Request request{vendor_id, product_id, std::move(serial_number), std::move(port_path)};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      return make_(request);
    };
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Make make_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

inline TransportFactory::Request requestFor(const UsbBulkDeviceInfo& device) {
  return {device.vendor_id, device.product_id, device.serial_number, device.port_path};
}

}  // namespace veltor::testing
