// The USB bulk link adapter over a real UsbBulkDevice on the scripted USB stack, with a real link
// context on the owner's side (this thread) and, where the other end matters, a peer link context
// that decodes what the adapter writes and produces what the device "sends".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "tests/support/link_wire.h"
#include "tests/support/fake_usb_backend.h"
#include "transport/adapters/usb_bulk_adapter.h"
#include "transport/usb/usb_backend.h"

namespace {

using namespace std::chrono_literals;
using quillnet::tessary::UsbBulkAdapter;
using quillnet::tessary::UsbBulkAdapterConfig;
using quillnet::tessary::UsbBulkAdapterStats;
using quillnet::tessary::UsbBulkWakePolicy;
using veltor::test::Bytes;
using veltor::test::LinkEnd;
namespace ub = usb_backend;

constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x01;
constexpr size_t kReadSize = 64;
constexpr size_t kRing = 256;

// The arm link's settings with 64-byte payloads: frames stay small enough to place the ring's
// write position by hand.
qn_config_t link_config(uint32_t framing, uint64_t session) {
  qn_config_t c = veltor::test::arm_config(session);
  c.max_payload = 64;
  c.framing = framing;
  return c;
}

// The fixture sizes a ring to one frame; the adapter needs a read's room beside a partial frame.
void set_ring(LinkEnd& end, size_t size) {
  end.rx_ring.assign(size, 0);
  const qn_storage_t st = end.storage();
  ASSERT_EQ(qn_init(&end.ctx, &end.config, &st), QN_OK);
  end.sink.install(&end.ctx);
}

Bytes payload(size_t n, uint8_t value) { return Bytes(n, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
}

struct WakeCounter {
  std::atomic<int> count{0};
  static void fn(void* self) noexcept {
    static_cast<WakeCounter*>(self)->count.fetch_add(1, std::memory_order_relaxed);
  }
};

class UsbAdapter : public ::testing::Test {
 protected:
  FakeUsbBackend fake;
  ub::ScopedBackend use{fake};
  FakeUsbBackend::DeviceId id = fake.add_device({});
  WakeCounter wakes;
  uint32_t now = 0;
  std::unique_ptr<LinkEnd> owner;
  std::unique_ptr<LinkEnd> peer;
  std::unique_ptr<UsbBulkAdapter> adapter;

  UsbBulkAdapterConfig config() {
    UsbBulkAdapterConfig c;
    c.vendor_id = 0x2fe3;
    c.product_id = 0x514e;
    c.reconnect_interval = 0ms;
    c.rx_buffer_size = kReadSize;
    c.rx_units = 2;
    c.wake = &WakeCounter::fn;
    c.wake_user = &wakes;
    return c;
  }

  void make_ends(uint32_t framing, size_t ring = kRing) {
    owner = std::make_unique<LinkEnd>(link_config(framing, 0x0A0A));
    peer = std::make_unique<LinkEnd>(link_config(framing, 0x0B0B));
    if (framing == QN_FRAMING_COBS) set_ring(*owner, ring);
  }

  void open(uint32_t framing = QN_FRAMING_COBS, UsbBulkAdapterConfig c = {}) {
    if (c.vendor_id == 0) c = config();
    make_ends(framing);
    auto opened = UsbBulkAdapter::open(owner->ctx, c);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    adapter = std::move(*opened);
  }

  Bytes frame(uint16_t msg, const Bytes& data, uint8_t reliable = 0, uint32_t seq = 0) {
    return veltor::test::encode_frame(owner->config, QN_FRAME_DATA, reliable, msg,
                                      reliable ? peer->config.session_id : 0, seq, data);
  }

  qn_adapter_stats stats() const {
    qn_adapter_stats s{};
    adapter->get_common_stats(s);
    return s;
  }
  UsbBulkAdapterStats full_stats() const {
    UsbBulkAdapterStats s{};
    adapter->get_stats(s);
    return s;
  }

  // The device completes its read with these bytes; returns once the adapter has handled it.
  void deliver(const Bytes& bytes, int status = ub::kTransferCompleted) {
    ASSERT_TRUE(fake.wait_in_flight(kIn));
    const uint64_t before = adapter->device().stats().reads_completed;
    ASSERT_TRUE(fake.complete_read(bytes, status));
    ASSERT_TRUE(
        fake.wait_until([&] { return adapter->device().stats().reads_completed > before; }));
  }

  // The device completes the write in flight; returns once the adapter has recorded it.
  void finish_write(int status = ub::kTransferCompleted, int actual = -1) {
    ASSERT_TRUE(fake.wait_in_flight(kOut));
    const uint64_t before = adapter->device().stats().writes_completed;
    ASSERT_TRUE(fake.complete_write(status, actual));
    ASSERT_TRUE(
        fake.wait_until([&] { return adapter->device().stats().writes_completed > before; }));
  }

  // One owner step, as a pump step does it: the adapter's service, then the link's events.
  int step() {
    const int rc = adapter->service();
    owner->poll_all(now);
    return rc;
  }

  // Steps until `done` holds, sleeping on the adapter's activity signal in between.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(step(), QN_OK);
      if (done()) return true;
      adapter->wait_for_activity(1ms);
    }
    return done();
  }

