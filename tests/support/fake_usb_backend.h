#pragma once
// A scripted USB stack for tests and benchmarks. It stands where libusb stands, below the
// USB bulk library's transfer layer, so the library's event thread, transfer bookkeeping,
// zero-length packets and reopening run for real against it.
//
// A test installs it for the devices it opens:
//
//   FakeUsbBackend fake;
//   usb_backend::ScopedBackend use(fake);
//   auto id = fake.add_device({});                  // 2fe3:514e, interface 0, 0x81/0x01, 512 B
//   auto device = UsbBulkDevice::open(config);
//   fake.wait_in_flight(0x81);                      // the event thread submitted a read
//   fake.complete_read(bytes);                      // it completes with these bytes
//   fake.unplug(id); ... fake.replug(id);           // loss and return of the device
//
// Like libusb, the fake runs transfer callbacks only inside handle_events, on the thread that
// calls it (the device's event thread); every scripting call may come from any other thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "transport/usb/usb_backend.h"

class FakeUsbBackend final : public usb_backend::Backend {
 public:
  struct Endpoint {
    uint8_t address = 0;
    uint8_t attributes = usb_backend::kTransferTypeBulk;
    uint16_t max_packet_size = 512;
  };
  struct Interface {
    uint8_t number = 0;
    uint8_t alternate_setting = 0;
    std::vector<Endpoint> endpoints;
  };
  // One device; every *_error is a libusb code that the matching call returns (0: succeeds).
  struct DeviceSetup {
    uint16_t vendor_id = 0x2fe3;
    uint16_t product_id = 0x514e;
    uint8_t bus_number = 1;
    uint8_t device_address = 2;
    std::vector<uint8_t> port_path{1};
    std::string manufacturer;   // empty: no string descriptor (index 0)
    std::string product;
    std::string serial_number;
    std::vector<Interface> interfaces{bulk_interface()};
    int descriptor_error = 0;
    int port_error = 0;
    int open_error = 0;
    int string_error = 0;
    int config_error = 0;
    int detach_error = 0;
    int claim_error = 0;
  };
  using DeviceId = size_t;

  static Interface bulk_interface(uint8_t number = 0, uint16_t in_packet = 512,
                                  uint16_t out_packet = 512, uint8_t in = 0x81, uint8_t out = 0x01);

  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  FakeUsbBackend();
  ~FakeUsbBackend() override;

  // --- devices -------------------------------------------------------------------------
  DeviceId add_device(DeviceSetup setup);
  // Changes a device's description or scripted errors (for later calls).
  void update_device(DeviceId id, const std::function<void(DeviceSetup&)>& change);
  // The device goes away: it leaves the device list, its transfers in flight end with
  // LIBUSB_TRANSFER_NO_DEVICE and every later call on an old handle fails with NO_DEVICE.
  void unplug(DeviceId id);
  // The device comes back (old handles stay dead; it must be opened anew).
  void replug(DeviceId id);

  // --- transfers -----------------------------------------------------------------------
  // Completes the oldest IN transfer in flight: copies the bytes (at most its length) into
  // the lent buffer, sets the actual length and the status. False when none is in flight.
  bool complete_read(std::span<const uint8_t> bytes,
                     int status = usb_backend::kTransferCompleted);
  // Completes the oldest OUT transfer in flight with the status and actual length
  // (-1: the submitted length). False when none is in flight.
  bool complete_write(int status = usb_backend::kTransferCompleted, int actual_length = -1);
  // Every OUT transfer completes as soon as it is submitted, with its full length.
  void set_auto_complete_writes(bool on);
  // Every IN transfer completes as soon as it is submitted, with these bytes (empty: off).
  void set_auto_read(std::vector<uint8_t> payload);
  // The next submission to `endpoint` fails with `code`.
  void fail_next_submit(uint8_t endpoint, int code);
  // The next init or device listing fails with `code`.
  void fail_next_init(int code);
  void fail_next_list(int code);
  // The next `times` calls of handle_events return `code`.
  void fail_handle_events(int code, int times = 1);
  // OUT payloads are logged (writes()) unless turned off, as the benchmark does.
  void set_record_writes(bool on);

