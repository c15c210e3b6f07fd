// Configuration validation, storage requirements, initialisation, sink registration and the
// platform environment.
#include <gtest/gtest.h>

#include <vector>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::test::arm_config;

// Keeps arm_config's other settings and overrides only framing, CRC kind and payload size, the
// three inputs that the requirement rows vary.
qn_config_t cfg_of(uint32_t framing, uint32_t crc, uint16_t payload = 256) {
    qn_config_t c = arm_config(7, payload);
    c.framing = framing;
    c.crc_kind = crc;
    return c;
}

// Each row gives the expected sizes in the declaration order of qn_requirements_t, and the checks
// below compare them field by field. Only the framing-0 rows, COBS according to the 2048 row's
// note, expect a non-zero receive ring.
TEST(Config, RequirementsPerFramingAndCrc) {
    struct Case {
        uint32_t framing, crc;
        uint16_t payload;
        qn_requirements_t want;
    } cases[] = {
        {0, 0, 256, {256, 275, 18, 275, 274}},
        {1, 2, 256, {256, 276, 20, 0, 276}},
        {2, 1, 256, {256, 276, 20, 0, 276}},
        {0, 2, 2048, {2048, 2078, 22, 2078, 2077}},  // COBS of 2068: 2068 + 8 + 1, then 00
        {1, 0, 1, {1, 17, 16, 0, 17}},
    };
    for (const auto& c : cases) {
        // Names the failing row in the assertion output, since the rows themselves have no names.
        SCOPED_TRACE(testing::Message() << c.framing << "/" << c.crc << "/" << c.payload);
        const qn_config_t cfg = cfg_of(c.framing, c.crc, c.payload);
        qn_requirements_t r{};
        ASSERT_EQ(qn_config_requirements(&cfg, &r), 0);
        EXPECT_EQ(r.payload_size, c.want.payload_size);
        EXPECT_EQ(r.tx_frame_size, c.want.tx_frame_size);
        EXPECT_EQ(r.ack_frame_size, c.want.ack_frame_size);
        EXPECT_EQ(r.rx_ring_size, c.want.rx_ring_size);
        EXPECT_EQ(r.rx_frame_size, c.want.rx_frame_size);
    }
}