  // Hands everything the adapter wrote since `from` to the peer and lets it react.
  size_t to_peer(size_t from) {
    const auto written = fake.writes();
    for (size_t i = from; i < written.size(); ++i) {
      size_t consumed = 0;
      EXPECT_EQ(qn_feed_bytes(&peer->ctx, written[i].data(), written[i].size(), &consumed), QN_OK);
      peer->poll_all(now);
    }
    return written.size();
  }

  uint32_t ring_write_position() const {
    const uint64_t word =
        std::atomic_ref<uint64_t>(const_cast<uint64_t&>(owner->ctx.rx_ring.positions)).load();
    return static_cast<uint32_t>(word);
  }
};

// --- opening ---------------------------------------------------------------------------------

TEST_F(UsbAdapter, OpenRefusesWhatTheLinkOrTheAdapterCannotUse) {
  struct Case {
    const char* name;
    uint32_t framing;
    size_t ring;
    std::function<void(UsbBulkAdapterConfig&)> change;
    bool device_touched;
  };
  const std::vector<Case> cases = {
      {"length-prefixed framing", QN_FRAMING_LEN_PREFIX, 0, [](auto&) {}, false},
      {"rx_units 1 with COBS", QN_FRAMING_COBS, kRing, [](auto& c) { c.rx_units = 1; }, false},
      {"rx_units 9 with COBS", QN_FRAMING_COBS, kRing, [](auto& c) { c.rx_units = 9; }, false},
      {"rx_buffer_size 0", QN_FRAMING_COBS, kRing, [](auto& c) { c.rx_buffer_size = 0; }, false},
      // 64-byte reads beside an 81-byte run without a delimiter need 145 bytes.
      {"ring too small for a read beside a partial frame", QN_FRAMING_COBS, 144, [](auto&) {},
       false},
      {"unit smaller than a raw frame", QN_FRAMING_RAW, 0,
       [](auto& c) { c.rx_buffer_size = 40; }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make_ends(k.framing, k.ring == 0 ? kRing : k.ring);
    UsbBulkAdapterConfig c = config();
    k.change(c);
    const int opens = fake.opens(id);
    auto opened = UsbBulkAdapter::open(owner->ctx, c);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), make_error_code(UsbError::InvalidArgument));
    EXPECT_EQ(fake.opens(id), opens + (k.device_touched ? 1 : 0));
    EXPECT_EQ(fake.handles_open(), 0);
    // A refused adapter leaves the link's own sink alone.
    EXPECT_EQ(owner->ctx.sink, &veltor::test::CaptureSink::sink);
  }

  qn_ctx blank{};
  auto opened = UsbBulkAdapter::open(blank, config());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), make_error_code(UsbError::InvalidArgument));

  make_ends(QN_FRAMING_COBS);
  UsbBulkAdapterConfig other = config();
  other.product_id = 0x1111;
  opened = UsbBulkAdapter::open(owner->ctx, other);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), make_error_code(UsbError::DeviceNotFound));
}

TEST_F(UsbAdapter, OpenJoinsTheLinkAndKeepsOneReadOfTheBufferSize) {
  open();
  EXPECT_EQ(owner->ctx.sink, &UsbBulkAdapter::sink);
  EXPECT_EQ(owner->ctx.sink_user, adapter.get());
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  EXPECT_EQ(fake.in_flight_lengths(kIn), std::vector<int>{static_cast<int>(kReadSize)});
  EXPECT_TRUE(stats().started);
  EXPECT_EQ(adapter->deadline_hint(12345), QN_NO_DEADLINE);
  // A second start changes nothing.
  EXPECT_EQ(adapter->start(), QN_ERR_LINK);
  EXPECT_EQ(owner->ctx.sink, &UsbBulkAdapter::sink);
  deliver(frame(0x20, payload(8, 7)));
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 1; }));
}

