// The USB bulk link adapter on the scripted USB stack, with the arm link's configuration (COBS,
// no CRC, 256-byte payloads) and the arm connection's buffer sizes (4096-byte ring, 512-byte
// reads). Each adapter figure has a baseline in the same run:
//   - completion-to-service latency beside the bare USB library's completion-to-callback
//     latency on the same stack (the hop every completion takes anyway);
//   - the receive path per frame beside qn_feed_bytes + qn_poll of the same frame on one thread
//     (the link core's own cost) and a memcpy of it;
//   - the transmit path per frame beside qn_send_unreliable into a sink that copies the frame
//     and reports it written at once.
// allocs_per_frame counts every global operator new in the process while frames run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "link/quillnet.h"
#include "tests/support/fake_usb_backend.h"
#include "tests/support/link_wire.h"
#include "transport/adapters/usb_bulk_adapter.h"
#include "transport/usb/usb_backend.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillnet::tessary::UsbBulkAdapter;
using veltor::bench::AllocProbe;
using quillnet::tessary::UsbBulkAdapterConfig;
constexpr uint8_t kIn = 0x81;
constexpr size_t kPayload = 64;

// A link context with the arm connection's buffers (a 4096-byte ring).
struct Link {
  explicit Link(uint64_t session)
      : config(veltor::test::arm_config(session)), storage(config, 4096) {
    const qn_storage_t st = storage.storage();
    ok = qn_init(&ctx, &config, &st) == QN_OK;
  }
  qn_config_t config;
  veltor::test::LinkStorage storage;
  qn_ctx ctx{};
  bool ok = false;
};

// A peer's unreliable data frame with a 64-byte payload, as it travels.
std::vector<uint8_t> wire_frame(const qn_config_t& config) {
  return veltor::test::encode_frame(config, QN_FRAME_DATA, 0, 0x6001, 0, 0,
                                    std::vector<uint8_t>(kPayload, 0x5a));
}

// Polls one event; releases received data. Returns its kind, or 0 when there was none.
uint32_t poll_one(qn_ctx* ctx) {
  qn_event_t ev{};
  if (qn_poll(ctx, 0, &ev) != QN_OK) return 0;
  if (ev.kind == QN_EVENT_DATA || ev.kind == QN_EVENT_RELIABLE_DATA) qn_event_release(ctx, &ev);
  return ev.kind;
}

struct Rig {
  FakeUsbBackend fake;
  usb_backend::ScopedBackend use{fake};
  Link link{0x0A0A};
  std::unique_ptr<UsbBulkAdapter> adapter;

  bool open() {
    fake.add_device({});
    fake.set_record_writes(false);
    UsbBulkAdapterConfig config;
    config.vendor_id = 0x2fe3;
    config.product_id = 0x514e;
    if (!link.ok) return false;
    auto opened = UsbBulkAdapter::open(link.ctx, config);
    if (!opened) return false;
    adapter = std::move(*opened);
    return true;
  }
  void wait_read_in_flight() {
    while (fake.in_flight(kIn) == 0) std::this_thread::yield();
  }
  // The owner's wait for the adapter's signal, then its service step.
  void wait_and_service() {
    while (!adapter->wait_for_activity(std::chrono::seconds(1))) {
    }
    adapter->service();
  }
};

// --- baselines -------------------------------------------------------------------------------

