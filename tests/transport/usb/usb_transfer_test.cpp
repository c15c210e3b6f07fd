// Bulk reads and writes, the event thread, loss and reopening of a device, and closing, all
// running for real on the scripted USB stack.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/fake_usb_backend.h"
#include "transport/usb/usb_backend.h"
#include "transport/usb/usb_bulk_device.h"

namespace {

using namespace std::chrono_literals;
namespace ub = usb_backend;

// USB endpoint addresses set bit 7 for the IN (device-to-host) direction, so 0x81 and 0x01 are the
// read and write sides of endpoint 1. Every fake query below names one of the two.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x01;

// Lends buffers from a pool and records every buffer handed back. Declared before the device
// it serves: closing the device hands the outstanding buffers back to it.
class Reader {
 public:
  // One buffer as the read completion handed it back. data is copied out of the lent memory when
  // the completion runs, so a later reuse of the same pool slot cannot change what a test inspects
  // afterwards.
  struct Done {
    std::error_code status;
    UsbBorrowedBuffer buffer;
    size_t bytes;
    std::vector<uint8_t> data;
  };

  // buffer_size is the length each lent buffer advertises, separate from the 1024-byte pool slots.
  // With the default 64, ReadsLandInLentBuffers sees in-flight lengths of 64.
  explicit Reader(size_t buffer_size = 64) : buffer_size_(buffer_size) {}

  // While room is false the provider answers with an empty buffer, meaning no room. provider_calls
  // counts every ask, refused ones included. lent goes up on each lend and down on each
  // completion, so zero means every lent buffer has come back.
  std::atomic<bool> room{true};
  std::atomic<int> provider_calls{0};
  std::atomic<int> lent{0};
  // When set, runs inside the completion (on the event thread), before the buffer is counted.
  std::function<void(const Done&)> on_done;

  // The returned lambda captures this, so the Reader must outlive the device. That is why tests
  // declare it first.
  UsbBulkDevice::Provider provider() {
    return [this] {
      provider_calls.fetch_add(1);
      if (!room.load()) return UsbBorrowedBuffer{};
      // Post-increment hands out tags 1, 2, 3 and so on. Distinct tags let ReadsLandInLentBuffers
      // tell two handed-back buffers apart.
      const uint32_t tag = next_tag_++;
      lent.fetch_add(1);
      // The pool slot is tag modulo 64; for example tag 65 reuses slot 1's memory. Tests here keep
      // only a few buffers out at once.
      return UsbBorrowedBuffer{pool_[tag % pool_.size()].data(), buffer_size_, tag};
    };
  }

  UsbBulkDevice::ReadCompletion completion() {
    // lent drops before on_done runs, so a hook sees its own buffer as already returned. The Done
    // is stored only after on_done returns, so count() reaching n means the nth hook has finished.
    // CloseFromACallbackOnlyStops and StopReadsFromTheEventThreadIsRefused rely on this.
    return [this](const std::error_code& status, UsbBorrowedBuffer buffer, size_t bytes) {
      Done done{status, buffer, bytes,
                std::vector<uint8_t>(buffer.data, buffer.data + std::min(bytes, buffer.size))};
      lent.fetch_sub(1);
      if (on_done) on_done(done);
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(done));
    };
  }

  // Locks because completions append on the event thread while the test thread polls.
  size_t count() const {
    std::lock_guard lock(mutex_);
    return done_.size();
  }
  // Returns a copy, so callers can index and compare without holding the lock.
  std::vector<Done> done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  size_t buffer_size_;
  uint32_t next_tag_ = 1;  // event thread only
  std::array<std::array<uint8_t, 1024>, 64> pool_{};
  mutable std::mutex mutex_;
  std::vector<Done> done_;
};

// Records write completions.
class Writes {
 public:
  // Records (status, bytes) in arrival order under the lock. at(i) uses vector::at, which throws
  // std::out_of_range if entry i has not arrived yet, so tests wait on count() before reading it.
  UsbBulkDevice::WriteCompletion completion() {
    return [this](const std::error_code& status, size_t bytes) {
      std::lock_guard lock(mutex_);
      done_.emplace_back(status, bytes);
    };
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return done_.size();
  }
  std::pair<std::error_code, size_t> at(size_t i) const {
    std::lock_guard lock(mutex_);
    return done_.at(i);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::error_code, size_t>> done_;
};

// Members are initialised in declaration order: fake first, then use, which is given fake, then
// one device is added with default attributes and its id is kept for unplug and replug. Devices
// live in the test bodies, so they are destroyed before these members.
class UsbTransfer : public ::testing::Test {
 protected:
  FakeUsbBackend fake;
  ub::ScopedBackend use{fake};
  FakeUsbBackend::DeviceId id = fake.add_device({});
  UsbBulkConfig config = [] {
    UsbBulkConfig c;
    c.vendor_id = 0x2fe3;
    c.product_id = 0x514e;
    // One read slot unless a test raises it. A zero reconnect interval lets a reopen be tried as
    // soon as a loss is seen; ReconnectWaitsForTheInterval overrides it.
    c.read_transfers = 1;
    c.reconnect_interval = 0ms;
    return c;
  }();