// --- COBS framing: frames in and out --------------------------------------------------------

TEST_F(UsbAdapter, CobsFramesArriveWhateverTheReadBoundaries) {
  open();
  const Bytes a = frame(0x21, payload(10, 0x11));
  const Bytes b = frame(0x22, payload(50, 0x22));
  const Bytes c = frame(0x23, payload(3, 0x33));
  const Bytes stream = concat({a, b, c});
  // a and the start of b in one read, the rest of b in a second, c alone in a third.
  deliver(slice(stream, 0, a.size() + 20));
  deliver(slice(stream, a.size() + 20, a.size() + b.size()));
  deliver(c);
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 3; }));
  EXPECT_EQ(owner->received[0].ev.msg_id, 0x21);
  EXPECT_EQ(owner->received[1].ev.msg_id, 0x22);
  EXPECT_EQ(owner->received[1].payload, payload(50, 0x22));
  EXPECT_EQ(owner->received[2].payload, payload(3, 0x33));
  EXPECT_EQ(stats().rx_units, 3u);
  EXPECT_EQ(stats().rx_bytes, stream.size());
  EXPECT_GE(wakes.count.load(), 3);
  EXPECT_EQ(stats().errors, 0u);
}

TEST_F(UsbAdapter, ReliableFramesBothWaysWithAcknowledgements) {
  open();
  // Owner to peer: the frame goes out as a bulk write; the peer's ACK comes back as a read.
  uint32_t tx = 0;
  ASSERT_EQ(qn_send_reliable(&owner->ctx, 0x31, "hello", 5, now, &tx), QN_OK);
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  EXPECT_TRUE(stats().tx_busy);
  finish_write();
  ASSERT_EQ(step(), QN_OK);
  size_t seen = to_peer(0);
  ASSERT_EQ(peer->received.size(), 1u);
  EXPECT_EQ(peer->received[0].payload, Bytes({'h', 'e', 'l', 'l', 'o'}));
  ASSERT_EQ(peer->sink.offered.size(), 1u);  // its ACK
  deliver(peer->sink.offered.back().frame);
  ASSERT_TRUE(run_until([&] { return owner->taken.size() == 1; }));
  EXPECT_EQ(owner->taken[0].state, static_cast<uint32_t>(QN_TX_DONE));
  EXPECT_EQ(owner->taken[0].error, 0);

  // Peer to owner: the data comes in as a read; the owner's ACK goes out as a write.
  uint32_t peer_tx = 0;
  ASSERT_EQ(qn_send_reliable(&peer->ctx, 0x32, "abc", 3, now, &peer_tx), QN_OK);
  deliver(peer->sink.offered.back().frame);
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 1; }));
  EXPECT_EQ(owner->received[0].ev.kind, static_cast<uint32_t>(QN_EVENT_RELIABLE_DATA));
  finish_write();
  ASSERT_EQ(step(), QN_OK);
  to_peer(seen);
  ASSERT_EQ(peer->taken.size(), 1u);
  EXPECT_EQ(peer->taken[0].state, static_cast<uint32_t>(QN_TX_DONE));

  const qn_adapter_stats s = stats();
  EXPECT_EQ(s.tx_submitted, 2u);
  EXPECT_EQ(s.tx_completed, 2u);
  const auto written = fake.writes();
  EXPECT_EQ(s.tx_bytes, written[0].size() + written[1].size());
  EXPECT_FALSE(s.tx_busy);
  EXPECT_EQ(s.errors, 0u);
}

