// Generic receive dispatch. The routing needs nothing per message beyond what the catalogue
// tables already hold: okp_arm_message_find turns an id into the catalogue number that indexes
// the caller's table, and okp_arm_messages[number].descriptor is what <msg>_decode decodes with.
#include "protocol/okp_arm_dispatch.h"

#include "link/qn_rx.h"

namespace {

void count(uint32_t& counter) {
    if (counter != 0xFFFFFFFFu) ++counter;
}

bool is_received_data(uint32_t kind) {
    return kind == QN_EVENT_DATA || kind == QN_EVENT_RELIABLE_DATA;
}

// Routes one received message; the caller releases the event afterwards, whatever this returns.
void route(const qn_event_t& event, okp_arm_dispatch_table* table, okp_arm_dispatch_result& r) {
    const int32_t number = okp_arm_message_find(event.msg_id);
    if (number < 0) {
        if (table != nullptr) count(table->unknown_messages);
        r.status = OKP_ARM_DISPATCH_UNKNOWN_MESSAGE;
        return;
    }
    if (table == nullptr) {
        r.status = OKP_ARM_DISPATCH_NO_HANDLER;
        return;
    }
    const okp_arm_dispatch_entry& entry = table->entries[number];
    if (entry.handler == nullptr) {
        count(table->missing_handlers);
        r.status = OKP_ARM_DISPATCH_NO_HANDLER;
        return;
    }
    if (entry.buffer == nullptr) {
        count(table->missing_buffers);
        r.status = OKP_ARM_DISPATCH_NO_BUFFER;
        return;
    }
    const okp_arm_codec_status st = okp_arm_view_decode(okp_arm_messages[number].descriptor,
                                                        event.payload, event.len, entry.buffer);
    if (st != OKP_ARM_CODEC_OK) {
        count(table->decode_failures);
        r.status = OKP_ARM_DISPATCH_DECODE_FAILED;
        r.codec_status = st;
        return;
    }
    const int32_t rc = entry.handler(entry.user, entry.buffer,
                                     event.kind == QN_EVENT_RELIABLE_DATA, event.msg_id, event.kind);
    if (rc != 0) {
        count(table->handler_failures);
        r.status = OKP_ARM_DISPATCH_HANDLER_FAILED;
        r.handler_result = rc;
        return;
    }
    count(table->handled);
    r.status = OKP_ARM_DISPATCH_HANDLED;
}

}  // namespace

extern "C" {

okp_arm_dispatch_result okp_arm_dispatch_event(qn_ctx* ctx, const qn_event_t* event,
                                               okp_arm_dispatch_table* table) {
    okp_arm_dispatch_result r{OKP_ARM_DISPATCH_INVALID_ARGUMENT, 0, 0, 0, 0};
    if (event == nullptr) return r;
    r.message_id = event->msg_id;
    r.event_kind = event->kind;
    if (!is_received_data(event->kind)) {
        // Transmit events stay the caller's to take; there is nothing to release.
        if (table != nullptr) count(table->ignored_events);
        r.status = OKP_ARM_DISPATCH_NOT_DATA;
        return r;
    }
    if (ctx == nullptr) return r;
    route(*event, table, r);
    qn_event_release(ctx, event);
    return r;
}

}  // extern "C"
