// Arm runtime configuration, storage requirements and checked initialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "protocol/okp_arm_runtime.h"

namespace {

// Fills every byte with 0x5A before calling the defaults function, so any field that the call
// leaves unset keeps a non-zero pattern and fails the checks below. The zero checks on reserved,
// the enable flags and the handler pointers rely on this. It uses EXPECT rather than ASSERT
// because the helper returns a value.
okp_arm_runtime_config defaults() {
    okp_arm_runtime_config c;
    std::memset(&c, 0x5A, sizeof c);  // defaults must set every field
    EXPECT_EQ(okp_arm_runtime_config_defaults(&c), 0);
    return c;
}

// Defaults with both roles switched on. Each enable call returns 0 here only because the default
// capacities are all non-zero. The requirement figure for this config is 2545 bytes at 16-byte
// alignment, which matches 1472 + 64 + 218 = 1754, rounded up to 1760, plus 48 + 96 + 218 + 423
// for the server.
okp_arm_runtime_config both_roles() {
    okp_arm_runtime_config c = defaults();
    EXPECT_EQ(okp_arm_runtime_config_enable_client(&c), 0);
    EXPECT_EQ(okp_arm_runtime_config_enable_server(&c), 0);
    return c;
}

// A client-only config whose capacities are set before enable_client, because enabling checks them
// and fails with -3 on a zero. Its figure, 4032, is 1472 + 8 * 64 slot bytes + 8 * 256 response
// bytes, so the response capacity is reserved once per slot.
okp_arm_runtime_config sdk_config() {
    okp_arm_runtime_config c = defaults();
    c.rpc_client_slot_count = 8;
    c.rpc_client_response_capacity = 256;
    c.rpc_client_operation_id_seed = 0x91696E75u;
    EXPECT_EQ(okp_arm_runtime_config_enable_client(&c), 0);
    return c;
}

// A 64-aligned block with room to spare, and an instance.
struct Fixture {
    // The 64-byte alignment makes each offset's misalignment exact. Offset 8 is 8-aligned but not
    // 16-aligned, and offset 4 is neither. At 8192 bytes the block is larger than every
    // requirement figure tested here.
    alignas(64) uint8_t block[8192];
    // The instance lies outside the block, so storage taken from the block never overlaps it. The
    // overlap case builds its own arena for that reason.
    okp_arm_runtime runtime;
    // The caller must keep offset + size within the 8192-byte block. Tests that pass size - 1 or a
    // whole-block size stay inside it.
    okp_arm_runtime_storage storage(size_t offset, uint64_t size) {
        return okp_arm_runtime_storage{block + offset, size};
    }
};

// Checks the instance byte by byte. A failed initialisation must leave it all zero, even if an
// earlier call had filled it successfully.
bool zeroed(const okp_arm_runtime& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

TEST(RuntimeConfig, DefaultsMatchTheLargestEncodings) {
    const okp_arm_runtime_config c = defaults();
    EXPECT_EQ(c.reserved, 0u);
    EXPECT_EQ(c.arm_status_retained_capacity, 1u);
    EXPECT_EQ(c.motor_feedback_retained_capacity, 1u);
    EXPECT_EQ(c.arm_diagnostics_retained_capacity, 1u);
    EXPECT_EQ(c.rpc_client_enabled, 0);
    EXPECT_EQ(c.rpc_client_slot_count, 1);
    EXPECT_EQ(c.rpc_client_response_capacity, 218);
    EXPECT_EQ(c.rpc_client_operation_id_seed, 1u);
    EXPECT_EQ(c.rpc_server_enabled, 0);
    EXPECT_EQ(c.rpc_server_pending_slot_count, 1);
    EXPECT_EQ(c.rpc_server_cache_slot_count, 1);
    EXPECT_EQ(c.rpc_server_response_capacity, 218);
    EXPECT_EQ(c.rpc_server_pending_timeout_ms, 0);
    EXPECT_EQ(c.rpc_server_cache_ttl_ms, 0);
    EXPECT_EQ(c.rpc_server_cache_policy, 0u);
    // Pairs each canonical request capacity with its expected default. These nineteen values add
    // up to 423, the canonical area that the server role adds to the layout.
    const struct {
        uint64_t actual;
        uint64_t expected;
    } capacities[] = {
        {c.acquire_control_lease_canonical_request_capacity, 20},
        {c.clear_error_canonical_request_capacity, 9},
        {c.clear_faults_canonical_request_capacity, 6},
        {c.emergency_stop_canonical_request_capacity, 6},
        {c.get_device_info_canonical_request_capacity, 6},
        {c.get_device_settings_canonical_request_capacity, 6},
        {c.get_motor_feedback_canonical_request_capacity, 6},
        {c.home_canonical_request_capacity, 6},
        {c.motor_register_read_canonical_request_capacity, 12},
        {c.motor_register_write_canonical_request_capacity, 17},
        {c.motor_set_zero_canonical_request_capacity, 9},
        {c.motor_store_parameters_canonical_request_capacity, 9},
        {c.release_control_lease_canonical_request_capacity, 15},
        {c.set_arm_control_mode_canonical_request_capacity, 12},
        {c.set_arm_mode_canonical_request_capacity, 12},
        {c.set_device_info_canonical_request_capacity, 39},
        {c.set_device_settings_canonical_request_capacity, 212},
        {c.set_gripper_control_mode_canonical_request_capacity, 12},
        {c.set_zero_canonical_request_capacity, 9},
    };
    // Each pair is checked on its own, so one wrong default does not hide the rest.
    for (const auto& cap : capacities) EXPECT_EQ(cap.actual, cap.expected);
    EXPECT_EQ(c.home_handler, nullptr);
    EXPECT_EQ(c.home_handler_user, nullptr);
    // A null config is refused with -1, the same code that requirements and init use for null
    // arguments.
    EXPECT_EQ(okp_arm_runtime_config_defaults(nullptr), -1);
}

TEST(RuntimeConfig, EnablingARoleNeedsItsCapacities) {
    okp_arm_runtime_config c = defaults();
    EXPECT_EQ(okp_arm_runtime_config_enable_client(nullptr), -1);
    EXPECT_EQ(okp_arm_runtime_config_enable_server(nullptr), -1);
    // A zero response capacity makes enable_client fail with -3 and leaves the enable flag at 0,
    // so a failed enable changes nothing.
    c.rpc_client_response_capacity = 0;
    EXPECT_EQ(okp_arm_runtime_config_enable_client(&c), -3);
    EXPECT_EQ(c.rpc_client_enabled, 0);
    c = defaults();
    c.rpc_server_cache_slot_count = 0;
    EXPECT_EQ(okp_arm_runtime_config_enable_server(&c), -3);
    c = defaults();
    // A single zero canonical capacity is enough to stop the server role, because enabling checks
    // all nineteen.
    c.motor_set_zero_canonical_request_capacity = 0;
    EXPECT_EQ(okp_arm_runtime_config_enable_server(&c), -3);
    EXPECT_EQ(c.rpc_server_enabled, 0);
    c = defaults();
    c.rpc_server_pending_timeout_ms = -5;  // timeouts and policy are the init's to judge
    c.rpc_server_cache_policy = 9;
    // Enabling only checks capacities. Out-of-range timeouts and policies are caught later by
    // init_checked, as issues 6 and 7.
    EXPECT_EQ(okp_arm_runtime_config_enable_server(&c), 0);
    EXPECT_EQ(c.rpc_server_enabled, 1);
}

TEST(RuntimeConfig, DefaultStorageDescriptor) {
    uint8_t byte = 0;
    // The descriptor keeps the given pointer and pairs it with the fixed default size. A null
    // pointer gives size 0, so the descriptor cannot claim bytes it does not have.
    const okp_arm_runtime_storage s = okp_arm_runtime_default_storage_descriptor(&byte);
    EXPECT_EQ(s.data, &byte);
    EXPECT_EQ(s.size, 2757u);
    const okp_arm_runtime_storage none = okp_arm_runtime_default_storage_descriptor(nullptr);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.size, 0u);
}

// For each config, checks the size and alignment that requirements reports. Storage of exactly
// that size must then initialise, and one byte less must fail.
TEST(RuntimeLayout, RequirementFigures) {
    struct Case {
        const char* name;
        std::function<okp_arm_runtime_config()> make;
        uint64_t size;
        uint64_t alignment;
    };
    // Role cases count from 1472 while the no-role case needs 1464 at 8-byte alignment. The server
    // case adds 3 pending entries of 48, 2 cache entries of 96, 2 responses of 100 and the 423
    // canonical bytes, 2431 in all.
    const Case cases[] = {
        {"defaults, no role", defaults, 1464, 8},
        {"defaults, both roles", both_roles, 2545, 16},
        {"the SDK's client", sdk_config, 4032, 16},
        {"defaults, client only",
         [] {
             okp_arm_runtime_config c = defaults();
             okp_arm_runtime_config_enable_client(&c);
             return c;
         },
         1472 + 64 + 218, 16},
        {"server only, 3 pending, 2 cache entries of 100 bytes",
         [] {
             okp_arm_runtime_config c = defaults();
             c.rpc_server_pending_slot_count = 3;
             c.rpc_server_cache_slot_count = 2;
             c.rpc_server_response_capacity = 100;
             okp_arm_runtime_config_enable_server(&c);
             return c;
         },
         1472 + 3 * 48 + 2 * 96 + 2 * 100 + 423, 16},
        {"retained capacities of 0 are accepted",
         [] {
             okp_arm_runtime_config c = defaults();
             c.arm_status_retained_capacity = 0;
             c.motor_feedback_retained_capacity = 0;
             c.arm_diagnostics_retained_capacity = 0;
             return c;
         },
         1464, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const okp_arm_runtime_config c = k.make();
        okp_arm_runtime_storage_requirements req{};
        // ASSERT stops this case before the init checks, which would be meaningless without a
        // valid figure.
        ASSERT_EQ(okp_arm_runtime_requirements(&c, &req), 0);
        EXPECT_EQ(req.size, k.size);
        EXPECT_EQ(req.alignment, k.alignment);

        // Exactly the required size initialises; one byte less does not.
        auto f = std::make_unique<Fixture>();
        // Offset 0 keeps the data 64-aligned, so the size is the only thing that can fail.
        okp_arm_runtime_storage s = f->storage(0, req.size);
        okp_arm_runtime_init_diagnostic d{};
        // A successful checked init clears the diagnostic: issue 0 and a null key.
        EXPECT_EQ(okp_arm_runtime_init_checked(&f->runtime, &c, &s, &d), 0);
        EXPECT_EQ(d.issue, 0u);
        EXPECT_EQ(d.key, nullptr);
        // The same instance, which is already initialised, is initialised again with one byte too
        // few.
        s.size = req.size - 1;
        // A short store returns -11 rather than -1. The diagnostic carries issue 10, the key
        // "storage.size", and the required and given sizes.
        EXPECT_EQ(okp_arm_runtime_init_checked(&f->runtime, &c, &s, &d), -11);
        EXPECT_EQ(d.issue, 10u);
        EXPECT_STREQ(d.key, "storage.size");
        EXPECT_EQ(d.expected, req.size);
        EXPECT_EQ(d.actual, req.size - 1);
        // The unchecked init returns the same code without a diagnostic.
        EXPECT_EQ(okp_arm_runtime_init(&f->runtime, &c, &s), -11);
        // The failure zeroed the instance that the earlier call had filled.
        EXPECT_TRUE(zeroed(f->runtime));
    }
}

// Requirements reports each invalid config with the single code -1, while init_checked tells the
// same faults apart by issue.
TEST(RuntimeLayout, RequirementsRefuseInvalidConfigurations) {
    okp_arm_runtime_storage_requirements req{};
    okp_arm_runtime_config c = defaults();
    EXPECT_EQ(okp_arm_runtime_requirements(nullptr, &req), -1);
    EXPECT_EQ(okp_arm_runtime_requirements(&c, nullptr), -1);
    // Each fault mutates a fresh default config: a bad enable byte, zero client slots, a negative
    // TTL, an unknown policy, a zero canonical capacity, and a capacity large enough to overflow
    // the size sum.
    const std::function<void(okp_arm_runtime_config&)> faults[] = {
        [](okp_arm_runtime_config& x) { x.rpc_client_enabled = 2; },
        [](okp_arm_runtime_config& x) { x.rpc_client_enabled = 1, x.rpc_client_slot_count = 0; },
        [](okp_arm_runtime_config& x) { x.rpc_server_enabled = 1, x.rpc_server_cache_ttl_ms = -1; },
        [](okp_arm_runtime_config& x) { x.rpc_server_enabled = 1, x.rpc_server_cache_policy = 2; },
        [](okp_arm_runtime_config& x) { x.rpc_server_enabled = 1, x.home_canonical_request_capacity = 0; },
        [](okp_arm_runtime_config& x) {
            x.rpc_server_enabled = 1;
            x.home_canonical_request_capacity = UINT64_MAX - 100;  // the sum overflows
        },
    };
    for (const auto& fault : faults) {
        // The config is reset each round, so each fault is tested on its own.
        c = defaults();
        fault(c);
        EXPECT_EQ(okp_arm_runtime_requirements(&c, &req), -1);
    }
}

// Builds a both-role layout with 3 client slots, 2 pending entries and 4 cache entries. Each
// region must lie inside the storage, and the canonical buffers must be packed at the end.
TEST(RuntimeLayout, RegionsLieInsideTheStorageAndDoNotOverlap) {
    okp_arm_runtime_config c = both_roles();
    c.rpc_client_slot_count = 3;
    c.rpc_server_pending_slot_count = 2;
    c.rpc_server_cache_slot_count = 4;
    okp_arm_runtime_storage_requirements req{};
    ASSERT_EQ(okp_arm_runtime_requirements(&c, &req), 0);
    auto f = std::make_unique<Fixture>();
    // Offset 16 keeps the data 16-aligned, which this config requires, without starting at the
    // block's first byte.
    const okp_arm_runtime_storage s = f->storage(16, req.size);
    ASSERT_EQ(okp_arm_runtime_init(&f->runtime, &c, &s), 0);
    const okp_arm_runtime& r = f->runtime;
    const uint8_t* lo = s.data;
    const uint8_t* hi = s.data + s.size;
    // True when n bytes from p fit between lo and hi.
    auto inside = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return b >= lo && b + n <= hi;
    };
    // The arm status slot points at the latest-value member inside the instance, not into the
    // storage.
    EXPECT_EQ(r.arm_status_slot, &r.arm_status_latest);
    // Three 272-byte buffers must fit inside the storage for the arm status value.
    EXPECT_TRUE(inside(r.arm_status_latest.storage, 3 * 272));
    // The arm status buffers open the storage block.
    EXPECT_EQ(r.arm_status_latest.storage, lo);
    EXPECT_TRUE(inside(r.arm_diagnostics_latest.storage, 3 * 76));
    ASSERT_NE(r.rpc_client, nullptr);
    ASSERT_NE(r.rpc_server, nullptr);
    EXPECT_TRUE(inside(r.rpc_client->slots, 3 * 64));
    // Client slots start on a 16-byte boundary, which is the reason the role raises the alignment
    // to 16.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.rpc_client->slots) % 16, 0u);
    EXPECT_TRUE(inside(r.rpc_client->response_data, 3 * 218));
    EXPECT_TRUE(inside(r.rpc_server->pending, 2 * 48));
    // The cache follows the 2 * 48 pending bytes with no gap.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(r.rpc_server->cache),
              reinterpret_cast<const uint8_t*>(r.rpc_server->pending) + 2 * 48);
    EXPECT_TRUE(inside(r.rpc_server->response_data, 4 * 218));
    // The canonical buffers are packed in RPC order and end the block.
    const okp_arm_runtime_rpc_record& first = r.rpcs[0];
    const okp_arm_runtime_rpc_record& last = r.rpcs[OKP_ARM_RPC_COUNT - 1];
    // The first canonical buffer starts right after the 4 * 218 bytes of server response data.
    EXPECT_EQ(first.canonical_request, r.rpc_server->response_data + 4 * 218);
    // Each buffer starts where the previous one ends, in RPC index order.
    for (int i = 1; i < OKP_ARM_RPC_COUNT; ++i) {
        EXPECT_EQ(r.rpcs[i].canonical_request,
                  r.rpcs[i - 1].canonical_request + r.rpcs[i - 1].canonical_request_capacity);
    }
    // The last buffer ends exactly at the end of the storage, so the requirement figure has no
    // slack at the tail.
    EXPECT_EQ(last.canonical_request + last.canonical_request_capacity, hi);
    // One receive view per RPC, shared by request and response; one scratch view.
    for (int i = 0; i < OKP_ARM_RPC_COUNT; ++i) {
        EXPECT_NE(r.rpcs[i].request_view, nullptr);
        // Request and response for one RPC share a single view, so one RPC's request and response
        // are never held at the same time.
        EXPECT_EQ(r.rpcs[i].request_view, r.rpcs[i].response_view);
    }
    EXPECT_EQ(r.scratch_view, &r.scratch);
    // The single scratch view must be at least as large as the largest view it holds.
    EXPECT_GE(sizeof(okp_arm_runtime_scratch_view), sizeof(set_device_settings_response_view));
}