TEST_F(UsbAdapter, SinkIsBusyUntilServiceHasReportedTheFrame) {
  open();
  ASSERT_EQ(qn_send_unreliable(&owner->ctx, 0x40, "x", 1), QN_OK);
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  const uint8_t other[4] = {1, 2, 3, 4};
  EXPECT_EQ(UsbBulkAdapter::sink(adapter.get(), 99, other, sizeof other), QN_SINK_BUSY);
  finish_write();
  EXPECT_EQ(UsbBulkAdapter::sink(adapter.get(), 99, other, sizeof other), QN_SINK_BUSY);
  ASSERT_EQ(step(), QN_OK);
  ASSERT_EQ(owner->events.size(), 1u);  // the completed unreliable frame
  EXPECT_EQ(owner->events[0].ev.kind, static_cast<uint32_t>(QN_EVENT_TX_DONE));
  EXPECT_FALSE(stats().tx_busy);
  // Bad arguments are refused outright.
  EXPECT_EQ(UsbBulkAdapter::sink(nullptr, 1, other, 4), QN_SINK_REFUSED);
  EXPECT_EQ(UsbBulkAdapter::sink(adapter.get(), 1, nullptr, 4), QN_SINK_REFUSED);
  EXPECT_EQ(UsbBulkAdapter::sink(adapter.get(), 1, other, 0), QN_SINK_REFUSED);
  EXPECT_EQ(stats().errors, 0u);
}

TEST_F(UsbAdapter, ShortWriteIsAFailureAndTheReliableFrameIsSentAgain) {
  open();
  uint32_t tx = 0;
  ASSERT_EQ(qn_send_reliable(&owner->ctx, 0x41, "payload", 7, now, &tx), QN_OK);
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  const int length = fake.in_flight_lengths(kOut).front();
  finish_write(ub::kTransferCompleted, length - 1);
  ASSERT_EQ(step(), QN_OK);
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  const auto written = fake.writes();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], written[1]);
  EXPECT_EQ(stats().tx_bytes, 0u);
  EXPECT_EQ(stats().tx_completed, 1u);
}

// --- COBS framing: the ring ------------------------------------------------------------------

// A partial frame with the write position 26 bytes before the end of a 256-byte ring: the free
// room is split by the end of the storage, the ring is not empty so it cannot rewind, and a
// whole 64-byte region is not to be had. Reading goes on through the bounce buffer.
TEST_F(UsbAdapter, PartialFrameNearTheRingEndDoesNotStopReading) {
  open();
  std::vector<Bytes> frames;
  Bytes stream;
  for (uint16_t i = 0; i < 7; ++i) {
    frames.push_back(frame(static_cast<uint16_t>(0x50 + i), payload(34, static_cast<uint8_t>(i + 1))));
    ASSERT_EQ(frames.back().size(), 40u);
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  // Every read ends inside a frame, so the ring never empties; the fourth ends at 230.
  const size_t cuts[] = {0, 64, 128, 192, 230, 280};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(fake.wait_in_flight(kIn));
    EXPECT_EQ(fake.in_flight_lengths(kIn), std::vector<int>{static_cast<int>(kReadSize)});
    deliver(slice(stream, cuts[i], cuts[i + 1]));
    ASSERT_EQ(step(), QN_OK);
  }
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 7; }));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(owner->received[i].ev.msg_id, 0x50 + i);
    EXPECT_EQ(owner->received[i].payload, payload(34, static_cast<uint8_t>(i + 1)));
  }
  EXPECT_EQ(stats().rx_no_space, 0u);
  EXPECT_FALSE(stats().rx_stalled);
  // No rewind happened: the last read went in across the end of the storage.
  EXPECT_EQ(ring_write_position(), 280u);
  EXPECT_EQ(owner->counters().overflows, 0u);
  // Reading goes on from there.
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  EXPECT_EQ(fake.in_flight_lengths(kIn), std::vector<int>{static_cast<int>(kReadSize)});
}