  // Reads config as it stands now, so tests change config before calling. A function returning a
  // value cannot use ASSERT_*, so a failed open is recorded and then the process aborts.
  UsbBulkDevice open() {
    auto device = UsbBulkDevice::open(config);
    if (!device) {
      ADD_FAILURE() << device.error().message();
      std::abort();
    }
    return std::move(*device);
  }

  // Fills first, first+1, and so on, wrapping modulo 256. For example, bytes(5, 10) is 10..14 and
  // bytes(3) is 1, 2, 3.
  std::vector<uint8_t> bytes(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
  }
};

// --- reads -----------------------------------------------------------------------------------

TEST_F(UsbTransfer, ReadsLandInLentBuffers) {
  // Three slots, each lent a 64-byte buffer, hence three in-flight lengths of 64.
  config.read_transfers = 3;
  Reader reader;
  UsbBulkDevice device = open();
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kIn, 3));
  EXPECT_EQ(fake.in_flight_lengths(kIn), (std::vector<int>{64, 64, 64}));

  // Two of the three reads complete, with 5 and 64 bytes. That gives bytes_read of 69 below.
  ASSERT_TRUE(fake.complete_read(bytes(5, 10)));
  ASSERT_TRUE(fake.complete_read(bytes(64, 20)));
  ASSERT_TRUE(fake.wait_until([&] { return reader.count() == 2; }));
  const auto done = reader.done();
  EXPECT_FALSE(done[0].status);
  EXPECT_EQ(done[0].bytes, 5u);
  EXPECT_EQ(done[0].data, bytes(5, 10));
  EXPECT_EQ(done[0].buffer.size, 64u);
  EXPECT_EQ(done[1].bytes, 64u);
  EXPECT_EQ(done[1].data, bytes(64, 20));
  EXPECT_NE(done[0].buffer.tag, done[1].buffer.tag);
  // The two idle slots get new buffers at once.
  ASSERT_TRUE(fake.wait_until([&] { return fake.submissions(kIn) == 5; }));
  // The fake's count and the device's counter are awaited separately, because the device may
  // update its statistics after the fake has seen the submission.
  ASSERT_TRUE(fake.wait_until([&] { return device.stats().reads_submitted == 5; }));
  const UsbBulkStats stats = device.stats();
  EXPECT_EQ(stats.reads_completed, 2u);
  EXPECT_EQ(stats.bytes_read, 69u);
  EXPECT_EQ(stats.errors, 0u);
}

TEST_F(UsbTransfer, FailedReadsKeepTheirStatusAndBytes) {
  // A failed read reports what it brought, so the receiver can drop a partial frame.
  const std::pair<int, UsbError> cases[] = {
      {ub::kTransferError, UsbError::IoError},
      {ub::kTransferTimedOut, UsbError::TransferTimeout},
      {ub::kTransferStall, UsbError::EndpointStalled},
      {ub::kTransferOverflow, UsbError::TransferOverflow},
      {42, UsbError::IoError},
  };
  // The last case, 42, is a status outside the named ones and is expected to map to IoError. Each
  // failed read carries 3 bytes back to the completion.
  Reader reader;
  UsbBulkDevice device = open();
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  size_t n = 0;
  for (const auto& [status, error] : cases) {
    ASSERT_TRUE(fake.wait_in_flight(kIn));
    ASSERT_TRUE(fake.complete_read(bytes(3), status));
    ++n;
    ASSERT_TRUE(fake.wait_until([&] { return reader.count() == n; }));
    const auto done = reader.done().back();
    // Streaming status into the message labels which case failed.
    EXPECT_EQ(done.status, error) << status;
    EXPECT_EQ(done.bytes, 3u);
    EXPECT_EQ(done.data, bytes(3));
  }
  ASSERT_TRUE(fake.wait_in_flight(kIn));  // no back-off: the slot is offered again
  EXPECT_EQ(device.state(), UsbBulkState::Connected);
  const UsbBulkStats stats = device.stats();
  EXPECT_EQ(stats.errors, std::size(cases));
  // Failed reads count toward errors and reads_completed but not bytes_read. So bytes_read stays 0
  // although each failed read brought 3 bytes.
  EXPECT_EQ(stats.bytes_read, 0u);
  EXPECT_EQ(stats.reads_completed, std::size(cases));
}

TEST_F(UsbTransfer, ProviderWithoutRoomIsAskedAgain) {
  Reader reader;
  UsbBulkDevice device = open();
  // room is cleared before start_reads, so from the first ask the provider has nothing to lend.
  reader.room = false;
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  // Without room the device keeps asking, at least three times here, and submits nothing.
  ASSERT_TRUE(fake.wait_until([&] { return reader.provider_calls.load() >= 3; }));
  EXPECT_EQ(fake.submissions(kIn), 0u);
  reader.room = true;
  // After room returns, resume_reads leads to one lent buffer and one read in flight.
  device.resume_reads();
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  EXPECT_EQ(reader.lent.load(), 1);
}