TEST(RuntimeLayout, RolesLeftDisabledLeaveTheirPointersNull) {
    auto f = std::make_unique<Fixture>();
    okp_arm_runtime_config c = defaults();
    // The whole block is far more than a no-role layout needs. Spare bytes are allowed.
    okp_arm_runtime_storage s = f->storage(0, sizeof f->block);
    ASSERT_EQ(okp_arm_runtime_init(&f->runtime, &c, &s), 0);
    EXPECT_EQ(f->runtime.rpc_client, nullptr);
    EXPECT_EQ(f->runtime.rpc_server, nullptr);
    EXPECT_EQ(f->runtime.scratch_view, nullptr);
    // With no server, RPC records get neither a request view nor a canonical buffer.
    EXPECT_EQ(f->runtime.rpcs[3].request_view, nullptr);
    EXPECT_EQ(f->runtime.rpcs[3].canonical_request, nullptr);

    // The same instance and storage are reused for a client-only config.
    c = sdk_config();
    ASSERT_EQ(okp_arm_runtime_init(&f->runtime, &c, &s), 0);
    EXPECT_NE(f->runtime.rpc_client, nullptr);
    EXPECT_EQ(f->runtime.rpc_server, nullptr);
    EXPECT_EQ(f->runtime.rpcs[3].request_view, nullptr);
    // The client role alone gives each record a response view but still no request view.
    EXPECT_NE(f->runtime.rpcs[3].response_view, nullptr);
    // The first operation id comes straight from the configured seed.
    EXPECT_EQ(f->runtime.rpc_client->next_operation_id, 0x91696E75u);
}