// While the owner holds a received event the ring fills; the adapter stalls, wakes the owner
// once, and stays quiet however often it is asked again until there is room.
TEST_F(UsbAdapter, FullRingStallsOnceAndResumesAfterTheOwnerConsumes) {
  open();
  owner->auto_release = false;
  std::vector<Bytes> frames;
  for (uint16_t i = 0; i < 6; ++i) frames.push_back(frame(0x60 + i, payload(34, 0x60)));
  for (size_t i = 0; i < 5; ++i) {
    deliver(frames[i]);
    ASSERT_EQ(step(), QN_OK);
  }
  ASSERT_EQ(owner->received.size(), 1u);  // held: reception waits for its release
  // 200 of 256 bytes are taken: a 64-byte read does not fit.
  ASSERT_TRUE(fake.wait_until([&] { return stats().rx_stalled; }));
  // The stall shows before the event thread has woken the owner for it: the wake-ups are
  // counted once that submission pass has ended.
  ASSERT_TRUE(fake.wait_loop_turns(1));
  EXPECT_GE(stats().rx_no_space, 1u);
  const int wakes_at_stall = wakes.count.load();
  const uint64_t wakeups = stats().wakeups;
  const uint64_t no_space = stats().rx_no_space;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(adapter->service(), QN_OK);
  ASSERT_TRUE(fake.wait_until([&] { return stats().rx_no_space >= no_space + 3; }));
  EXPECT_EQ(stats().wakeups, wakeups);
  EXPECT_EQ(wakes.count.load(), wakes_at_stall);
  EXPECT_TRUE(stats().rx_stalled);
  EXPECT_EQ(fake.in_flight(kIn), 0u);

  qn_event_release(&owner->ctx, &owner->events.back().ev);
  owner->auto_release = true;
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 5 && fake.in_flight(kIn) == 1; }));
  EXPECT_FALSE(stats().rx_stalled);
  deliver(frames[5]);
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 6; }));
  EXPECT_EQ(owner->counters().overflows, 0u);
}

// Bytes without a delimiter fill the ring; the link core drops the run and the adapter reads on.
TEST_F(UsbAdapter, GarbageRunWithoutDelimiterIsDroppedAndReadingResumes) {
  open();
  for (int i = 0; i < 4; ++i) deliver(payload(kReadSize, 0x7E));
  ASSERT_TRUE(fake.wait_until([&] { return stats().rx_stalled; }));
  ASSERT_TRUE(run_until([&] {
    return owner->counters().overflows >= 1 && fake.in_flight(kIn) == 1;
  }));
  // The rest of the run, its delimiter, then a frame.
  const Bytes y = frame(0x70, payload(5, 0x70));
  deliver(concat({payload(10, 0x7E), Bytes{0x00}, y}));
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 1; }));
  EXPECT_EQ(owner->received[0].ev.msg_id, 0x70);
  EXPECT_EQ(owner->counters().overflows, 1u);
  EXPECT_FALSE(stats().rx_stalled);
}

