// The link context: configuration, caller storage, the context record itself, the sink, events,
// the clock and the platform environment.
//
// One qn_ctx serves one link to one peer. The caller fills a qn_config_t, asks
// qn_config_requirements how large each of the five buffers must be, hands them over in a
// qn_storage_t and calls qn_init. The core allocates nothing and keeps no pointer to the context.
// Everything but the producer side of the receive ring and unit queue runs on the owner thread.
#ifndef QUILLNET_QN_LINK_H
#define QUILLNET_QN_LINK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qn_errors.h"
#include "qn_frame.h"
#include "qn_rx_buffers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qn_config_t {
    uint16_t max_payload;      // 1 to 2048
    uint32_t framing;          // enum qn_framing
    uint32_t crc_kind;         // enum qn_crc_kind
    uint64_t session_id;       // this side's session, never 0
    uint16_t max_retransmits;  // sends after the first of an unacknowledged reliable frame
    int32_t ack_timeout_ms;    // >= 0; 0 waits for the acknowledgement for ever
    uint64_t max_unit;         // 0 or at least the encoded frame size
} qn_config_t;

typedef struct qn_buffer_t {
    uint8_t* data;
    size_t size;
} qn_buffer_t;

typedef struct qn_storage_t {
    qn_buffer_t tx_payload;    // payload of the frame being sent
    qn_buffer_t tx_frame;      // encoded frame handed to the sink
    qn_buffer_t ack_frame;     // encoded acknowledgement
    qn_buffer_t rx_ring;       // receive byte ring (COBS framing only)
    qn_buffer_t rx_frame;      // received frame copied out of the ring, or a fed unit
} qn_storage_t;

typedef struct qn_requirements_t {
    size_t payload_size;
    size_t tx_frame_size;
    size_t ack_frame_size;
    size_t rx_ring_size;
    size_t rx_frame_size;
} qn_requirements_t;

// Millisecond clock; times in the link core are wrapping 32-bit milliseconds.
typedef struct qn_clock {
    uint32_t (*now)(void* user);
    void* user;
} qn_clock;

typedef struct qn_platform_env_t {
    uint32_t (*clock)(void* user);
    void* clock_user;
    int (*random)(const void* user, uint64_t* out);
    void* random_user;
} qn_platform_env_t;

// Transmit sink. Returns QN_SINK_WRITTEN, QN_SINK_IN_FLIGHT (complete later with qn_tx_complete
// and the same token), QN_SINK_BUSY (offered again later) or anything else (refused).
typedef int (*qn_sink_fn)(void* user, uint32_t token, const uint8_t* frame, size_t length);

enum qn_sink_result {
    QN_SINK_WRITTEN = 0,
    QN_SINK_IN_FLIGHT = 1,
    QN_SINK_BUSY = 2,
    QN_SINK_REFUSED = 3
};

enum qn_event_kind {
    QN_EVENT_NONE = 0,
    QN_EVENT_DATA = 1,           // unreliable data received
    QN_EVENT_RELIABLE_DATA = 2,  // reliable data received (and acknowledged)
    QN_EVENT_TX_DONE = 3,
    QN_EVENT_TX_TIMEOUT = 4,
    QN_EVENT_TX_FAILED = 5
};

typedef struct qn_event_t {
    uint32_t kind;               // enum qn_event_kind
    uint16_t msg_id;             // received data; 0 for transmit events
    const uint8_t* payload;      // inside the receive storage; valid until qn_event_release
    size_t len;
    uint32_t tx_id;              // transmit events; 0 for a completed unreliable frame
    int32_t error;               // 0; the slot's error is read with qn_tx_take
    uint32_t seq;                // received data: quote it to qn_event_release
    uint64_t peer_session;       // reliable data: the sender's session
} qn_event_t;

typedef struct qn_rx_counters_t {
    uint32_t malformed;
    uint32_t crc_errors;
    uint32_t overflows;
    uint32_t duplicates;
    uint32_t bad_kind;
} qn_rx_counters_t;

enum qn_tx_state {
    QN_TX_IDLE = 0,
    QN_TX_AT_SINK = 1,           // with the sink, or refused as busy and waiting to be offered
    QN_TX_AWAITING_ACK = 2,
    QN_TX_DONE = 3,
    QN_TX_FAILED = 4,
    QN_TX_CANCELLED = 5
};

// Where the payload of an outstanding received event lies.
enum qn_rx_location {
    QN_RX_IN_NOTHING = 0,
    QN_RX_IN_RING = 1,
    QN_RX_IN_FRAME = 2,
    QN_RX_IN_UNIT = 3
};

// The context. A plain fixed-size record in caller memory; its fields are the core's own.
typedef struct qn_ctx {
    qn_rx_ring_t rx_ring;            // first member: the ring functions take the context too
    qn_rx_unit_queue_t rx_units;
    qn_config_t config;
    qn_storage_t storage;
    uint64_t own_session;
    uint8_t initialised;

    // sink
    qn_sink_fn sink;
    void* sink_user;
    uint32_t sink_token;             // latest token handed out
    uint8_t in_sink;

    // transmit slot
    uint32_t tx_state;
    uint32_t tx_id;
    uint16_t tx_generation;
    uint32_t tx_next_seq;
    uint32_t tx_seq;
    uint32_t tx_awaited_seq;
    uint8_t tx_awaiting_ack;
    uint32_t tx_timer_start;
    uint16_t tx_retries_left;
    uint16_t tx_retry_budget;
    uint16_t tx_retries;
    int32_t tx_error;
    uint16_t tx_msg_id;
    uint8_t tx_reliable;
    uint8_t* tx_payload;
    size_t tx_len;
    uint8_t tx_at_sink;
    uint8_t tx_inflight_reliable;
    uint8_t tx_reoffer;
    uint8_t tx_cancelled_at_sink;
    uint32_t tx_unreported;          // completed unreliable frames not yet reported
    uint32_t tx_event_owed;          // transmit event kind still to report (0 none)

    // zero-copy claim
    uint8_t claim_open;
    uint32_t claim_mode;
    uint16_t claim_msg_id;
    uint32_t claim_id;
    uint8_t* claim_ptr;
    size_t claim_capacity;

    // acknowledgement
    size_t ack_len;
    uint8_t ack_pending;             // built and not yet written (also while at the sink)
    uint8_t ack_at_sink;

    // receive side
    uint64_t rx_last_session;
    uint32_t rx_last_seq;
    uint8_t rx_last_valid;
    qn_event_t event;
    uint8_t event_pending;
    uint8_t rx_outstanding;
    uint8_t rx_location;             // enum qn_rx_location
    size_t rx_drop_on_release;
    uint32_t rx_event_seq;
    const uint8_t* rx_payload;
    size_t rx_payload_len;
    qn_rx_counters_t counters;
    uint8_t rx_resync;               // discard bytes up to the next delimiter

    uint32_t now;                    // time of the latest poll, pump step or send
} qn_ctx;

int qn_config_requirements(const qn_config_t* config, qn_requirements_t* out);
int qn_init(qn_ctx* ctx, const qn_config_t* config, const qn_storage_t* storage);
int qn_get_config(const qn_ctx* ctx, qn_config_t* out);
int qn_set_sink(qn_ctx* ctx, qn_sink_fn sink, void* user);
uint64_t qn_link_session_id(const qn_ctx* ctx);

qn_platform_env_t* qn_platform_environment(qn_platform_env_t* out);
uint32_t qn_platform_clock_ms(void* user);
int qn_platform_random_u64(const void* user, uint64_t* out);

#ifdef __cplusplus
}
#endif

#endif