  // --- observation ---------------------------------------------------------------------
  size_t in_flight(uint8_t endpoint) const;
  // Lengths of the transfers in flight on `endpoint`, oldest first.
  std::vector<int> in_flight_lengths(uint8_t endpoint) const;
  size_t submissions(uint8_t endpoint) const;
  // Payload of every OUT submission in order; a zero-length packet is an empty entry.
  std::vector<std::vector<uint8_t>> writes() const;
  int init_calls() const;
  int contexts_alive() const;
  int handles_open() const;
  int transfers_allocated() const;
  int claimed(DeviceId id) const;  // handles with the interface claimed on this device
  int opens(DeviceId id) const;    // successful opens of this device
  size_t interrupts() const;
  size_t list_calls() const;
  size_t handle_events_calls() const;  // calls of handle_events, finished or not

  // Waits until `condition` holds, re-checking after every event of the fake and at least
  // every few milliseconds. False after `timeout`.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = kDefaultWait) const;
  bool wait_in_flight(uint8_t endpoint, size_t count = 1,
                      std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits until handle_events has been entered `turns` more times. The event thread calls it
  // after each submission pass, so whatever that thread was doing between two calls when this
  // was called (a pass, a completion) has ended by the first of them.
  bool wait_loop_turns(size_t turns, std::chrono::milliseconds timeout = kDefaultWait) const;

  // --- usb_backend::Backend ------------------------------------------------------------
  int init(usb_backend::Context** context) override;
  void exit(usb_backend::Context* context) override;
  long get_device_list(usb_backend::Context* context, usb_backend::Device*** list) override;
  void free_device_list(usb_backend::Device** list, bool unref_devices) override;
  int get_device_descriptor(usb_backend::Device* device,
                            usb_backend::DeviceDescriptor* descriptor) override;
  uint8_t get_bus_number(usb_backend::Device* device) override;
  uint8_t get_device_address(usb_backend::Device* device) override;
  int get_port_numbers(usb_backend::Device* device, uint8_t* ports, int length) override;
  int open(usb_backend::Device* device, usb_backend::Handle** handle) override;
  void close(usb_backend::Handle* handle) override;
  int get_string_descriptor_ascii(usb_backend::Handle* handle, uint8_t index, unsigned char* data,
                                  int length) override;
  int get_active_config_descriptor(usb_backend::Device* device,
                                   usb_backend::ConfigDescriptor* config) override;
  int set_auto_detach_kernel_driver(usb_backend::Handle* handle, int enable) override;
  int claim_interface(usb_backend::Handle* handle, int interface_number) override;
  int release_interface(usb_backend::Handle* handle, int interface_number) override;
  usb_backend::Transfer* alloc_transfer() override;
  void free_transfer(usb_backend::Transfer* transfer) override;
  int submit_transfer(usb_backend::Transfer* transfer) override;
  int cancel_transfer(usb_backend::Transfer* transfer) override;
  int handle_events_timeout(usb_backend::Context* context, long timeout_us) override;
  void interrupt_event_handler(usb_backend::Context* context) override;

 private:
  struct FakeDevice;
  struct FakeContext;
  struct FakeHandle;
  struct FakeTransfer;
  struct DeviceRef;

  bool handle_alive(const FakeHandle* handle) const;  // lock held
  FakeTransfer* oldest_in_flight(bool in) const;      // lock held
  void finish(FakeTransfer& transfer, int status);    // lock held
  void signal();                                      // lock held

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  uint64_t events_ = 0;
  uint64_t next_seq_ = 1;
  std::vector<std::unique_ptr<FakeDevice>> devices_;
  std::vector<FakeContext*> contexts_;
  std::vector<FakeHandle*> handles_;
  std::vector<FakeTransfer*> transfers_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<uint8_t> auto_read_;
  bool auto_write_ = false;
  bool record_writes_ = true;
  std::vector<std::pair<uint8_t, int>> submit_failures_;
  int init_error_ = 0;
  int list_error_ = 0;
  int events_error_ = 0;
  int events_error_times_ = 0;
  int init_calls_ = 0;
  size_t interrupts_ = 0;
  size_t list_calls_ = 0;
  size_t events_calls_ = 0;
  std::array<size_t, 256> submissions_{};
};
