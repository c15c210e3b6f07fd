// The 54 message senders, expanded from protocol/okp_arm_catalogue.def around one routine: they
// differ only in the message id and the descriptor the view is encoded with.
#include "protocol/okp_arm_send.h"

#include "link/qn_tx.h"

namespace {

okp_arm_send_result send_view(qn_ctx* ctx, uint16_t id, const okp_arm_message_descriptor* descriptor,
                              const void* view, int32_t mode, uint32_t now) {
    okp_arm_send_result r{OKP_ARM_SEND_LINK_FAILED, OKP_ARM_CODEC_OK, 0, 0, 0};

    // A negative mode becomes a large unsigned one, which the link core refuses like mode 2.
    qn_tx_claim_t claim{};
    r.link_status = qn_tx_payload_claim(ctx, id, static_cast<uint32_t>(mode), &claim);
    if (r.link_status != QN_OK) return r;

    uint64_t length = 0;
    const okp_arm_codec_status st =
        okp_arm_view_encode(descriptor, view, claim.data, claim.capacity, &length);
    if (st != OKP_ARM_CODEC_OK) {
        qn_tx_payload_abort(ctx, &claim);
        r.kind = OKP_ARM_SEND_CODEC_FAILED;
        r.codec_status = st;
        return r;
    }
    r.length = length;

    r.link_status = qn_tx_payload_commit(ctx, &claim, static_cast<size_t>(length), now,
                                         mode == QN_TX_RELIABLE ? &r.tx_id : nullptr);
    if (r.link_status == QN_OK) r.kind = OKP_ARM_SEND_OK;
    return r;
}

}  // namespace

extern "C" {

#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                                           \
    okp_arm_send_result okp_arm_##NAME##_send(qn_ctx* ctx, const NAME##_view* view, int32_t mode, \
                                              uint32_t now) {                                     \
        return send_view(ctx, ID, &okp_arm_##NAME##_descriptor, view, mode, now);                 \
    }
#include "protocol/okp_arm_catalogue.def"

}  // extern "C"