// A read that fails part-way through a frame: the head it brought must not be joined to the
// bytes read next. Frames x and z have the same length and layout, so x's head and z's tail
// would decode as a frame with x's header and a mixed payload; the arm link has no CRC.
TEST_F(UsbAdapter, FailedReadIsNotSplicedToTheBytesReadAfterIt) {
  struct Case {
    const char* name;
    int status;
    uint64_t errors;
    bool reopens;
  };
  const Case cases[] = {
      {"device lost, then reopened", ub::kTransferNoDevice, 1, true},
      {"I/O error", ub::kTransferError, 1, false},
      {"cancelled", ub::kTransferCancelled, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    adapter.reset();
    open();
    const Bytes x = frame(0x21, payload(34, 0x11));
    const Bytes z = frame(0x22, payload(34, 0x33));
    const Bytes y = frame(0x23, payload(4, 0x44));
    deliver(slice(x, 0, 20), k.status);
    EXPECT_EQ(stats().rx_bytes, 20u);
    EXPECT_EQ(stats().errors, k.errors);
    if (k.reopens) {
      ASSERT_TRUE(fake.wait_until([&] { return adapter->device().stats().reconnects == 1; }));
    }
    // Nothing more is read into the ring until the owner has taken the gap: bytes read now
    // would be thrown away with the head.
    EXPECT_TRUE(fake.wait_until([&] { return stats().rx_stalled; }));
    EXPECT_EQ(fake.in_flight(kIn), 0u);
    ASSERT_TRUE(run_until([&] { return fake.in_flight(kIn) == 1; }));
    EXPECT_EQ(owner->counters().overflows, 1u);
    deliver(concat({slice(z, 20, z.size()), y}));
    ASSERT_TRUE(run_until([&] { return !owner->received.empty(); }));
    ASSERT_EQ(owner->received.size(), 1u);
    EXPECT_EQ(owner->received[0].ev.msg_id, 0x23);
    EXPECT_EQ(owner->received[0].payload, payload(4, 0x44));
  }
}

// A failed read that cut no frame leaves no gap: the whole frames waiting in the ring, and
// one the failed read brought, reach the owner.
TEST_F(UsbAdapter, FailedReadAtAFrameEndKeepsTheWholeFrames) {
  for (const bool brings_a_frame : {false, true}) {
    SCOPED_TRACE(brings_a_frame ? "the failed read brought a whole frame" : "it brought nothing");
    adapter.reset();
    open();
    // Read while the owner does not poll, so that both frames wait in the ring.
    deliver(concat({frame(0x31, payload(6, 0x11)), frame(0x32, payload(7, 0x22))}));
    deliver(brings_a_frame ? frame(0x33, payload(8, 0x33)) : Bytes{}, ub::kTransferError);
    ASSERT_TRUE(run_until([&] { return fake.in_flight(kIn) == 1; }));
    deliver(frame(0x34, payload(4, 0x44)));
    ASSERT_TRUE(run_until([&] {
      return !owner->received.empty() && owner->received.back().ev.msg_id == 0x34;
    }));
    const std::vector<uint16_t> expected =
        brings_a_frame ? std::vector<uint16_t>{0x31, 0x32, 0x33, 0x34}
                       : std::vector<uint16_t>{0x31, 0x32, 0x34};
    std::vector<uint16_t> ids;
    for (const auto& r : owner->received) ids.push_back(r.ev.msg_id);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(owner->counters().overflows, 0u);
  }
}

// --- device loss and return ------------------------------------------------------------------

TEST_F(UsbAdapter, DeviceLossFailsTheFrameAndTheLinkCarriesOnAfterTheReturn) {
  open();
  uint32_t tx = 0;
  ASSERT_EQ(qn_send_reliable(&owner->ctx, 0x80, "cmd", 3, now, &tx), QN_OK);
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  fake.unplug(id);
  ASSERT_TRUE(fake.wait_until([&] {
    return adapter->device().state() == UsbBulkState::Reconnecting &&
           adapter->device().stats().writes_completed == 1;
  }));
  // The failed write reaches the link at the next service; its retransmission is refused while
  // the device is away, so the frame fails, and the service step itself succeeds.
  ASSERT_TRUE(run_until([&] { return owner->taken.size() == 1; }));
  EXPECT_EQ(owner->taken[0].state, static_cast<uint32_t>(QN_TX_FAILED));
  EXPECT_EQ(owner->taken[0].error, QN_ERR_LINK);
  EXPECT_EQ(qn_send_unreliable(&owner->ctx, 0x81, "a", 1), QN_ERR_LINK);
  EXPECT_TRUE(stats().started);

  fake.replug(id);
  ASSERT_TRUE(fake.wait_until([&] { return adapter->device().state() == UsbBulkState::Connected; }));
  deliver(frame(0x82, payload(6, 0x82)));
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 1; }));
  EXPECT_EQ(owner->received[0].ev.msg_id, 0x82);
  ASSERT_EQ(qn_send_unreliable(&owner->ctx, 0x83, "b", 1), QN_OK);
  finish_write();
  ASSERT_TRUE(run_until([&] {
    return !owner->events.empty() && owner->events.back().ev.kind == QN_EVENT_TX_DONE;
  }));
}

// The acknowledgement of a received frame is being written when the device goes away. Its
// failure is the medium's, not the service step's: the step returns 0 (an executor would stop
// the link for good on -38), and the peer's retransmission is acknowledged after the return.
TEST_F(UsbAdapter, AcknowledgementLostWithTheDeviceKeepsTheLinkRecoverable) {
  open();
  uint32_t peer_tx = 0;
  ASSERT_EQ(qn_send_reliable(&peer->ctx, 0x90, "req", 3, now, &peer_tx), QN_OK);
  deliver(peer->sink.offered.back().frame);
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 1; }));
  ASSERT_TRUE(fake.wait_in_flight(kOut));  // the ACK
  fake.unplug(id);
  ASSERT_TRUE(
      fake.wait_until([&] { return adapter->device().stats().writes_completed == 1; }));
  EXPECT_EQ(adapter->service(), QN_OK);
  EXPECT_EQ(stats().tx_completed, 1u);
  EXPECT_FALSE(stats().tx_busy);

  fake.replug(id);
  ASSERT_TRUE(fake.wait_until([&] { return adapter->device().state() == UsbBulkState::Connected; }));
  // The read lost with the device cut no frame (the request had ended), so reading goes on
  // without a gap.
  ASSERT_TRUE(run_until([&] { return fake.in_flight(kIn) == 1; }));
  EXPECT_EQ(owner->counters().overflows, 0u);
  now += 25;  // the peer's acknowledgement timer runs out
  peer->poll_all(now);
  ASSERT_EQ(peer->sink.offered.size(), 2u);
  deliver(peer->sink.offered.back().frame);
  ASSERT_TRUE(run_until([&] { return fake.in_flight(kOut) == 1; }));
  EXPECT_EQ(owner->received.size(), 1u);
  EXPECT_EQ(owner->counters().duplicates, 1u);
  const size_t before = fake.writes().size() - 1;
  finish_write();
  ASSERT_EQ(step(), QN_OK);
  to_peer(before);
  ASSERT_EQ(peer->taken.size(), 1u);
  EXPECT_EQ(peer->taken[0].state, static_cast<uint32_t>(QN_TX_DONE));
}