// The cases pin the boundaries: max_payload 2048 passes and 2049 fails, a zero ack timeout passes
// while -1 fails, and max_unit passes at 275 and at 0 but fails at 274.
TEST(Config, RejectsInvalidConfigurations) {
    struct Case {
        const char* name;
        void (*mutate)(qn_config_t&);
        int rc;
    } cases[] = {
        {"payload 2048", [](qn_config_t& c) { c.max_payload = 2048; }, 0},
        {"payload 2049", [](qn_config_t& c) { c.max_payload = 2049; }, -1},
        {"payload 0", [](qn_config_t& c) { c.max_payload = 0; }, -1},
        {"framing 3", [](qn_config_t& c) { c.framing = 3; }, -1},
        {"crc 3", [](qn_config_t& c) { c.crc_kind = 3; }, -1},
        {"session 0", [](qn_config_t& c) { c.session_id = 0; }, -1},
        {"timeout -1", [](qn_config_t& c) { c.ack_timeout_ms = -1; }, -1},
        {"timeout 0", [](qn_config_t& c) { c.ack_timeout_ms = 0; }, 0},
        {"max_unit exact", [](qn_config_t& c) { c.max_unit = 275; }, 0},
        {"max_unit short", [](qn_config_t& c) { c.max_unit = 274; }, -1},
        {"max_unit 0", [](qn_config_t& c) { c.max_unit = 0; }, 0},
        {"retransmits unlimited", [](qn_config_t& c) { c.max_retransmits = 0xFFFF; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qn_config_t cfg = arm_config(5);
        c.mutate(cfg);
        qn_requirements_t r{};
        // A marker value shows whether a failing call wrote into the output.
        r.payload_size = 12345;
        EXPECT_EQ(qn_config_requirements(&cfg, &r), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(r.payload_size, 12345u);  // untouched on failure
        }
    }
    qn_requirements_t r{};
    const qn_config_t cfg = arm_config(5);
    // A null config or a null output pointer gives the same -1 as an invalid configuration.
    EXPECT_EQ(qn_config_requirements(nullptr, &r), -1);
    EXPECT_EQ(qn_config_requirements(&cfg, nullptr), -1);
}

// Storage of the required sizes and its spans, for tests that break one span at a time.
struct Buffers {
    // bytes is declared before st, so it is built first and storage() reads finished buffers;
    // swapping the two declarations would read an unconstructed member.
    explicit Buffers(const qn_config_t& cfg) : bytes(cfg), st(bytes.storage()) {}
    veltor::test::LinkStorage bytes;
    qn_storage_t st;
};

TEST(Init, ChecksEveryBuffer) {
    const qn_config_t cfg = arm_config(9);
    // Member pointers let one loop break each of the five spans in turn, each time on a fresh
    // copy.
    qn_buffer_t qn_storage_t::*fields[] = {&qn_storage_t::tx_payload, &qn_storage_t::tx_frame,
                                           &qn_storage_t::ack_frame, &qn_storage_t::rx_ring,
                                           &qn_storage_t::rx_frame};
    for (auto field : fields) {
        Buffers b(cfg);
        qn_ctx ctx{};
        qn_storage_t st = b.st;
        (st.*field).size -= 1;
        EXPECT_EQ(qn_init(&ctx, &cfg, &st), -11);
        st = b.st;
        (st.*field).data = nullptr;
        EXPECT_EQ(qn_init(&ctx, &cfg, &st), -11);
        // A failed init leaves the context marked uninitialised.
        EXPECT_FALSE(ctx.initialised);
    }
    Buffers b(cfg);
    qn_ctx ctx{};
    // Null arguments and a zero session give -1, not the buffer code -11.
    EXPECT_EQ(qn_init(nullptr, &cfg, &b.st), -1);
    EXPECT_EQ(qn_init(&ctx, &cfg, nullptr), -1);
    EXPECT_EQ(qn_init(&ctx, nullptr, &b.st), -1);
    qn_config_t bad = cfg;
    bad.session_id = 0;
    EXPECT_EQ(qn_init(&ctx, &bad, &b.st), -1);
    // Larger buffers are fine.
    std::vector<uint8_t> big(4096);
    qn_storage_t st = b.st;
    st.rx_ring = {big.data(), big.size()};
    EXPECT_EQ(qn_init(&ctx, &cfg, &st), 0);
    // The context records the ring's actual size, not the required one.
    EXPECT_EQ(ctx.rx_ring.capacity, 4096u);
}

TEST(Init, RingOnlyNeededForCobs) {
    qn_config_t raw = cfg_of(QN_FRAMING_RAW, QN_CRC_NONE);
    Buffers b(raw);
    // With raw framing and no CRC the ring may be absent; the COBS-framed arm_config below then
    // fails with the buffer code.
    b.st.rx_ring = {nullptr, 0};
    qn_ctx ctx{};
    EXPECT_EQ(qn_init(&ctx, &raw, &b.st), 0);
    qn_config_t cobs = arm_config(3);
    Buffers c(cobs);
    c.st.rx_ring = {nullptr, 0};
    EXPECT_EQ(qn_init(&ctx, &cobs, &c.st), -11);
}

TEST(Init, GetConfigAndSessionAndReinit) {
    qn_ctx zero{};
    qn_config_t out{};
    // An all-zero context counts as uninitialised and gives -2; a null one gives -1, and its
    // session id reads as 0.
    EXPECT_EQ(qn_get_config(&zero, &out), -2);
    EXPECT_EQ(qn_get_config(nullptr, &out), -1);
    EXPECT_EQ(qn_link_session_id(nullptr), 0u);

    const qn_config_t cfg = arm_config(0x1122334455667788ull);
    Buffers b(cfg);
    qn_ctx ctx{};
    ASSERT_EQ(qn_init(&ctx, &cfg, &b.st), 0);
    ASSERT_EQ(qn_get_config(&ctx, &out), 0);
    EXPECT_EQ(out.session_id, cfg.session_id);
    EXPECT_EQ(out.max_payload, 256);
    EXPECT_EQ(qn_link_session_id(&ctx), cfg.session_id);

    veltor::test::CaptureSink sink;
    ASSERT_EQ(sink.install(&ctx), 0);
    uint32_t id = 0;
    // This occupies the slot that the re-init below must free.
    ASSERT_EQ(qn_send_reliable(&ctx, 5, "x", 1, 0, &id), 0);
    // Initialising again starts afresh: the sink is gone and the slot is free.
    ASSERT_EQ(qn_init(&ctx, &cfg, &b.st), 0);
    EXPECT_EQ(ctx.sink, nullptr);
    // With no sink installed a send fails with -2, the same code SetSink sees after clearing the
    // sink.
    EXPECT_EQ(qn_send_unreliable(&ctx, 5, "x", 1), -2);
}

// Runs inside qn_send_unreliable with the context as user, so its qn_set_sink call is a nested
// one.
int refusing_sink(void* user, uint32_t, const uint8_t*, size_t) {
    auto* ctx = static_cast<qn_ctx*>(user);
    // Changing the sink from inside the sink is refused.
    EXPECT_EQ(qn_set_sink(ctx, nullptr, nullptr), -41);
    return 0;
}

TEST(Init, SetSink) {
    qn_ctx zero{};
    EXPECT_EQ(qn_set_sink(nullptr, refusing_sink, nullptr), -1);
    EXPECT_EQ(qn_set_sink(&zero, refusing_sink, nullptr), -2);
    const qn_config_t cfg = arm_config(3);
    Buffers b(cfg);
    qn_ctx ctx{};
    ASSERT_EQ(qn_init(&ctx, &cfg, &b.st), 0);
    // Passing &ctx as user lets the sink attempt its nested call.
    ASSERT_EQ(qn_set_sink(&ctx, refusing_sink, &ctx), 0);
    EXPECT_EQ(qn_send_unreliable(&ctx, 1, "a", 1), 0);
    EXPECT_EQ(qn_set_sink(&ctx, nullptr, nullptr), 0);
    EXPECT_EQ(qn_send_unreliable(&ctx, 1, "a", 1), -2);
}

TEST(Platform, EnvironmentClockAndRandom) {
    qn_platform_env_t env{};
    // The environment is filled in place and the same pointer is returned.
    EXPECT_EQ(qn_platform_environment(&env), &env);
    EXPECT_EQ(env.clock, &qn_platform_clock_ms);
    EXPECT_EQ(env.random, &qn_platform_random_u64);
    EXPECT_EQ(env.clock_user, nullptr);
    EXPECT_EQ(env.random_user, nullptr);
    // A null output pointer is refused with -1.
    EXPECT_EQ(qn_platform_random_u64(nullptr, nullptr), -1);
    for (int i = 0; i < 64; ++i) {
        uint64_t v = 0;
        const int rc = env.random(env.random_user, &v);
        ASSERT_TRUE(rc == 0 || rc == -34) << rc;  // -34 only before the pool is ready
        // A successful draw is never zero in these 64 tries.
        if (rc == 0) {
            EXPECT_NE(v, 0u);
        }
    }
    // Monotonic: never goes backwards across two reads (modulo the 49-day wrap).
    const uint32_t t0 = env.clock(nullptr);
    const uint32_t t1 = env.clock(nullptr);
    // Unsigned subtraction keeps the difference right across the wrap: t0 0xFFFFFFFF and t1 2 give
    // 3.
    EXPECT_LT(t1 - t0, 1000u);
}

}  // namespace
