// Senders of the 54 arm messages: okp_arm_<msg>_send puts one message on a link as one frame.
//
//   okp_arm_send_result okp_arm_<msg>_send(qn_ctx* ctx, const <msg>_view* view, int32_t mode,
//                                          uint32_t now);
//
// A sender claims the link's transmit payload area, encodes the view straight into it and
// commits it, with no intermediate copy; mode is the link's (QN_TX_UNRELIABLE or
// QN_TX_RELIABLE) and now the link's millisecond clock, which starts a reliable frame's
// acknowledgement timer. Nothing is retried and nothing blocks: the result says what happened.
//   - kind OKP_ARM_SEND_LINK_FAILED with link_status set and length 0: the claim was refused (null
//     or uninitialised context -1/-2, a busy transmit slot -30, a mode other than 0 and 1 -1);
//     the view was not looked at.
//   - kind OKP_ARM_SEND_CODEC_FAILED with codec_status set: the view did not encode (a null view
//     7, a missing required field 8, longer than the link's payload 3, ...); the claim was given
//     back and the link can be used again at once.
//   - kind OKP_ARM_SEND_LINK_FAILED with link_status and length set: the commit failed and the
//     link core dropped the frame (a sink refusal -38, for example).
//   - kind OKP_ARM_SEND_OK: committed; a reliable send carries its transmission id in tx_id.
// Runs on the thread that owns the link context.
#ifndef OKP_ARM_SEND_H
#define OKP_ARM_SEND_H

#include <stdint.h>

#include "../link/qn_link.h"
#include "okp_arm_messages.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum okp_arm_send_kind {
    OKP_ARM_SEND_OK = 0,            // committed
    OKP_ARM_SEND_CODEC_FAILED = 1,  // the view did not encode
    OKP_ARM_SEND_LINK_FAILED = 2    // the link core refused the claim or the commit
} okp_arm_send_kind;

typedef struct okp_arm_send_result {
    uint32_t kind;          // enum okp_arm_send_kind
    uint32_t codec_status;  // okp_arm_codec_status of the encoding; 0 unless kind is 1
    int32_t link_status;    // the claim's result, or the commit's once the claim succeeded
    uint64_t length;        // encoded payload bytes; 0 until the encoding succeeded
    uint32_t tx_id;         // transmission id of a committed reliable send, else 0
} okp_arm_send_result;

#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded)                      \
    okp_arm_send_result okp_arm_##name##_send(qn_ctx* ctx, const name##_view* view, int32_t mode, \
                                              uint32_t now);
#include "okp_arm_catalogue.def"

#ifdef __cplusplus
}
#endif

#endif
