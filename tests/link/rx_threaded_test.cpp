// A producer thread fills the receive ring or the unit queue while the owner polls, as a serial
// port's I/O thread or a USB event thread does. Every frame must arrive once, in order, intact:
// in particular no stale bytes may be counted as readable when the producer rewinds an empty ring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::encode_frame;
using veltor::test::LinkEnd;

constexpr int kFrames = 3000;

Bytes payload_of(int i) {
    Bytes p(1 + (static_cast<size_t>(i) * 13) % 120);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 7 + k);
    p[0] = static_cast<uint8_t>(i);
    return p;
}

Bytes frame_of(const qn_config_t& cfg, int i) {
    return encode_frame(cfg, QN_FRAME_DATA, 0, static_cast<uint16_t>(1 + i % 60000), 0, 0,
                        payload_of(i));
}

// Owner side: polls until every frame has arrived (or a generous guard deadline passes), checking
// order and content as it goes.
void consume_all(qn_ctx* ctx, const std::atomic<bool>& producer_failed, std::atomic<int>* done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int next = 0;
    while (next < kFrames && !producer_failed.load() && std::chrono::steady_clock::now() < guard) {
        qn_event_t ev{};
        const int rc = qn_poll(ctx, 0, &ev);
        if (rc == -13) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(rc, 0);
        if (ev.msg_id != 1 + next % 60000) {
            qn_rx_counters_t c{};
            qn_rx_get_counters(ctx, &c);
            ADD_FAILURE() << "counters: malformed " << c.malformed << " overflows " << c.overflows
                          << " crc " << c.crc_errors << " bad kind " << c.bad_kind
                          << " duplicates " << c.duplicates;
        }
        ASSERT_EQ(ev.kind, QN_EVENT_DATA);
        ASSERT_EQ(ev.msg_id, 1 + next % 60000) << "frame " << next;
        ASSERT_EQ(Bytes(ev.payload, ev.payload + ev.len), payload_of(next)) << "frame " << next;
        qn_event_release(ctx, &ev);
        ++next;
        if (done != nullptr) done->store(next, std::memory_order_release);
    }
    ASSERT_FALSE(producer_failed.load());
    ASSERT_EQ(next, kFrames);
    qn_rx_counters_t c{};
    qn_rx_get_counters(ctx, &c);
    EXPECT_EQ(c.malformed + c.overflows + c.crc_errors + c.bad_kind + c.duplicates, 0u);
}

TEST(RxThreaded, ReservationsFromAProducerThread) {
    LinkEnd end(arm_config(1));
    std::atomic<bool> failed{false}, stop{false};
    std::thread producer([&] {
        std::mt19937 rng(1);
        for (int i = 0; i < kFrames && !failed && !stop; ++i) {
            const Bytes f = frame_of(end.config, i);
            size_t off = 0;
            while (off < f.size() && !stop) {
                qn_rx_span_t span{};
                if (qn_rx_reserve(&end.ctx, &span) != 0) {
                    failed = true;
                    return;
                }
                size_t n = std::min({span.len, f.size() - off, size_t{1} + rng() % 64});
                if (n != 0) std::memcpy(span.data, f.data() + off, n);
                qn_rx_commit(&end.ctx, n);
                off += n;
                if (n == 0) std::this_thread::yield();  // full: wait for the owner
            }
        }
    });
    consume_all(&end.ctx, failed, nullptr);
    stop = true;
    producer.join();
}

// DMA-style writer: one whole-frame claim per frame (as a datagram is delivered), published in
// two chunks. When the tail of an empty ring is too short the claim rewinds both positions to
// the start of the storage, from the producer thread, while the owner reads them.
TEST(RxThreaded, DmaClaimsWithRewindsFromAProducerThread) {
    LinkEnd end(arm_config(2));
    std::atomic<bool> failed{false}, stop{false};
    std::atomic<int> rewinds{0};
    std::thread producer([&] {
        for (int i = 0; i < kFrames && !failed; ++i) {
            const Bytes f = frame_of(end.config, i);
            while (!stop) {
                qn_rx_dma_region_t r{};
                const uint32_t before = static_cast<uint32_t>(
                    std::atomic_ref<uint64_t>(end.ctx.rx_ring.positions).load());
                const int rc = qn_rx_dma_claim(&end.ctx, f.size(), &r);
                if (rc == -34) {
                    std::this_thread::yield();
                    continue;
                }
                if (rc != 0) {
                    failed = true;
                    return;
                }
                if (r.len < f.size()) {  // not contiguous yet: give it back and wait
                    qn_rx_dma_finish(&end.ctx, &r);
                    std::this_thread::yield();
                    continue;
                }
                if (r.data == end.rx_ring.data() && (before % end.rx_ring.size()) != 0) ++rewinds;
                const size_t half = f.size() / 2;
                std::memcpy(r.data, f.data(), f.size());
                if (qn_rx_dma_publish(&end.ctx, &r, 0, half) != 0 ||
                    qn_rx_dma_publish(&end.ctx, &r, half, f.size() - half) != 0 ||
                    qn_rx_dma_finish(&end.ctx, &r) != 0) {
                    failed = true;
                    return;
                }
                break;
            }
        }
    });
    consume_all(&end.ctx, failed, nullptr);
    stop = true;
    producer.join();
    EXPECT_GT(rewinds.load(), 0);
}

TEST(RxThreaded, UnitsFromAProducerThread) {
    for (uint8_t slots : {2, 3, 8}) {
        qn_config_t cfg = arm_config(3);
        cfg.framing = QN_FRAMING_RAW;
        cfg.crc_kind = QN_CRC_32C;
        LinkEnd end(cfg, slots);
        std::atomic<bool> failed{false}, stop{false};
        std::thread producer([&] {
            for (int i = 0; i < kFrames && !failed; ++i) {
                const Bytes f = frame_of(cfg, i);
                qn_rx_unit_slot_t s{};
                int rc;
                while ((rc = qn_rx_unit_claim(&end.ctx, f.size(), &s)) == -34 && !stop)
                    std::this_thread::yield();
                if (stop) return;
                if (rc != 0) {
                    failed = true;
                    return;
                }
                std::memcpy(s.data, f.data(), f.size());
                if (qn_rx_unit_commit(&end.ctx, &s, f.size()) != 0) failed = true;
            }
        });
        consume_all(&end.ctx, failed, nullptr);
        stop = true;
        producer.join();
    }
}

// qn_feed_bytes from another thread (a transport thread feeding the executor's context). The
// producer stays at most one frame ahead so that the ring never overflows.
TEST(RxThreaded, FeedBytesFromAnotherThread) {
    LinkEnd end(arm_config(4));
    std::atomic<bool> failed{false}, stop{false};
    std::atomic<int> done{0};
    std::thread producer([&] {
        for (int i = 0; i < kFrames && !failed; ++i) {
            while (done.load(std::memory_order_acquire) < i && !stop) std::this_thread::yield();
            if (stop) return;
            const Bytes f = frame_of(end.config, i);
            size_t used = 0;
            if (qn_feed_bytes(&end.ctx, f.data(), f.size(), &used) != 0) failed = true;
        }
    });
    consume_all(&end.ctx, failed, &done);
    stop = true;
    producer.join();
}

}  // namespace