TEST_F(UsbTransfer, OversizedBufferIsHandedBackUnsubmitted) {
  Reader reader;
  UsbBulkDevice device = open();
  std::atomic<int> calls{0};
  uint8_t dummy = 0;
  auto provider = [&]() -> UsbBorrowedBuffer {
    // Only the first call lends anything: a buffer claiming 2^31 bytes, tagged 77, pointing at a
    // single byte. Every later call returns empty, so no other buffer exists to be submitted.
    if (calls.fetch_add(1) == 0) return {&dummy, size_t{1} << 31, 77};
    return {};
  };
  ASSERT_TRUE(device.start_reads(provider, reader.completion()));
  ASSERT_TRUE(fake.wait_until([&] { return reader.count() == 1; }));
  const auto done = reader.done()[0];
  // The buffer comes back through the read completion with InvalidArgument and 0 bytes, with its
  // tag and pointer unchanged.
  EXPECT_EQ(done.status, UsbError::InvalidArgument);
  EXPECT_EQ(done.bytes, 0u);
  EXPECT_EQ(done.buffer.tag, 77u);
  EXPECT_EQ(done.buffer.data, &dummy);
  // Waiting three loop turns shows that nothing was submitted later either.
  ASSERT_TRUE(fake.wait_loop_turns(3));
  EXPECT_EQ(fake.submissions(kIn), 0u);
  EXPECT_EQ(device.stats().reads_submitted, 0u);
}

TEST_F(UsbTransfer, RefusedReadSubmissionIsReportedAndRetried) {
  Reader reader;
  UsbBulkDevice device = open();
  // kErrorIo on submit keeps the device Connected. Compare kErrorNoDevice in
  // RefusedReadSubmissionWithNoDeviceIsALoss, which ends in a loss.
  fake.fail_next_submit(kIn, ub::kErrorIo);
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  ASSERT_TRUE(fake.wait_until([&] { return reader.count() == 1; }));
  EXPECT_EQ(reader.done()[0].status, UsbError::IoError);
  EXPECT_EQ(reader.done()[0].bytes, 0u);
  // After the refused buffer is handed back as IoError, the next lent buffer is submitted. The
  // refusal counts as one error.
  ASSERT_TRUE(fake.wait_until([&] { return device.stats().reads_submitted == 1; }));
  EXPECT_EQ(device.stats().errors, 1u);
  EXPECT_EQ(device.state(), UsbBulkState::Connected);
}

TEST_F(UsbTransfer, StartAndStopReadsRules) {
  config.read_transfers = 4;
  Reader reader, again;
  UsbBulkDevice device = open();
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  // A second start while reads run is refused with InterfaceBusy; the first reads keep going.
  EXPECT_EQ(device.start_reads(reader.provider(), reader.completion()).error(),
            UsbError::InterfaceBusy);
  EXPECT_EQ(device.start_reads(nullptr, reader.completion()).error(), UsbError::InvalidArgument);
  ASSERT_TRUE(fake.wait_in_flight(kIn, 4));
  // One read completes with 2 bytes. Its slot may or may not be re-lent before the stop, so the
  // submission count is 4 or 5.
  ASSERT_TRUE(fake.complete_read(bytes(2)));  // one buffer comes back by itself

  ASSERT_TRUE(device.stop_reads());
  // Every lent buffer is back: one with its data, every other by cancellation (not an error).
  // The slot that completed may or may not have been given a new buffer before the stop.
  EXPECT_EQ(reader.lent.load(), 0);
  const auto done = reader.done();
  // Each submission came back exactly once, so completions equal submissions.
  EXPECT_EQ(done.size(), fake.submissions(kIn));
  size_t cancelled = 0;
  for (const auto& d : done) cancelled += d.status == UsbError::TransferCancelled ? 1 : 0;
  // Only the read completed by complete_read is not a cancellation. Cancellations are counted in
  // transfers_cancelled, not in errors.
  EXPECT_EQ(cancelled, done.size() - 1);
  EXPECT_EQ(device.stats().transfers_cancelled, cancelled);
  EXPECT_EQ(device.stats().errors, 0u);
  EXPECT_EQ(fake.in_flight(kIn), 0u);

  // After the stop, later loop turns never call the provider again.
  const int calls = reader.provider_calls.load();
  ASSERT_TRUE(fake.wait_loop_turns(3));
  EXPECT_EQ(reader.provider_calls.load(), calls);
  EXPECT_TRUE(device.stop_reads());  // a second stop succeeds

  // Reads start again afterwards.
  ASSERT_TRUE(device.start_reads(again.provider(), again.completion()));
  // The new Reader's provider fills all four slots.
  ASSERT_TRUE(fake.wait_in_flight(kIn, 4));
}