void BM_Baseline_Memcpy(benchmark::State& state) {
  Link link(1);
  const std::vector<uint8_t> frame = wire_frame(link.config);
  uint8_t dst[512];
  for (auto _ : state) {
    std::memcpy(dst, frame.data(), frame.size());
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Baseline_Memcpy);

// The link core's receive cost for the same frame: copied into the ring, decoded, delivered.
void BM_Baseline_FeedBytesAndPoll(benchmark::State& state) {
  Link link(1);
  const std::vector<uint8_t> frame = wire_frame(link.config);
  const AllocProbe allocations(state);
  uint64_t frames = 0;
  for (auto _ : state) {
    size_t consumed = 0;
    qn_feed_bytes(&link.ctx, frame.data(), frame.size(), &consumed);
    if (poll_one(&link.ctx) != QN_EVENT_DATA) {
      state.SkipWithError("frame not delivered");
      break;
    }
    ++frames;
  }
  allocations.report("allocs_per_frame", frames);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Baseline_FeedBytesAndPoll);

// The link core's transmit cost for the same payload into a sink that copies it at once.
void BM_Baseline_SendIntoCopyingSink(benchmark::State& state) {
  Link link(1);
  static uint8_t wire[512];
  qn_set_sink(
      &link.ctx,
      [](void*, uint32_t, const uint8_t* frame, size_t length) {
        std::memcpy(wire, frame, length);
        return static_cast<int>(QN_SINK_WRITTEN);
      },
      nullptr);
  const std::vector<uint8_t> data(kPayload, 0x5a);
  const AllocProbe allocations(state);
  uint64_t frames = 0;
  for (auto _ : state) {
    if (qn_send_unreliable(&link.ctx, 0x6002, data.data(), data.size()) != QN_OK ||
        poll_one(&link.ctx) != QN_EVENT_TX_DONE) {
      state.SkipWithError("send failed");
      break;
    }
    ++frames;
  }
  allocations.report("allocs_per_frame", frames);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Baseline_SendIntoCopyingSink);

// The bare USB library on the same stack: from the stack finishing a bulk IN transfer to a
// waiting thread being woken by the read completion.
void BM_Baseline_DeviceCompletionToWaiter(benchmark::State& state) {
  FakeUsbBackend fake;
  usb_backend::ScopedBackend use(fake);
  fake.add_device({});
  UsbBulkConfig config;
  config.vendor_id = 0x2fe3;
  config.product_id = 0x514e;
  config.read_transfers = 1;
  auto device = UsbBulkDevice::open(config);
  if (!device) {
    state.SkipWithError("open failed");
    return;
  }
  static uint8_t buffer[512];
  std::atomic<uint64_t> completions{0};
  auto started = device->start_reads([] { return UsbBorrowedBuffer{buffer, sizeof buffer, 1}; },
                                     [&](const std::error_code&, UsbBorrowedBuffer, size_t) {
                                       completions.fetch_add(1);
                                       completions.notify_one();
                                     });
  if (!started) {
    state.SkipWithError("start_reads failed");
    return;
  }
  Link link(1);
  const std::vector<uint8_t> frame = wire_frame(link.config);
  for (auto _ : state) {
    while (fake.in_flight(kIn) == 0) std::this_thread::yield();
    const uint64_t before = completions.load();
    const auto start = Clock::now();
    fake.complete_read(frame);
    while (completions.load() == before) completions.wait(before);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  device->close();
}
BENCHMARK(BM_Baseline_DeviceCompletionToWaiter)->UseManualTime();

// --- the adapter -----------------------------------------------------------------------------

// From the stack finishing a bulk IN transfer to the owner's service step having run: the read
// lands in the ring, the owner is woken, the service step runs.
void BM_Adapter_CompletionToService(benchmark::State& state) {
  Rig rig;
  if (!rig.open()) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<uint8_t> frame = wire_frame(rig.link.config);
  for (auto _ : state) {
    rig.wait_read_in_flight();
    const auto start = Clock::now();
    rig.fake.complete_read(frame);
    rig.wait_and_service();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (poll_one(&rig.link.ctx) != QN_EVENT_DATA) {
      state.SkipWithError("frame not delivered");
      break;
    }
  }
}
BENCHMARK(BM_Adapter_CompletionToService)->UseManualTime();

// One frame at a time through the whole receive path: read completion, ring, wake, service,
// poll, release.
void BM_Adapter_ReceivePerFrame(benchmark::State& state) {
  Rig rig;
  if (!rig.open()) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<uint8_t> frame = wire_frame(rig.link.config);
  const AllocProbe allocations(state);
  uint64_t frames = 0;
  for (auto _ : state) {
    rig.wait_read_in_flight();
    rig.fake.complete_read(frame);
    uint32_t kind = 0;
    while (kind != QN_EVENT_DATA) {
      rig.wait_and_service();
      kind = poll_one(&rig.link.ctx);
    }
    ++frames;
  }
  allocations.report("allocs_per_frame", frames);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  rig.adapter->quiesce();
}
BENCHMARK(BM_Adapter_ReceivePerFrame)->UseRealTime();

// The stack completing every read at once with seven frames: the event thread streams into the
// ring while the owner drains it, stalling and resuming as the ring fills.
void BM_Adapter_ReceiveStream(benchmark::State& state) {
  Rig rig;
  const std::vector<uint8_t> one = wire_frame(rig.link.config);
  std::vector<uint8_t> burst;
  while (burst.size() + one.size() <= 512) burst.insert(burst.end(), one.begin(), one.end());
  const uint64_t per_read = burst.size() / one.size();
  rig.fake.set_auto_read(burst);
  if (!rig.open()) {
    state.SkipWithError("open failed");
    return;
  }
  constexpr uint64_t kBatch = 256;
  const AllocProbe allocations(state);
  uint64_t frames = 0;
  for (auto _ : state) {
    // The executor's shape: service and drain again at once after a step that did work; sleep
    // on the adapter's signal only after one that did none.
    uint64_t got = 0;
    while (got < kBatch) {
      rig.adapter->service();
      uint64_t drained = 0;
      while (poll_one(&rig.link.ctx) == QN_EVENT_DATA) ++drained;
      got += drained;
      if (drained == 0) rig.adapter->wait_for_activity(std::chrono::seconds(1));
    }
    frames += got;
  }
  allocations.report("allocs_per_frame", frames);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["frames_per_read"] = static_cast<double>(per_read);
  rig.adapter->quiesce();
}
BENCHMARK(BM_Adapter_ReceiveStream)->UseRealTime();

// One frame at a time through the transmit path: sink, bulk OUT write (completed by the stack
// at once), write completion, wake, service, the link's completion event.
void BM_Adapter_TransmitPerFrame(benchmark::State& state) {
  Rig rig;
  rig.fake.set_auto_complete_writes(true);
  if (!rig.open()) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<uint8_t> data(kPayload, 0x5a);
  const AllocProbe allocations(state);
  uint64_t frames = 0;
  for (auto _ : state) {
    if (qn_send_unreliable(&rig.link.ctx, 0x6002, data.data(), data.size()) != QN_OK) {
      state.SkipWithError("send failed");
      break;
    }
    uint32_t kind = 0;
    while (kind != QN_EVENT_TX_DONE) {
      rig.wait_and_service();
      kind = poll_one(&rig.link.ctx);
    }
    ++frames;
  }
  allocations.report("allocs_per_frame", frames);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  rig.adapter->quiesce();
}
BENCHMARK(BM_Adapter_TransmitPerFrame)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
