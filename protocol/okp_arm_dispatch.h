// Generic receive dispatch for programs that drive a link context themselves: take an event with
// qn_poll and hand it to okp_arm_dispatch_event with a table you own. For received data the
// dispatcher finds the entry of the message id (any of the 54 arm messages), decodes the payload
// into the entry's view, calls the entry's handler, counts the outcome and releases the event.
//
//   static int32_t on_status(void* user, void* view, bool reliable, uint16_t id, uint32_t kind) {
//       const arm_status_view* s = (const arm_status_view*)view;  // strings valid only here
//       ...
//       return 0;
//   }
//   okp_arm_dispatch_table table = {0};   // the counters must start at zero
//   arm_status_view status;
//   table.entries[OKP_ARM_MSG_arm_status] = (okp_arm_dispatch_entry){&status, on_status, NULL};
//   qn_event_t ev;
//   while (qn_poll(&ctx, now, &ev) == 0) {
//       okp_arm_dispatch_result r = okp_arm_dispatch_event(&ctx, &ev, &table);
//       if (r.status == OKP_ARM_DISPATCH_NOT_DATA) { ... transmit events stay the caller's ... }
//   }
//
// A received message is released in every case once the link context is known, so an unknown
// id, a missing route or a bad payload never blocks the receive path; an event that is not
// received data is neither counted as handled nor released. The event is released before the
// dispatcher returns, so a decoded view's strings are valid only while the handler runs. Each
// entry's buffer must be a view of that entry's message. Runs on the thread that owns the link
// context; the counters are plain increments, so a table belongs to one thread at a time.
#ifndef OKP_ARM_DISPATCH_H
#define OKP_ARM_DISPATCH_H

#include <stdbool.h>
#include <stdint.h>

#include "../link/qn_link.h"
#include "okp_arm_catalogue.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called with the decoded view; reliable is true for a reliable data event (kind 2, already
// acknowledged by the link core). Returns 0 for success.
typedef int32_t (*okp_arm_dispatch_handler)(void* user, void* view, bool reliable,
                                            uint16_t message_id, uint32_t event_kind);

typedef struct okp_arm_dispatch_entry {
    void* buffer;                      // a caller-owned <msg>_view of this entry's message
    okp_arm_dispatch_handler handler;  // null: no route
    void* user;                        // handed to the handler
} okp_arm_dispatch_entry;

typedef struct okp_arm_dispatch_table {
    // Entry i routes message number i of the catalogue (OKP_ARM_MSG_<msg>).
    okp_arm_dispatch_entry entries[OKP_ARM_MESSAGE_COUNT];
    // Outcome counters; each stops at 0xFFFFFFFF, none is ever reset by the dispatcher.
    uint32_t handled;           // the handler returned 0
    uint32_t ignored_events;    // events that are not received data
    uint32_t unknown_messages;  // received ids outside the catalogue
    uint32_t missing_handlers;  // no handler in the entry
    uint32_t missing_buffers;   // a handler but no decode buffer
    uint32_t decode_failures;   // the payload failed to decode
    uint32_t handler_failures;  // the handler returned non-zero
} okp_arm_dispatch_table;

typedef enum okp_arm_dispatch_status {
    OKP_ARM_DISPATCH_HANDLED = 0,          // decoded and handled; the handler returned 0
    OKP_ARM_DISPATCH_NOT_DATA = 1,         // not received data (kind other than 1 and 2)
    OKP_ARM_DISPATCH_UNKNOWN_MESSAGE = 2,  // the message id is not in the catalogue
    OKP_ARM_DISPATCH_NO_HANDLER = 3,       // no table, or the entry has no handler
    OKP_ARM_DISPATCH_NO_BUFFER = 4,        // the entry has a handler but no decode buffer
    OKP_ARM_DISPATCH_DECODE_FAILED = 5,    // the payload did not decode
    OKP_ARM_DISPATCH_HANDLER_FAILED = 6,   // the handler returned non-zero
    OKP_ARM_DISPATCH_INVALID_ARGUMENT = 7  // a null event, or a null link context with a data event
} okp_arm_dispatch_status;

typedef struct okp_arm_dispatch_result {
    uint32_t status;          // enum okp_arm_dispatch_status
    uint16_t message_id;      // the event's message id (0 for a null event)
    uint32_t event_kind;      // the event's kind (0 for a null event)
    uint32_t codec_status;    // the decoder's status when decoding failed, else 0
    int32_t handler_result;   // the handler's return when it was non-zero, else 0
} okp_arm_dispatch_result;

okp_arm_dispatch_result okp_arm_dispatch_event(qn_ctx* ctx, const qn_event_t* event,
                                               okp_arm_dispatch_table* table);

#ifdef __cplusplus
}
#endif

#endif
