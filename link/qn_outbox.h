// Outbox: latest-wins messages waiting for the link's single transmit slot, keyed by message id.
//
// A newer message with the id of a pending one replaces it, so only the newest value of each
// streamed message is ever sent. Items are handed out one at a time as a copy (so the sender does
// not hold the outbox while the link transmits) and completed with sent, retry later or dropped.
//
// The outbox has no lock: its user serialises every call (the host executor holds a mutex).
#ifndef QUILLNET_QN_OUTBOX_H
#define QUILLNET_QN_OUTBOX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qn_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QN_OUTBOX_TAG 0x4F555442u  // "OUTB"

enum qn_outbox_outcome {
    QN_OUTBOX_SENT = 0,
    QN_OUTBOX_RETRY = 1,
    QN_OUTBOX_DROPPED = 2
};

typedef struct qn_outbox_slot_t {
    uint64_t serial;
    size_t length;
    uint16_t msg_id;
    uint8_t pending;
} qn_outbox_slot_t;

typedef struct qn_outbox_config_t {
    qn_outbox_slot_t* slots;  // slot_count records
    uint16_t slot_count;      // not 0
    uint8_t* data;            // slot i's bytes at data + i * slot_size
    size_t data_size;         // at least slot_count * slot_size
    uint16_t slot_size;       // not 0: the largest message
    uint64_t serial_base;     // starting value of the item serial counter
} qn_outbox_config_t;

// The ticket of the item handed out by qn_outbox_acquire_copy.
typedef struct qn_outbox_item_t {
    uint64_t serial;
    uint16_t slot;
    uint16_t msg_id;
    size_t length;
} qn_outbox_item_t;

typedef struct qn_outbox_t {
    qn_outbox_slot_t* slots;
    uint8_t* data;
    uint64_t serial;
    uint64_t submitted;
    uint64_t replaced;
    uint64_t full;
    uint64_t acquired;
    uint64_t sent;
    uint64_t retried;
    uint64_t dropped;
    uint64_t stale;
    uint64_t resets;
    uint64_t inflight_serial;
    uint32_t tag;
    uint16_t slot_count;
    uint16_t slot_size;
    uint16_t cursor;
    uint16_t pending;
    uint16_t inflight_slot;
    uint8_t inflight;
} qn_outbox_t;

typedef struct qn_outbox_stats_t {
    uint64_t submitted;
    uint64_t replaced;
    uint64_t full;
    uint64_t acquired;
    uint64_t sent;
    uint64_t retried;
    uint64_t dropped;
    uint64_t stale;
    uint64_t resets;
    uint16_t pending;
} qn_outbox_stats_t;

int qn_outbox_init(qn_outbox_t* outbox, const qn_outbox_config_t* config);
int qn_outbox_submit_latest(qn_outbox_t* outbox, uint16_t msg_id, const void* data, size_t length,
                            bool* replaced);
int qn_outbox_acquire_copy(qn_outbox_t* outbox, void* destination, size_t capacity,
                           qn_outbox_item_t* out);
int qn_outbox_complete(qn_outbox_t* outbox, const qn_outbox_item_t* item, uint32_t outcome);
int qn_outbox_reset(qn_outbox_t* outbox, uint16_t* discarded);
int qn_outbox_get_stats(const qn_outbox_t* outbox, qn_outbox_stats_t* out);

#ifdef __cplusplus
}
#endif

#endif