// --- quiesce ---------------------------------------------------------------------------------

TEST_F(UsbAdapter, QuiesceReportsTheCancelledWriteRemovesTheSinkAndActsOnce) {
  open();
  uint32_t tx = 0;
  ASSERT_EQ(qn_send_reliable(&owner->ctx, 0xA0, "last", 4, now, &tx), QN_OK);
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  adapter->quiesce();
  EXPECT_EQ(adapter->device().state(), UsbBulkState::Closed);
  EXPECT_EQ(fake.handles_open(), 0);
  EXPECT_EQ(owner->ctx.sink, nullptr);
  const qn_adapter_stats after = stats();
  EXPECT_FALSE(after.started);
  EXPECT_FALSE(after.tx_busy);
  EXPECT_EQ(after.tx_completed, 1u);
  EXPECT_EQ(after.errors, 0u);  // cancellations while stopping are no errors
  // The cancelled write reached the link as a failure; the retransmission found no sink.
  owner->poll_all(now);
  ASSERT_EQ(owner->taken.size(), 1u);
  EXPECT_EQ(owner->taken[0].state, static_cast<uint32_t>(QN_TX_FAILED));
  // Nothing lent is left behind: the ring takes bytes again.
  size_t consumed = 0;
  EXPECT_EQ(qn_feed_bytes(&owner->ctx, "\x01", 1, &consumed), QN_OK);

  const uint8_t f[3] = {1, 2, 3};
  EXPECT_EQ(UsbBulkAdapter::sink(adapter.get(), 5, f, sizeof f), QN_SINK_REFUSED);
  adapter->quiesce();
  EXPECT_EQ(stats().service_calls, after.service_calls);
  EXPECT_EQ(adapter->service(), QN_OK);
  EXPECT_EQ(adapter->start(), QN_ERR_LINK);
  EXPECT_EQ(owner->ctx.sink, nullptr);
}

// --- raw framing: the unit queue -------------------------------------------------------------

TEST_F(UsbAdapter, RawFramingOneUnitPerReadAndFramesOut) {
  UsbBulkAdapterConfig c = config();
  c.rx_buffer_size = 128;
  open(QN_FRAMING_RAW, c);
  EXPECT_TRUE(owner->ctx.rx_units.initialised);
  const Bytes a = frame(0xB0, payload(60, 0xB0));
  deliver(a);
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 1; }));
  EXPECT_EQ(owner->received[0].payload, payload(60, 0xB0));

  // A failed read and an empty one bring nothing into the queue.
  deliver(frame(0xB1, payload(4, 1)), ub::kTransferError);
  deliver({});
  EXPECT_EQ(stats().errors, 2u);
  EXPECT_EQ(stats().rx_units, 1u);

  // Two units fill the queue; the third read waits for the owner.
  deliver(frame(0xB2, payload(4, 2)));
  deliver(frame(0xB3, payload(4, 3)));
  ASSERT_TRUE(fake.wait_until([&] { return stats().rx_stalled; }));
  EXPECT_GE(stats().rx_no_space, 1u);
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 3 && fake.in_flight(kIn) == 1; }));
  deliver(frame(0xB4, payload(4, 4)));
  ASSERT_TRUE(run_until([&] { return owner->received.size() == 4; }));
  EXPECT_EQ(owner->received[1].ev.msg_id, 0xB2);
  EXPECT_EQ(owner->received[3].ev.msg_id, 0xB4);

  ASSERT_EQ(qn_send_unreliable(&owner->ctx, 0xB5, "raw", 3), QN_OK);
  ASSERT_TRUE(fake.wait_in_flight(kOut));
  EXPECT_EQ(fake.writes().back(),
            veltor::test::encode_frame(owner->config, QN_FRAME_DATA, 0, 0xB5, 0, 0,
                                       Bytes{'r', 'a', 'w'}));
  finish_write();
  ASSERT_EQ(step(), QN_OK);
  EXPECT_EQ(stats().tx_completed, 1u);
}