TEST_F(UsbTransfer, StopReadsFromTheEventThreadIsRefused) {
  Reader reader;
  UsbBulkDevice device = open();
  std::optional<std::error_code> inner;
  // Only the first completion tries the stop; later completions leave inner untouched.
  reader.on_done = [&](const Reader::Done&) {
    if (!inner) {
      auto r = device.stop_reads();
      inner = r ? std::error_code() : r.error();
    }
  };
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  ASSERT_TRUE(fake.complete_read(bytes(1)));
  ASSERT_TRUE(fake.wait_until([&] { return reader.count() == 1; }));
  // Reading *inner here is ordered after the hook: count() reached 1 under the Reader's mutex, and
  // the Done is pushed only after on_done returns.
  EXPECT_EQ(*inner, UsbError::InterfaceBusy);
  ASSERT_TRUE(fake.wait_in_flight(kIn));  // reading goes on
  // The same stop succeeds from the test thread.
  EXPECT_TRUE(device.stop_reads());
}

// --- writes ----------------------------------------------------------------------------------

TEST_F(UsbTransfer, ZeroLengthPacketFollowsWholePackets) {
  struct Case {
    size_t length;
    bool zlp;
  };
  // Only lengths that are a nonzero multiple of the 512-byte packet size (512 and 1024) get a
  // trailing zero-length packet. The five cases therefore produce seven logged writes.
  const Case cases[] = {{1, false}, {511, false}, {512, true}, {513, false}, {1024, true}};
  UsbBulkDevice device = open();
  ASSERT_EQ(device.endpoint_info().out_max_packet_size, 512);
  size_t expected_writes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<uint8_t> data = bytes(c.length);
    // A fresh Writes per case, so count() == 1 and at(0) refer to this case alone.
    Writes writes;
    ASSERT_TRUE(device.async_write_borrowed(data, writes.completion()));
    ASSERT_TRUE(fake.wait_in_flight(kOut));
    ASSERT_TRUE(fake.complete_write());
    ++expected_writes;
    if (c.zlp) {
      // The completion waits for the zero-length packet.
      ASSERT_TRUE(fake.wait_until([&] { return fake.submissions(kOut) == expected_writes + 1; }));
      ASSERT_TRUE(fake.wait_in_flight(kOut));
      EXPECT_EQ(fake.in_flight_lengths(kOut), std::vector<int>{0});
      EXPECT_EQ(writes.count(), 0u);
      ASSERT_TRUE(fake.complete_write());
      ++expected_writes;
    }
    ASSERT_TRUE(fake.wait_until([&] { return writes.count() == 1; }));
    EXPECT_FALSE(writes.at(0).first);
    EXPECT_EQ(writes.at(0).second, c.length);
    const auto log = fake.writes();
    ASSERT_EQ(log.size(), expected_writes);
    // With a zero-length packet the payload is second to last in the log, otherwise last.
    EXPECT_EQ(log[log.size() - (c.zlp ? 2 : 1)], data);
    if (c.zlp) {
      EXPECT_TRUE(log.back().empty());
    }
  }
  // Counted just after each completion has returned.
  ASSERT_TRUE(fake.wait_until([&] {
    const UsbBulkStats stats = device.stats();
    // The total is 3561 bytes (1 + 511 + 512 + 513 + 1024). writes_submitted is 5, not 7:
    // zero-length packets do not count as writes.
    return stats.writes_completed == std::size(cases) &&
           stats.bytes_written == 1u + 511 + 512 + 513 + 1024;
  }));
  EXPECT_EQ(device.stats().writes_submitted, std::size(cases));
  EXPECT_EQ(device.stats().errors, 0u);
}