TEST(RuntimeLayout, HandlersAreTakenFromTheConfiguration) {
    auto f = std::make_unique<Fixture>();
    okp_arm_runtime_config c = both_roles();
    int marker = 0;
    // The unary plus turns the captureless lambda into a plain function pointer, so it can be
    // stored in the config and compared.
    auto handler = +[](void*, const void*, const qn_rpc_server_reservation_t*, int) { return 0; };
    c.home_handler = handler;
    c.home_handler_user = &marker;
    okp_arm_runtime_storage s = f->storage(0, sizeof f->block);
    ASSERT_EQ(okp_arm_runtime_init(&f->runtime, &c, &s), 0);
    const okp_arm_runtime_rpc_record& home = f->runtime.rpcs[OKP_ARM_RPC_home];
    EXPECT_EQ(home.handler, handler);
    EXPECT_EQ(home.handler_user, &marker);
    // The record also takes its canonical capacity from the config, 6 for home by default.
    EXPECT_EQ(home.canonical_request_capacity, 6u);
    // RPCs without a configured handler keep a null handler.
    EXPECT_EQ(f->runtime.rpcs[OKP_ARM_RPC_clear_faults].handler, nullptr);
    c.home_handler = nullptr;  // the runtime kept a copy
    EXPECT_EQ(f->runtime.rpcs[OKP_ARM_RPC_home].handler, handler);
}