// --- waking ----------------------------------------------------------------------------------

TEST_F(UsbAdapter, RxOnlyPolicyWakesForReadsButNotForWrites) {
  UsbBulkAdapterConfig c = config();
  c.wake_policy = static_cast<UsbBulkWakePolicy>(7);  // anything but All acts as RxOnly
  open(QN_FRAMING_COBS, c);
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  const uint64_t start = stats().wakeups;
  ASSERT_EQ(qn_send_unreliable(&owner->ctx, 0xC0, "w", 1), QN_OK);
  finish_write();
  EXPECT_EQ(stats().wakeups, start);
  EXPECT_EQ(wakes.count.load(), 0);
  ASSERT_EQ(step(), QN_OK);  // learnt at the next service all the same
  EXPECT_EQ(stats().tx_completed, 1u);
  deliver(frame(0xC1, payload(2, 1)));
  EXPECT_EQ(stats().wakeups, start + 1);
  EXPECT_EQ(wakes.count.load(), 1);
}

TEST_F(UsbAdapter, WaitForActivityConsumesEverythingSignalledSinceTheLastWait) {
  open();
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  EXPECT_FALSE(adapter->wait_for_activity(0ns));
  EXPECT_FALSE(adapter->wait_for_activity(2ms));
  deliver(frame(0xD0, payload(2, 1)));
  deliver(frame(0xD1, payload(2, 2)));
  EXPECT_TRUE(adapter->wait_for_activity(0ns));
  EXPECT_FALSE(adapter->wait_for_activity(0ns));
  deliver(frame(0xD2, payload(2, 3)));
  EXPECT_TRUE(adapter->wait_for_activity(std::chrono::nanoseconds::max()));
  ASSERT_TRUE(fake.wait_in_flight(kIn));
  const UsbBulkAdapterStats s = full_stats();
  EXPECT_EQ(s.waits, 5u);
  EXPECT_EQ(s.wait_wakeups, 2u);
  EXPECT_EQ(s.wait_timeouts, 3u);
  EXPECT_EQ(s.rx_buffers, 4u);  // three reads handed back, the fourth lent
  EXPECT_EQ(s.wakeups, 3u);
}

// --- an owner thread against the event thread ------------------------------------------------

// Frames stream in, cut at random places, while an owner thread services and polls: many laps
// of the small ring, with the bounce buffer at its end and stalls when the owner lags.
TEST_F(UsbAdapter, StreamOfFramesInRandomReadsReachesAnOwnerThreadIntact) {
  open();
  constexpr size_t kFrames = 300;
  Bytes stream;
  for (size_t i = 0; i < kFrames; ++i) {
    const Bytes f = frame(static_cast<uint16_t>(0x100 + i), payload(1 + i % 60, static_cast<uint8_t>(i)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::atomic<bool> stop{false};
  std::atomic<size_t> delivered{0};
  std::atomic<int> service_failures{0};
  std::thread owner_thread([&] {
    while (!stop.load()) {
      adapter->wait_for_activity(2ms);
      if (adapter->service() != QN_OK) service_failures.fetch_add(1);
      owner->poll_all(0);
      delivered.store(owner->received.size());
    }
  });
  std::mt19937 rng(7);
  size_t at = 0;
  while (at < stream.size()) {
    const size_t n = std::min(stream.size() - at, size_t{1} + rng() % kReadSize);
    if (!fake.wait_in_flight(kIn)) break;
    fake.complete_read(std::span<const uint8_t>(stream.data() + at, n));
    at += n;
  }
  const bool all = fake.wait_until([&] { return delivered.load() == kFrames; });
  stop.store(true);
  owner_thread.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(service_failures.load(), 0);
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(owner->received[i].ev.msg_id, 0x100 + i);
    ASSERT_EQ(owner->received[i].payload, payload(1 + i % 60, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(owner->counters().overflows, 0u);
  EXPECT_EQ(owner->counters().malformed, 0u);
  EXPECT_EQ(stats().rx_bytes, stream.size());
  EXPECT_EQ(stats().errors, 0u);
}

}  // namespace
