// Cost of the USB bulk library's transfer path, run on the scripted USB stack so that only
// the library, its event thread and the stack's own hand-off are measured. Baselines in the
// same run: a bare std::function call (what the library adds per completion at the least) and
// a condition-variable hand-off to another thread and back (the thread hop every USB
// completion takes from the event thread to its waiter). The counter allocs_per_transfer
// counts every global operator new in the process while transfers run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/support/alloc_counter.h"
#include "tests/support/fake_usb_backend.h"
#include "transport/usb/usb_backend.h"
#include "transport/usb/usb_bulk_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using veltor::bench::AllocProbe;
constexpr uint8_t kIn = 0x81;

UsbBulkConfig bench_config(size_t read_transfers) {
  UsbBulkConfig config;
  config.vendor_id = 0x2fe3;
  config.product_id = 0x514e;
  config.read_transfers = read_transfers;
  return config;
}

// --- baselines -------------------------------------------------------------------------------

void BM_Baseline_StdFunctionCall(benchmark::State& state) {
  size_t sum = 0;
  UsbBulkDevice::ReadCompletion completion = [&sum](const std::error_code&, UsbBorrowedBuffer b,
                                                   size_t n) { sum += n + b.tag; };
  benchmark::DoNotOptimize(completion);
  const std::error_code ok;
  UsbBorrowedBuffer buffer{nullptr, 64, 1};
  for (auto _ : state) {
    completion(ok, buffer, 64);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Baseline_StdFunctionCall);

// A condition-variable hand-off to a waiting thread and an atomic notification back: the shape
// of a USB completion (stack to event thread, completion to the waiting user). With manual
// time it reports the one-way latency to the woken thread (compare with the read completion
// latency), else the whole round trip (compare with the write round trip).
void BM_Baseline_Handoff(benchmark::State& state) {
  const bool one_way = state.range(0) != 0;
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t requests = 0;
  bool stop = false;
  std::atomic<uint64_t> answers{0};
  std::atomic<int64_t> woke_at{0};
  std::thread worker([&] {
    uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return stop || requests != seen; });
      if (stop) return;
      if (requests == seen) continue;
      seen = requests;
      woke_at.store(Clock::now().time_since_epoch().count());
      answers.fetch_add(1);
      answers.notify_one();
    }
  });
  for (auto _ : state) {
    const uint64_t before = answers.load();
    const auto start = Clock::now();
    {
      std::lock_guard lock(mutex);
      ++requests;
      cv.notify_all();
    }
    while (answers.load() == before) answers.wait(before);
    if (one_way) {
      state.SetIterationTime(std::chrono::duration<double>(Clock::duration(woke_at.load()) -
                                                           start.time_since_epoch())
                                 .count());
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_all();
  }
  worker.join();
}
BENCHMARK(BM_Baseline_Handoff)->Arg(1)->ArgName("one_way")->UseManualTime();
BENCHMARK(BM_Baseline_Handoff)->Arg(0)->ArgName("one_way");

// --- the library -----------------------------------------------------------------------------

// From the stack reporting a finished bulk IN transfer to the read completion running.
void BM_Usb_ReadCompletionLatency(benchmark::State& state) {
  FakeUsbBackend fake;
  usb_backend::ScopedBackend use(fake);
  fake.add_device({});
  auto device = UsbBulkDevice::open(bench_config(1));
  if (!device) {
    state.SkipWithError("open failed");
    return;
  }
  static uint8_t buffer[512];
  std::atomic<uint64_t> completions{0};
  std::atomic<int64_t> called_at{0};
  auto started = device->start_reads(
      [] { return UsbBorrowedBuffer{buffer, sizeof buffer, 1}; },
      [&](const std::error_code&, UsbBorrowedBuffer, size_t) {
        called_at.store(Clock::now().time_since_epoch().count());
        completions.fetch_add(1);
        completions.notify_one();
      });
  if (!started) {
    state.SkipWithError("start_reads failed");
    return;
  }
  const uint8_t payload[64] = {1, 2, 3};
  const AllocProbe allocations(state);
  uint64_t transfers = 0;
  for (auto _ : state) {
    while (fake.in_flight(kIn) == 0) std::this_thread::yield();
    const uint64_t before = completions.load();
    const auto start = Clock::now();
    fake.complete_read(payload);
    while (completions.load() == before) completions.wait(before);
    ++transfers;
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::duration(called_at.load()) - start.time_since_epoch())
            .count());
  }
  allocations.report("allocs_per_transfer", transfers);
  device->close();
}
BENCHMARK(BM_Usb_ReadCompletionLatency)->UseManualTime();

// A whole bulk OUT write: submission from this thread, completion on the event thread, back.
void BM_Usb_WriteRoundTrip(benchmark::State& state) {
  FakeUsbBackend fake;
  usb_backend::ScopedBackend use(fake);
  fake.add_device({});
  fake.set_auto_complete_writes(true);
  fake.set_record_writes(false);
  auto device = UsbBulkDevice::open(bench_config(1));
  if (!device) {
    state.SkipWithError("open failed");
    return;
  }
  static const uint8_t frame[100] = {0};
  std::atomic<uint64_t> completions{0};
  const AllocProbe allocations(state);
  uint64_t transfers = 0;
  for (auto _ : state) {
    const uint64_t before = completions.load();
    // Captures one pointer: the completion is stored in place, with no allocation.
    auto accepted = device->async_write_borrowed(frame, [&completions](const std::error_code&,
                                                                        size_t) {
      completions.fetch_add(1);
      completions.notify_one();
    });
    if (!accepted) {
      state.SkipWithError("write refused");
      break;
    }
    while (completions.load() == before) completions.wait(before);
    ++transfers;
  }
  allocations.report("allocs_per_transfer", transfers);
  state.SetItemsProcessed(static_cast<int64_t>(transfers));
  device->close();
}
BENCHMARK(BM_Usb_WriteRoundTrip);

// Back-to-back bulk IN transfers that the stack completes at once: the event thread's cost per
// transfer (provider, submission, completion, bookkeeping), plus the stack's own.
void BM_Usb_ReadThroughput(benchmark::State& state) {
  FakeUsbBackend fake;
  usb_backend::ScopedBackend use(fake);
  fake.add_device({});
  auto device = UsbBulkDevice::open(bench_config(static_cast<size_t>(state.range(0))));
  if (!device) {
    state.SkipWithError("open failed");
    return;
  }
  static uint8_t buffers[32][512];
  std::atomic<uint64_t> completions{0};
  uint32_t next = 0;
  fake.set_auto_read(std::vector<uint8_t>(64, 0x5a));
  const AllocProbe allocations(state);
  auto started = device->start_reads(
      [&next] {
        const uint32_t i = next++ % 32;
        return UsbBorrowedBuffer{buffers[i], sizeof buffers[i], i};
      },
      [&](const std::error_code&, UsbBorrowedBuffer, size_t) {
        completions.fetch_add(1, std::memory_order_relaxed);
      });
  if (!started) {
    state.SkipWithError("start_reads failed");
    return;
  }
  constexpr uint64_t kBatch = 256;
  uint64_t first = completions.load();
  for (auto _ : state) {
    const uint64_t target = first + kBatch;
    while (completions.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    first = target;
  }
  const uint64_t transfers = completions.load();
  allocations.report("allocs_per_transfer", transfers);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  device->stop_reads();
  device->close();
}
BENCHMARK(BM_Usb_ReadThroughput)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