TEST(RuntimeLayout, CheckedInitialisationNamesTheFirstIssue) {
    auto f = std::make_unique<Fixture>();
    struct Case {
        const char* name;
        std::function<void(okp_arm_runtime_config&)> config;
        size_t offset;             // of the storage data in the 64-aligned block
        uint64_t size;             // 0: the whole block
        int code;
        uint32_t issue;
        const char* key;
        uint64_t expected;
        uint64_t actual;
    };
    // The both-role requirement, used for the short-store and misalignment cases.
    const uint64_t both = 2545;
    // In the first case both enable bytes are wrong, but only the client flag is named, so the
    // client is checked first. In the "first of two canonical 0" case, clear_error is reported
    // although set_zero is also zero, so capacities are checked in RPC order. A negative timeout
    // is reported with its value read as unsigned (-1 as 4294967295) against the limit 2147483647.
    // For misalignment, actual is the remainder of the data address by the required alignment:
    // offset 8 against 16 gives 8.
    const Case cases[] = {
        {"client enable byte 2", [](auto& c) { c.rpc_client_enabled = 2, c.rpc_server_enabled = 7; },
         0, 0, -1, 2, "rpc_client_enabled", 1, 2},
        {"server enable byte 3", [](auto& c) { c.rpc_server_enabled = 3; }, 0, 0, -1, 2,
         "rpc_server_enabled", 1, 3},
        {"client slots 0", [](auto& c) { c.rpc_client_enabled = 1, c.rpc_client_slot_count = 0; }, 0,
         0, -1, 4, "rpc_client_slot_count", 1, 0},
        {"client capacity 0",
         [](auto& c) { c.rpc_client_enabled = 1, c.rpc_client_response_capacity = 0; }, 0, 0, -1, 4,
         "rpc_client_response_capacity", 1, 0},
        {"server pending 0",
         [](auto& c) { c.rpc_server_enabled = 1, c.rpc_server_pending_slot_count = 0; }, 0, 0, -1, 5,
         "rpc_server_pending_slot_count", 1, 0},
        {"server cache 0", [](auto& c) { c.rpc_server_enabled = 1, c.rpc_server_cache_slot_count = 0; },
         0, 0, -1, 5, "rpc_server_cache_slot_count", 1, 0},
        {"server capacity 0",
         [](auto& c) { c.rpc_server_enabled = 1, c.rpc_server_response_capacity = 0; }, 0, 0, -1, 5,
         "rpc_server_response_capacity", 1, 0},
        {"pending timeout -1",
         [](auto& c) { c.rpc_server_enabled = 1, c.rpc_server_pending_timeout_ms = -1; }, 0, 0, -1, 6,
         "rpc_server_pending_timeout_ms", 2147483647, 4294967295u},
        {"ttl -2", [](auto& c) { c.rpc_server_enabled = 1, c.rpc_server_cache_ttl_ms = -2; }, 0, 0, -1,
         6, "rpc_server_cache_ttl_ms", 2147483647, 4294967294u},
        {"policy 2", [](auto& c) { c.rpc_server_enabled = 1, c.rpc_server_cache_policy = 2; }, 0, 0, -1,
         7, "rpc_server_cache_policy", 0, 2},
        {"policy all ones", [](auto& c) { c.rpc_server_enabled = 1, c.rpc_server_cache_policy = ~0u; },
         0, 0, -1, 7, "rpc_server_cache_policy", 0, UINT64_MAX},
        {"set_zero canonical 0",
         [](auto& c) { c.rpc_server_enabled = 1, c.set_zero_canonical_request_capacity = 0; }, 0, 0, -1,
         8, "set_zero_canonical_request_capacity", 1, 0},
        {"first of two canonical 0",
         [](auto& c) {
             c.rpc_server_enabled = 1;
             c.set_zero_canonical_request_capacity = 0;
             c.clear_error_canonical_request_capacity = 0;
         },
         0, 0, -1, 8, "clear_error_canonical_request_capacity", 1, 0},
        {"canonical 0 without the server passes",
         [](auto& c) { c.set_zero_canonical_request_capacity = 0; }, 0, 0, 0, 0, nullptr, 0, 0},
        {"layout overflow",
         [](auto& c) {
             c.rpc_server_enabled = 1;
             c.set_device_settings_canonical_request_capacity = UINT64_MAX - 8;
         },
         0, 0, -1, 9, "config", 0, 0},
        {"one byte short", [](auto& c) { c.rpc_client_enabled = c.rpc_server_enabled = 1; }, 0,
         both - 1, -11, 10, "storage.size", both, both - 1},
        {"misaligned by 8", [](auto& c) { c.rpc_client_enabled = c.rpc_server_enabled = 1; }, 8, both,
         -1, 12, "storage.data", 16, 8},
        {"no role, 8-aligned is enough", [](auto&) {}, 8, 1464, 0, 0, nullptr, 0, 0},
        {"no role, misaligned by 4", [](auto&) {}, 4, 1464, -1, 12, "storage.data", 8, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        okp_arm_runtime_config c = defaults();
        k.config(c);
        okp_arm_runtime_storage s =
            f->storage(k.offset, k.size != 0 ? k.size : sizeof f->block - k.offset);
        // The diagnostic starts with junk so that every field must be written, including the zero
        // and null values of a success.
        okp_arm_runtime_init_diagnostic d{99, "x", 99, 99};
        EXPECT_EQ(okp_arm_runtime_init_checked(&f->runtime, &c, &s, &d), k.code);
        EXPECT_EQ(d.issue, k.issue);
        if (k.key == nullptr) {
            EXPECT_EQ(d.key, nullptr);
        } else {
            ASSERT_NE(d.key, nullptr);
            EXPECT_STREQ(d.key, k.key);
        }
        EXPECT_EQ(d.expected, k.expected);
        EXPECT_EQ(d.actual, k.actual);
        // The unchecked initialisation agrees on the code.
        EXPECT_EQ(okp_arm_runtime_init(&f->runtime, &c, &s), k.code);
        if (k.code != 0) {
            // Only failures promise a zeroed instance. A successful init fills it.
            EXPECT_TRUE(zeroed(f->runtime));
        }
    }
}

TEST(RuntimeLayout, NullArgumentsAndOverlap) {
    auto f = std::make_unique<Fixture>();
    okp_arm_runtime_config c = defaults();
    okp_arm_runtime_storage s = f->storage(0, sizeof f->block);
    okp_arm_runtime_init_diagnostic d{};
    // Without a diagnostic to write into, checked init refuses with -1 even though the other
    // arguments are valid.
    EXPECT_EQ(okp_arm_runtime_init_checked(&f->runtime, &c, &s, nullptr), -1);
    const struct {
        okp_arm_runtime* r;
        const okp_arm_runtime_config* c;
        const okp_arm_runtime_storage* s;
        const char* key;
    } nulls[] = {{nullptr, nullptr, nullptr, "instance"},
                 {&f->runtime, nullptr, &s, "config"},
                 {&f->runtime, &c, nullptr, "storage"}};
    for (const auto& n : nulls) {
        EXPECT_EQ(okp_arm_runtime_init_checked(n.r, n.c, n.s, &d), -1);
        EXPECT_EQ(d.issue, 1u);
        EXPECT_STREQ(d.key, n.key);
        EXPECT_EQ(d.expected, 1u);
        EXPECT_EQ(d.actual, 0u);
        EXPECT_EQ(okp_arm_runtime_init(n.r, n.c, n.s), -1);
    }

    okp_arm_runtime_storage null_data{nullptr, 4096};
    EXPECT_EQ(okp_arm_runtime_init_checked(&f->runtime, &c, &null_data, &d), -1);
    EXPECT_EQ(d.issue, 11u);
    EXPECT_STREQ(d.key, "storage.data");
    // For null data, expected holds the required size, 1464, rather than 1.
    EXPECT_EQ(d.expected, 1464u);
    EXPECT_EQ(d.actual, 0u);

    // Storage that begins inside the instance, and an instance inside the storage.
    alignas(64) static uint8_t arena[sizeof(okp_arm_runtime) + 8192];
    auto* inst = reinterpret_cast<okp_arm_runtime*>(arena);
    // The storage starts 64 bytes into the instance. This is issue 13, and the diagnostic carries
    // the required size and the given size.
    okp_arm_runtime_storage inside{arena + 64, 4096};
    EXPECT_EQ(okp_arm_runtime_init_checked(inst, &c, &inside, &d), -1);
    EXPECT_EQ(d.issue, 13u);
    EXPECT_EQ(d.expected, 1464u);
    EXPECT_EQ(d.actual, 4096u);
    // An instance 4096 bytes into storage that spans the whole arena, which is the opposite kind
    // of overlap.
    auto* inner = reinterpret_cast<okp_arm_runtime*>(arena + 4096);
    okp_arm_runtime_storage around{arena, sizeof arena};
    EXPECT_EQ(okp_arm_runtime_init_checked(inner, &c, &around, &d), -1);
    EXPECT_EQ(d.issue, 13u);
    EXPECT_EQ(okp_arm_runtime_init(inner, &c, &around), -1);
}

TEST(RuntimeLayout, IssueTexts) {
    // The text at index i is the one for issue code i, from 0 ("ok") to 14.
    const char* texts[] = {"ok",
                           "null argument",
                           "role enable must be zero or one",
                           "retained capacity is zero",
                           "RPC client capacity is zero",
                           "RPC server capacity is zero",
                           "RPC timeout exceeds wrap-safe range",
                           "unknown RPC cache policy",
                           "canonical request capacity is zero",
                           "runtime layout size overflow",
                           "runtime storage is too small",
                           "runtime storage data is null",
                           "runtime storage is misaligned",
                           "runtime storage overlaps the instance",
                           "runtime component initialization failed"};
    for (uint32_t i = 0; i < 15; ++i) EXPECT_STREQ(okp_arm_runtime_init_issue_str(i), texts[i]);
    // Any code past 14, up to the largest 32-bit value, gets the single unknown text.
    EXPECT_STREQ(okp_arm_runtime_init_issue_str(15), "unknown runtime initialization issue");
    EXPECT_STREQ(okp_arm_runtime_init_issue_str(0xFFFFFFFFu), "unknown runtime initialization issue");
}
