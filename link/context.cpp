// Link configuration, storage, context set-up and the platform environment.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "link/qn_internal.h"

namespace quillnet::detail {

// Raw framing adds nothing, the length prefix adds two bytes, and any other framing takes the COBS
// worst case plus one byte; a 100-byte raw frame gives 100 + 100/254 + 1 = 101, then 102.
size_t encoded_frame_size(const qn_config_t& cfg) {
    const size_t raw = qn_frame_raw_size(cfg.max_payload, cfg.crc_kind);
    switch (cfg.framing) {
        case QN_FRAMING_RAW: return raw;
        case QN_FRAMING_LEN_PREFIX: return raw + 2;
        default: return qn_cobs_encoded_max_size(raw) + 1;
    }
}

}  // namespace quillnet::detail

using namespace quillnet::detail;

namespace {

bool buffer_ok(const qn_buffer_t& b, size_t need) { return b.data != nullptr && b.size >= need; }

}  // namespace

extern "C" {

// Every bad field gives QN_ERR_ARG; a max_unit of zero means no limit, otherwise it must hold a
// whole encoded frame.
int qn_config_requirements(const qn_config_t* cfg, qn_requirements_t* out) {
    if (cfg == nullptr || out == nullptr) return QN_ERR_ARG;
    if (cfg->max_payload == 0 || cfg->max_payload > QN_MAX_PAYLOAD) return QN_ERR_ARG;
    if (cfg->framing > QN_FRAMING_LEN_PREFIX) return QN_ERR_ARG;
    if (cfg->crc_kind > QN_CRC_32C) return QN_ERR_ARG;
    if (cfg->session_id == 0) return QN_ERR_ARG;
    if (cfg->ack_timeout_ms < 0) return QN_ERR_ARG;
    const size_t encoded = encoded_frame_size(*cfg);
    if (cfg->max_unit != 0 && cfg->max_unit < encoded) return QN_ERR_ARG;
    const size_t raw = qn_frame_raw_size(cfg->max_payload, cfg->crc_kind);
    qn_requirements_t r{};
    r.payload_size = cfg->max_payload;
    r.tx_frame_size = encoded;
    r.ack_frame_size = qn_frame_encode_overhead(cfg->framing, cfg->crc_kind);
    // Only COBS needs a receive ring, and its receive frame is one byte smaller than its encoded
    // size.
    if (cfg->framing == QN_FRAMING_COBS) {
        r.rx_ring_size = qn_rx_ring_storage_size(encoded);
        r.rx_frame_size = encoded - 1;
    } else {
        r.rx_ring_size = 0;
        r.rx_frame_size = cfg->framing == QN_FRAMING_RAW ? raw : raw + 2;
    }
    *out = r;
    return QN_OK;
}

// All checks run before ctx is written, so those failures leave it untouched; initialised is set
// last, so a failing ring init leaves a zeroed, uninitialised context.
int qn_init(qn_ctx* ctx, const qn_config_t* cfg, const qn_storage_t* st) {
    if (ctx == nullptr || st == nullptr) return QN_ERR_ARG;
    qn_requirements_t req{};
    if (qn_config_requirements(cfg, &req) != QN_OK) return QN_ERR_ARG;
    if (!buffer_ok(st->tx_payload, req.payload_size) || !buffer_ok(st->tx_frame, req.tx_frame_size) ||
        !buffer_ok(st->ack_frame, req.ack_frame_size) || !buffer_ok(st->rx_frame, req.rx_frame_size))
        return QN_ERR_TOO_SMALL;
    if (cfg->framing == QN_FRAMING_COBS && !buffer_ok(st->rx_ring, req.rx_ring_size))
        return QN_ERR_TOO_SMALL;

    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
    ctx->config = *cfg;
    ctx->storage = *st;
    ctx->own_session = cfg->session_id;
    ctx->sink_token = 1;
    ctx->tx_retries_left = cfg->max_retransmits;
    ctx->tx_retry_budget = cfg->max_retransmits;
    ctx->tx_payload = st->tx_payload.data;
    // Received payloads are read from the rx_frame storage itself, with no buffer of their own.
    ctx->rx_payload = st->rx_frame.data;
    if (cfg->framing == QN_FRAMING_COBS &&
        qn_rx_ring_init(&ctx->rx_ring, st->rx_ring.data, st->rx_ring.size) != QN_OK)
        return QN_ERR_ARG;
    ctx->initialised = 1;
    return QN_OK;
}

int qn_get_config(const qn_ctx* ctx, qn_config_t* out) {
    if (ctx == nullptr || out == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    *out = ctx->config;
    return QN_OK;
}

int qn_set_sink(qn_ctx* ctx, qn_sink_fn sink, void* user) {
    if (ctx == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    // The sink cannot be swapped from inside a sink call.
    if (ctx->in_sink) return QN_ERR_REENTERED;
    ctx->sink = sink;
    // A null sink also drops its user pointer.
    ctx->sink_user = sink != nullptr ? user : nullptr;
    return QN_OK;
}

// Returns 0 for a null ctx; at init this is the configured id, which requirements reject when
// zero.
uint64_t qn_link_session_id(const qn_ctx* ctx) { return ctx == nullptr ? 0 : ctx->own_session; }

uint32_t qn_platform_clock_ms(void* /*user*/) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    // Milliseconds truncated to 32 bits, so the value wraps about every 49.7 days; 0 on clock
    // failure.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

int qn_platform_random_u64(const void* /*user*/, uint64_t* out) {
    if (out == nullptr) return QN_ERR_ARG;
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint64_t v = 0;
        const ssize_t n = getrandom(&v, sizeof v, GRND_NONBLOCK);
        // A pool that is not ready yet (EAGAIN) or an interrupted call gives QN_ERR_NO_ROOM, so
        // the caller may retry; other errors and short reads give QN_ERR_LINK.
        if (n < 0) return (errno == EAGAIN || errno == EINTR) ? QN_ERR_NO_ROOM : QN_ERR_LINK;
        if (n != static_cast<ssize_t>(sizeof v)) return QN_ERR_LINK;
        // Zero is never handed out; four zero draws in a row end in QN_ERR_LINK.
        if (v != 0) {
            *out = v;
            return QN_OK;
        }
    }
    return QN_ERR_LINK;
}

qn_platform_env_t* qn_platform_environment(qn_platform_env_t* out) {
    // A null out comes back null, with nothing filled in.
    if (out == nullptr) return out;
    out->clock = qn_platform_clock_ms;
    out->clock_user = nullptr;
    out->random = qn_platform_random_u64;
    out->random_user = nullptr;
    return out;
}

}  // extern "C"