TEST_F(UsbTransfer, ZeroLengthWriteIsOnePacket) {
  UsbBulkDevice device = open();
  Writes writes;
  // An empty span is sent as one zero-length packet with nothing after it. The log holds a single
  // empty entry even after three more loop turns.
  ASSERT_TRUE(device.async_write_borrowed({}, writes.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  ASSERT_TRUE(fake.complete_write());
  ASSERT_TRUE(fake.wait_until([&] { return writes.count() == 1; }));
  EXPECT_FALSE(writes.at(0).first);
  EXPECT_EQ(writes.at(0).second, 0u);
  ASSERT_TRUE(fake.wait_loop_turns(3));
  EXPECT_EQ(fake.writes(), std::vector<std::vector<uint8_t>>{{}});
}

TEST_F(UsbTransfer, OneWriteAtATime) {
  UsbBulkDevice device = open();
  const std::vector<uint8_t> first = bytes(10), second = bytes(20), third = bytes(30);
  Writes writes;
  Writes refused;
  // Set on the event thread once the chained call has returned, read here: under a lock.
  std::mutex chained_mutex;
  std::optional<std::error_code> chained;
  // chain first records the result through writes, then issues the third write from inside the
  // completion, on the event thread. The lock guards chained, which the test thread polls.
  auto chain = [&](const std::error_code& status, size_t n) {
    writes.completion()(status, n);
    auto r = device.async_write_borrowed(third, writes.completion());
    std::lock_guard lock(chained_mutex);
    chained = r ? std::error_code() : r.error();
  };
  ASSERT_TRUE(device.async_write_borrowed(first, chain));
  // Refused synchronously while the first write is in flight; refused's completion is never
  // called.
  EXPECT_EQ(device.async_write_borrowed(second, refused.completion()).error(),
            UsbError::InterfaceBusy);
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  ASSERT_TRUE(fake.complete_write());
  // Issued from inside the first completion, the next write is accepted.
  ASSERT_TRUE(fake.wait_until([&] {
    std::lock_guard lock(chained_mutex);
    return chained.has_value();
  }));
  // Two submissions, first and third; the second never reached the stack.
  EXPECT_EQ(fake.submissions(kOut), 2u);
  {
    std::lock_guard lock(chained_mutex);
    EXPECT_EQ(*chained, std::error_code());
  }
  ASSERT_TRUE(fake.complete_write());
  ASSERT_TRUE(fake.wait_until([&] { return writes.count() == 2; }));
  EXPECT_EQ(writes.at(1).second, 30u);
  EXPECT_EQ(refused.count(), 0u);
  EXPECT_EQ(fake.writes(), (std::vector<std::vector<uint8_t>>{first, third}));
}

TEST_F(UsbTransfer, WriteFailures) {
  UsbBulkDevice device = open();
  const std::vector<uint8_t> data = bytes(64);
  {  // the transfer ends with a failure: reported through the completion, 0 bytes
    Writes writes;
    ASSERT_TRUE(device.async_write_borrowed(data, writes.completion()));
    ASSERT_TRUE(fake.wait_in_flight(kOut));
    // A stall completes with 10 bytes transferred, yet the completion reports 0.
    ASSERT_TRUE(fake.complete_write(ub::kTransferStall, 10));
    ASSERT_TRUE(fake.wait_until([&] { return writes.count() == 1; }));
    EXPECT_EQ(writes.at(0).first, UsbError::EndpointStalled);
    EXPECT_EQ(writes.at(0).second, 0u);
  }
  {  // the device took fewer bytes than asked: the completion says how many
    Writes writes;
    ASSERT_TRUE(device.async_write_borrowed(data, writes.completion()));
    ASSERT_TRUE(fake.wait_in_flight(kOut));
    // A transfer that completes short is not an error; the completion reports the 40 bytes the
    // device took.
    ASSERT_TRUE(fake.complete_write(ub::kTransferCompleted, 40));
    ASSERT_TRUE(fake.wait_until([&] { return writes.count() == 1; }));
    EXPECT_FALSE(writes.at(0).first);
    EXPECT_EQ(writes.at(0).second, 40u);
  }
  {  // the stack refuses the transfer: returned, completion never called, next write accepted
    Writes writes;
    fake.fail_next_submit(kOut, ub::kErrorPipe);
    // A refused submission returns the mapped error from async_write_borrowed and never calls the
    // completion. The next write is accepted at once.
    EXPECT_EQ(device.async_write_borrowed(data, writes.completion()).error(),
              UsbError::EndpointStalled);
    ASSERT_TRUE(device.async_write_borrowed(data, writes.completion()));
    ASSERT_TRUE(fake.wait_in_flight(kOut));
    ASSERT_TRUE(fake.complete_write());
    ASSERT_TRUE(fake.wait_until([&] { return writes.count() == 1; }));
    EXPECT_EQ(writes.at(0).second, 64u);
  }
  {  // longer than a transfer can be
    Writes writes;
    // The span claims 2^31 bytes over 64 real ones. It is refused with InvalidArgument before
    // anything is submitted.
    const std::span<const uint8_t> huge(data.data(), size_t{1} << 31);
    EXPECT_EQ(device.async_write_borrowed(huge, writes.completion()).error(),
              UsbError::InvalidArgument);
  }
  // Refused submissions and failed transfers are errors; the short write is not.
  ASSERT_TRUE(fake.wait_until([&] {
    const UsbBulkStats stats = device.stats();
    // Completed writes: the stall, the short write and the final 64. bytes_written is 104 (40 +
    // 64). The two errors are the stall and the refused submission.
    return stats.writes_completed == 3 && stats.bytes_written == 40u + 64u && stats.errors == 2;
  }));
  // Neither the refused submission nor the oversized write counts as submitted.
  EXPECT_EQ(device.stats().writes_submitted, 3u);
}

TEST_F(UsbTransfer, ZeroLengthPacketRefusedAfterUnplug) {
  config.auto_reconnect = false;
  UsbBulkDevice device = open();
  std::atomic<int> losses{0};
  device.on_disconnect([&](const std::error_code&) { losses.fetch_add(1); });
  const std::vector<uint8_t> data = bytes(512);
  Writes writes;
  ASSERT_TRUE(device.async_write_borrowed(data, writes.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  // The 512-byte payload completes, and then the zero-length packet that must follow it is refused
  // with no device.
  fake.fail_next_submit(kOut, ub::kErrorNoDevice);
  ASSERT_TRUE(fake.complete_write());
  ASSERT_TRUE(fake.wait_until([&] { return writes.count() == 1; }));
  // The whole write reports DeviceDisconnected with 0 bytes, even though the payload went out.
  // With auto_reconnect off, the device stays Disconnected and on_disconnect fires once.
  EXPECT_EQ(writes.at(0).first, UsbError::DeviceDisconnected);
  EXPECT_EQ(writes.at(0).second, 0u);
  EXPECT_EQ(device.state(), UsbBulkState::Disconnected);
  EXPECT_EQ(losses.load(), 1);
}

// --- loss and reopening ----------------------------------------------------------------------

TEST_F(UsbTransfer, UnplugAndReplugWithAutomaticReconnection) {
  Reader reader;
  UsbBulkDevice device = open();
  std::atomic<int> losses{0}, returns{0};
  std::error_code loss_error;
  device.on_disconnect([&](const std::error_code& e) {
    loss_error = e;
    losses.fetch_add(1);
  });
  device.on_reconnect([&] { returns.fetch_add(1); });
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  const std::vector<uint8_t> data = bytes(8);
  Writes writes;
  ASSERT_TRUE(device.async_write_borrowed(data, writes.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  ASSERT_TRUE(fake.wait_in_flight(kOut));

  // The unplug ends the read and the write in flight; both completions report DeviceDisconnected.
  fake.unplug(id);
  ASSERT_TRUE(fake.wait_until([&] { return losses.load() == 1; }));
  EXPECT_EQ(loss_error, UsbError::DeviceDisconnected);
  ASSERT_TRUE(fake.wait_until([&] { return reader.count() == 1 && writes.count() == 1; }));
  EXPECT_EQ(reader.done()[0].status, UsbError::DeviceDisconnected);
  EXPECT_EQ(writes.at(0).first, UsbError::DeviceDisconnected);
  EXPECT_EQ(device.state(), UsbBulkState::Reconnecting);
  Writes refused;
  // While Reconnecting, new writes are refused synchronously.
  EXPECT_EQ(device.async_write_borrowed(data, refused.completion()).error(),
            UsbError::DeviceDisconnected);
  // Reopening is tried while the device is away, and fails.
  const size_t lists = fake.list_calls();
  // Two more device listings show repeated reopen attempts while the device is away, with the zero
  // interval.
  ASSERT_TRUE(fake.wait_until([&] { return fake.list_calls() >= lists + 2; }));
  EXPECT_EQ(device.state(), UsbBulkState::Reconnecting);

  fake.replug(id);
  ASSERT_TRUE(fake.wait_until([&] { return returns.load() == 1; }));
  EXPECT_EQ(device.state(), UsbBulkState::Connected);
  EXPECT_EQ(losses.load(), 1);
  // Two opens: the first and the reopen. One handle is open and the interface is claimed once.
  EXPECT_EQ(fake.opens(id), 2);
  EXPECT_EQ(fake.handles_open(), 1);  // the old handle was closed before the reopen
  EXPECT_EQ(fake.claimed(id), 1);
  // Reads continue without a new start_reads; writes are accepted again.
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  ASSERT_TRUE(fake.complete_read(bytes(4, 50)));
  ASSERT_TRUE(fake.wait_until([&] { return reader.count() == 2; }));
  EXPECT_FALSE(reader.done()[1].status);
  EXPECT_EQ(reader.done()[1].data, bytes(4, 50));
  ASSERT_TRUE(device.async_write_borrowed(data, writes.completion()));
  ASSERT_TRUE(fake.complete_write());
  ASSERT_TRUE(fake.wait_until([&] { return writes.count() == 2; }));
  EXPECT_FALSE(writes.at(1).first);

  const UsbBulkStats stats = device.stats();
  EXPECT_EQ(stats.reconnects, 1u);
  EXPECT_EQ(stats.errors, 2u);  // the read and the write ended by the loss
}

// With auto_reconnect off, a loss ends in Disconnected and nothing tries to reopen, even after the
// device returns.
TEST_F(UsbTransfer, WithoutAutomaticReconnectionTheDeviceStaysLost) {
  config.auto_reconnect = false;
  Reader reader;
  UsbBulkDevice device = open();
  std::atomic<int> losses{0}, returns{0};
  device.on_disconnect([&](const std::error_code&) { losses.fetch_add(1); });
  device.on_reconnect([&] { returns.fetch_add(1); });
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  fake.unplug(id);
  ASSERT_TRUE(fake.wait_until([&] { return losses.load() == 1 && reader.count() == 1; }));
  EXPECT_EQ(device.state(), UsbBulkState::Disconnected);
  fake.replug(id);
  const size_t lists = fake.list_calls();
  ASSERT_TRUE(fake.wait_loop_turns(5));
  EXPECT_EQ(device.state(), UsbBulkState::Disconnected);
  // No listing during five loop turns, no on_reconnect call, and no resubmission of the read slot.
  EXPECT_EQ(fake.list_calls(), lists);
  EXPECT_EQ(returns.load(), 0);
  EXPECT_EQ(fake.submissions(kIn), 1u);
  // close from Disconnected still ends in Closed.
  device.close();
  EXPECT_EQ(device.state(), UsbBulkState::Closed);
}

TEST_F(UsbTransfer, FailedEventHandlingIsALoss) {
  UsbBulkDevice device = open();
  std::atomic<int> returns{0};
  std::error_code loss_error;
  std::atomic<int> losses{0};
  device.on_disconnect([&](const std::error_code& e) {
    loss_error = e;
    losses.fetch_add(1);
  });
  device.on_reconnect([&] { returns.fetch_add(1); });
  // A failing event-handling pass is reported through on_disconnect with IoError. With the
  // fixture's config the device is then reopened, back to one open handle.
  fake.fail_handle_events(ub::kErrorIo);
  ASSERT_TRUE(fake.wait_until([&] { return returns.load() == 1; }));
  EXPECT_EQ(losses.load(), 1);
  EXPECT_EQ(loss_error, UsbError::IoError);
  EXPECT_EQ(device.state(), UsbBulkState::Connected);
  EXPECT_EQ(fake.opens(id), 2);
  EXPECT_EQ(fake.handles_open(), 1);
}

TEST_F(UsbTransfer, RefusedReadSubmissionWithNoDeviceIsALoss) {
  config.auto_reconnect = false;
  Reader reader;
  UsbBulkDevice device = open();
  std::atomic<int> losses{0};
  device.on_disconnect([&](const std::error_code&) { losses.fetch_add(1); });
  // A read refused with no device hands the buffer back as DeviceDisconnected and counts as a
  // loss. With auto_reconnect off the state stays Disconnected.
  fake.fail_next_submit(kIn, ub::kErrorNoDevice);
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  ASSERT_TRUE(fake.wait_until([&] { return losses.load() == 1 && reader.count() == 1; }));
  EXPECT_EQ(reader.done()[0].status, UsbError::DeviceDisconnected);
  EXPECT_EQ(device.state(), UsbBulkState::Disconnected);
}

// Intervals near the clock's range included: the deadline saturates instead of wrapping into
// the past, which would retry the reopen on every pass of the event loop.
TEST_F(UsbTransfer, ReconnectWaitsForTheInterval) {
  // The last value, int64 max divided by 1,000,000 ms, still fits in int64 nanoseconds but
  // overflows once added to the current time.
  const std::chrono::milliseconds intervals[] = {
      1h,
      std::chrono::milliseconds::max(),  // beyond the nanosecond clock altogether
      // Fits the clock's nanoseconds, but not added to the time since boot.
      std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 1000000),
  };
  for (const auto interval : intervals) {
    SCOPED_TRACE(interval.count());
    config.reconnect_interval = interval;
    Reader reader;  // the loss shows through the read in flight
    UsbBulkDevice device = open();
    ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
    ASSERT_TRUE(fake.wait_in_flight(kIn));
    fake.unplug(id);
    // The replug comes only after Reconnecting is seen, so only the deadline can hold back the
    // reopen.
    ASSERT_TRUE(fake.wait_until([&] { return device.state() == UsbBulkState::Reconnecting; }));
    fake.replug(id);
    const size_t lists = fake.list_calls();
    ASSERT_TRUE(fake.wait_loop_turns(5));
    EXPECT_EQ(fake.list_calls(), lists);  // no attempt before the deadline
    EXPECT_EQ(device.state(), UsbBulkState::Reconnecting);
    EXPECT_EQ(device.stats().reconnects, 0u);
  }
}

TEST_F(UsbTransfer, CloseWhileReconnecting) {
  Reader reader;
  UsbBulkDevice device = open();
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  fake.unplug(id);
  ASSERT_TRUE(fake.wait_until([&] { return device.state() == UsbBulkState::Reconnecting; }));
  // close during Reconnecting ends in Closed, and a later replug does not revive the device.
  device.close();
  EXPECT_EQ(device.state(), UsbBulkState::Closed);
  fake.replug(id);
  EXPECT_EQ(device.state(), UsbBulkState::Closed);
  EXPECT_EQ(fake.handles_open(), 0);
  // Nothing is left behind: no handle and no context.
  EXPECT_EQ(fake.contexts_alive(), 0);
}

// --- closing ---------------------------------------------------------------------------------

TEST_F(UsbTransfer, CloseCancelsEverythingAndWaits) {
  config.read_transfers = 3;
  Reader reader;
  UsbBulkDevice device = open();
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  const std::vector<uint8_t> data = bytes(512);
  Writes writes;
  ASSERT_TRUE(device.async_write_borrowed(data, writes.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kIn, 3));
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  // One close cancels three reads and one write.
  device.close();
  // Every buffer came back before close returned.
  EXPECT_EQ(reader.lent.load(), 0);
  ASSERT_EQ(reader.count(), 3u);
  for (const auto& d : reader.done()) EXPECT_EQ(d.status, UsbError::TransferCancelled);
  ASSERT_EQ(writes.count(), 1u);
  EXPECT_EQ(writes.at(0).first, UsbError::TransferCancelled);
  // Four cancellations (3 reads + 1 write), none counted as errors, and no transfer left
  // allocated.
  EXPECT_EQ(device.stats().transfers_cancelled, 4u);
  EXPECT_EQ(device.stats().errors, 0u);
  EXPECT_EQ(fake.handles_open(), 0);
  EXPECT_EQ(fake.contexts_alive(), 0);
  EXPECT_EQ(fake.transfers_allocated(), 0);
  // After close, starts and writes report DeviceDisconnected, while stop_reads still succeeds.
  EXPECT_EQ(device.start_reads(reader.provider(), reader.completion()).error(),
            UsbError::DeviceDisconnected);
  EXPECT_EQ(device.async_write_borrowed(data, writes.completion()).error(),
            UsbError::DeviceDisconnected);
  EXPECT_TRUE(device.stop_reads());
}

// A read submitted by a pass that began before close, after close's cancel sweep, must still
// be cancelled: transfers have no timeout, so close would otherwise wait for ever.
TEST_F(UsbTransfer, CloseCancelsAReadSubmittedAfterItsSweep) {
  Reader reader;
  UsbBulkDevice device = open();
  std::atomic<bool> hold{false}, held{false};
  auto lend = reader.provider();
  std::atomic<size_t> interrupts_before{0};
  auto provider = [&]() -> UsbBorrowedBuffer {
    // exchange(false) lets only one provider call block; every other call returns empty, so at
    // most one read is ever lent.
    if (hold.exchange(false)) {
      interrupts_before = fake.interrupts();
      held = true;
      // Let close run its sweep (its wake-up of the event handler is its last step there).
      fake.wait_until([&] { return fake.interrupts() > interrupts_before.load(); });
      return lend();
    }
    return {};
  };
  ASSERT_TRUE(device.start_reads(provider, reader.completion()));
  // hold is set after start_reads. The device keeps asking, as ProviderWithoutRoomIsAskedAgain
  // shows, so a later ask blocks.
  hold = true;
  ASSERT_TRUE(fake.wait_until([&] { return held.load(); }));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    device.close();
    closed = true;
  });
  // If close hangs, completing the read lets close and the join finish, so the failure is reported
  // instead of the test hanging.
  if (!fake.wait_until([&] { return closed.load(); })) {
    ADD_FAILURE() << "close hangs on a read it never cancelled";
    fake.complete_read({});
  }
  closer.join();
  ASSERT_EQ(reader.count(), 1u);
  EXPECT_EQ(reader.done()[0].status, UsbError::TransferCancelled);
  EXPECT_EQ(reader.lent.load(), 0);
  // The one read was submitted after the sweep and still cancelled, leaving no allocated transfer.
  EXPECT_EQ(device.stats().reads_submitted, 1u);
  EXPECT_EQ(device.stats().transfers_cancelled, 1u);
  EXPECT_EQ(fake.transfers_allocated(), 0);
}

// Writes from one thread while another closes: each accepted write completes exactly once,
// close always returns, and nothing touches the device after it is released.
TEST_F(UsbTransfer, CloseRacingWrites) {
  // Writes complete by themselves and are not logged. Fifty rounds give close many different
  // points to land on among the writes.
  fake.set_auto_complete_writes(true);
  fake.set_record_writes(false);
  for (int round = 0; round < 50; ++round) {
    UsbBulkDevice device = open();
    const std::vector<uint8_t> data = bytes(512);
    std::atomic<int> accepted{0}, completed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop.load()) {
        // The callback runs exactly once per accepted write, including writes cancelled by close.
        if (device.async_write_borrowed(data, [&](const std::error_code&, size_t) {
              completed.fetch_add(1);
            })) {
          accepted.fetch_add(1);
        } else if (device.state() == UsbBulkState::Closed) {
          break;
        }
      }
    });
    // Round r waits for r % 5 + 1 accepted writes (1 to 5) before closing. The return value is
    // ignored.
    fake.wait_until([&] { return accepted.load() > round % 5; });
    device.close();
    stop = true;
    writer.join();
    // Every accepted write completed, and none was left allocated after close.
    EXPECT_EQ(completed.load(), accepted.load()) << round;
    EXPECT_EQ(fake.transfers_allocated(), 0);
  }
}

TEST_F(UsbTransfer, CloseFromACallbackOnlyStops) {
  Reader reader;
  UsbBulkDevice device = open();
  // on_done calls close on the event thread, inside the read's completion.
  reader.on_done = [&](const Reader::Done&) { device.close(); };
  ASSERT_TRUE(device.start_reads(reader.provider(), reader.completion()));
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  ASSERT_TRUE(fake.complete_read(bytes(1)));
  ASSERT_TRUE(fake.wait_until([&] { return reader.count() == 1; }));  // after on_done
  // The state is Closed as soon as the callback has returned.
  EXPECT_EQ(device.state(), UsbBulkState::Closed);
  device.close();  // on this thread: joins the event thread and releases everything
  EXPECT_EQ(fake.handles_open(), 0);
  EXPECT_EQ(fake.contexts_alive(), 0);
  // Only one read was ever submitted: closing from the callback stopped the slot from being
  // refilled.
  EXPECT_EQ(fake.submissions(kIn), 1u);
}

}  // namespace
