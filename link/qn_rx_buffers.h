// Receive byte ring and receive unit queue: the two single-producer single-consumer structures
// through which received data enters a link context.
//
// With COBS framing bytes go into the ring, either copied through a reservation (a read loop that
// fills a buffer) or written in place by a DMA-style writer that claims a region, publishes what
// arrived and finishes. With raw or length-prefixed framing whole units (a datagram, a USB
// transfer) go into the unit queue. The producer side may run on one thread other than the owner;
// the consumer side is the owner's receive path.
//
// The ring keeps its read and write positions (each counted modulo 2 x capacity) together in one
// atomic word, so either side always sees a consistent pair, and the producer can move both
// positions to the start of the storage when the ring is empty without racing the consumer.
#ifndef QUILLNET_QN_RX_BUFFERS_H
#define QUILLNET_QN_RX_BUFFERS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qn_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qn_ctx qn_ctx;

#define QN_RX_RING_MAX_CAPACITY 0x7FFFFFFFu
#define QN_RX_UNIT_MAX_SLOTS 8u

// A span of ring storage lent to a producer, or readable bytes shown to the consumer.
typedef struct qn_rx_span_t {
    uint8_t* data;
    size_t len;
} qn_rx_span_t;

// A ring region claimed by a DMA-style writer; handed back to publish and finish.
typedef struct qn_rx_dma_region_t {
    uint8_t* data;
    size_t len;
    uint32_t claim_id;
} qn_rx_dma_region_t;

typedef struct qn_rx_dma_claim_t {
    uint32_t start;      // ring position of the first byte
    size_t len;
    size_t published;
    uint64_t order;      // smaller is older
    uint32_t id;
    uint8_t active;
} qn_rx_dma_claim_t;

typedef struct qn_rx_ring_t {
    uint8_t* storage;
    size_t capacity;
    // Read position in the high 32 bits, write position in the low 32 bits; atomic.
    uint64_t positions;
    uint32_t overflow;   // atomic: increments and exchange only
    // Producer side only.
    uint32_t reserve_start;
    size_t reserve_len;
    uint8_t reserve_open;
    uint32_t next_claim_pos;
    uint64_t next_claim_order;
    uint32_t next_claim_id;
    qn_rx_dma_claim_t claims[2];
} qn_rx_ring_t;

typedef struct qn_rx_unit_queue_config_t {
    uint8_t* storage;
    size_t storage_size;
    size_t unit_size;
    uint8_t slots;       // 2 to 8
} qn_rx_unit_queue_config_t;

// A unit slot lent to a producer; handed back to commit or abort.
typedef struct qn_rx_unit_slot_t {
    uint8_t* data;
    size_t len;          // the length asked for
    uint32_t claim_id;
} qn_rx_unit_slot_t;

typedef struct qn_rx_unit_queue_t {
    uint8_t* storage;
    size_t unit_size;
    size_t lengths[QN_RX_UNIT_MAX_SLOTS];  // atomic; 0 when free
    uint32_t write_count;                  // atomic, advanced by the producer
    uint32_t read_count;                   // atomic, advanced by the consumer
    uint32_t claim_write_count;
    uint32_t claim_id;
    size_t claim_len;
    uint8_t slots;
    uint8_t claim_open;
    uint8_t initialised;
    // Slot indices kept beside the counts so that consecutive units stay in consecutive slots
    // when the 32-bit counts wrap with a slot number that does not divide 2^32.
    uint8_t write_slot;
    uint8_t read_slot;
} qn_rx_unit_queue_t;

// ---- ring
size_t qn_rx_ring_storage_size(size_t encoded_frame_size);
int qn_rx_ring_init(qn_rx_ring_t* ring, uint8_t* storage, size_t size);

// Producer side (one thread at a time; may be other than the owner).
int qn_rx_ring_producer_reserve(qn_rx_ring_t* ring, qn_rx_span_t* out);
int qn_rx_ring_producer_commit(qn_rx_ring_t* ring, size_t length);
void qn_rx_ring_producer_note_overflow(qn_rx_ring_t* ring);
int qn_rx_ring_dma_claim(qn_rx_ring_t* ring, size_t max_len, qn_rx_dma_region_t* out);
int qn_rx_ring_dma_publish(qn_rx_ring_t* ring, const qn_rx_dma_region_t* region, size_t offset,
                           size_t length);
int qn_rx_ring_dma_finish(qn_rx_ring_t* ring, const qn_rx_dma_region_t* region);
int qn_rx_ring_dma_abort(qn_rx_ring_t* ring);

// Consumer side (owner thread).
size_t qn_rx_ring_readable(const qn_rx_ring_t* ring);
bool qn_rx_ring_consumer_overflow_pending(const qn_rx_ring_t* ring);
qn_rx_span_t qn_rx_ring_consumer_peek(const qn_rx_ring_t* ring);
int qn_rx_ring_consumer_find(const qn_rx_ring_t* ring, uint8_t value, size_t* offset);
int qn_rx_ring_consumer_copy(const qn_rx_ring_t* ring, size_t offset, void* dst, size_t length);
int qn_rx_ring_consumer_consume(qn_rx_ring_t* ring, size_t length);
uint32_t qn_rx_ring_consumer_take_overflow(qn_rx_ring_t* ring);

// ---- unit queue (on the context)
int qn_rx_unit_queue_init(qn_ctx* ctx, const qn_rx_unit_queue_config_t* config);
int qn_rx_unit_claim(qn_ctx* ctx, size_t max_len, qn_rx_unit_slot_t* out);
int qn_rx_unit_commit(qn_ctx* ctx, const qn_rx_unit_slot_t* slot, size_t length);
int qn_rx_unit_abort(qn_ctx* ctx, const qn_rx_unit_slot_t* slot);
qn_rx_span_t qn_rx_unit_consumer_peek(const qn_ctx* ctx);
bool qn_rx_unit_consumer_has_data(const qn_ctx* ctx);
int qn_rx_unit_consumer_consume(qn_ctx* ctx);

// ---- context-level ring forwards for adapters (COBS framing only)
int qn_rx_reserve(qn_ctx* ctx, qn_rx_span_t* out);
int qn_rx_commit(qn_ctx* ctx, size_t length);
int qn_rx_dma_claim(qn_ctx* ctx, size_t max_len, qn_rx_dma_region_t* out);
int qn_rx_dma_publish(qn_ctx* ctx, const qn_rx_dma_region_t* region, size_t offset,
                      size_t length);
int qn_rx_dma_finish(qn_ctx* ctx, const qn_rx_dma_region_t* region);
int qn_rx_dma_abort(qn_ctx* ctx);
void qn_rx_note_overflow(qn_ctx* ctx);
// Owner thread: a frame the adapter threw away because its unit ended before the frame did (a
// datagram cut short of its delimiter) counts as malformed, like one the decoder refused.
void qn_rx_note_malformed(qn_ctx* ctx);

#ifdef __cplusplus
}
#endif

#endif
