// Arm runtime configuration, storage planning and initialisation.
#include <cstring>

#include "protocol/runtime_internal.h"

using namespace okp_arm::runtime_detail;

namespace {

// Each role's response capacity defaults to the largest encoded response, so any response fits one
// response slot.
constexpr uint16_t kDefaultResponseCapacity = OKP_ARM_MAX_ENCODED_get_device_settings_response;
static_assert(kDefaultResponseCapacity == 218, "the largest response encodes in 218 bytes");

// Where the per-RPC keys of the configuration lie.
struct RpcConfigField {
    // Byte offset of this RPC's canonical request capacity inside okp_arm_runtime_config.
    size_t capacity;
    size_t handler;
    size_t handler_user;
    // Key text that the diagnostics name when this capacity is zero.
    const char* capacity_key;
};

// One row per RPC in catalogue order, the same order as kRpcs, so one RPC number indexes both
// tables.
constexpr RpcConfigField kRpcConfig[OKP_ARM_RPC_COUNT] = {
#define OKP_ARM_RPC(name)                                                   \
    {offsetof(okp_arm_runtime_config, name##_canonical_request_capacity),   \
     offsetof(okp_arm_runtime_config, name##_handler),                      \
     offsetof(okp_arm_runtime_config, name##_handler_user),                 \
     #name "_canonical_request_capacity"},
#include "protocol/okp_arm_catalogue.def"
};

// The field is read by copying 8 bytes at its offset, so one function serves every RPC's capacity
// field.
uint64_t canonical_capacity(const okp_arm_runtime_config& c, int rpc) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&c) + kRpcConfig[rpc].capacity, sizeof v);
    return v;
}

void set_canonical_capacity(okp_arm_runtime_config& c, int rpc, uint64_t v) {
    std::memcpy(reinterpret_cast<uint8_t*>(&c) + kRpcConfig[rpc].capacity, &v, sizeof v);
}

// The handler and its user pointer are fetched the same way and are placed into the per-RPC
// records at init.
okp_arm_rpc_server_handler handler_of(const okp_arm_runtime_config& c, int rpc) {
    okp_arm_rpc_server_handler h;
    std::memcpy(&h, reinterpret_cast<const uint8_t*>(&c) + kRpcConfig[rpc].handler, sizeof h);
    return h;
}

void* handler_user_of(const okp_arm_runtime_config& c, int rpc) {
    void* u;
    std::memcpy(&u, reinterpret_cast<const uint8_t*>(&c) + kRpcConfig[rpc].handler_user, sizeof u);
    return u;
}

// Bump allocation over a block of `capacity` bytes; base may be null when only sizes matter.
struct Bump {
    uint8_t* base;
    uint64_t capacity;
    uint64_t offset;
};

// Rounds the offset up to the alignment and then reserves size times count bytes. Example: offset
// 5, alignment 4, size 64, count 3 gives start 8 and end 200. A non-power-of-two alignment or any
// overflow returns QN_ERR_ARG, and an end past capacity returns QN_ERR_TOO_SMALL. In every failure
// case the offset is left unchanged. A count of 0 still moves the offset to the aligned start.
// With a null base, out receives null, which is how the sizing pass works.
int bump_alloc(Bump& b, uint64_t size, uint64_t count, uint64_t alignment, uint8_t** out) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return QN_ERR_ARG;
    const uint64_t mask = alignment - 1;
    if (b.offset > UINT64_MAX - mask) return QN_ERR_ARG;
    const uint64_t start = (b.offset + mask) & ~mask;
    if (count != 0 && size > UINT64_MAX / count) return QN_ERR_ARG;
    const uint64_t bytes = size * count;
    if (start > UINT64_MAX - bytes) return QN_ERR_ARG;
    const uint64_t end = start + bytes;
    if (end > b.capacity) return QN_ERR_TOO_SMALL;
    if (out != nullptr) *out = b.base != nullptr ? b.base + start : nullptr;
    b.offset = end;
    return QN_OK;
}

// Where each region lies in caller storage, plus the total size and alignment the whole block
// needs. Pointers stay null for roles that are disabled.
struct Plan {
    uint8_t* latest[3];
    uint64_t latest_size[3];
    uint8_t* client_slots;
    uint8_t* client_responses;
    uint64_t client_responses_size;
    uint8_t* pending;
    uint8_t* cache;
    uint8_t* server_responses;
    uint64_t server_responses_size;
    uint8_t* canonical[OKP_ARM_RPC_COUNT];
    uint64_t size;
    uint64_t alignment;
};

struct TelemetryLayout {
    size_t size;
    size_t alignment;
};

// View sizes and alignments in the order status, feedback, diagnostics. init uses the same order
// for the three latest slots.
constexpr TelemetryLayout kTelemetry[3] = {
    {sizeof(arm_status_view), alignof(arm_status_view)},
    {sizeof(motor_feedback_view), alignof(motor_feedback_view)},
    {sizeof(arm_diagnostics_view), alignof(arm_diagnostics_view)},
};
// The first slot opens the block; the others start at the next multiple of 4.
constexpr uint64_t kTelemetryPlacement[3] = {1, 4, 4};

// The first thing wrong with the configuration's roles, capacities, timeouts and policy, in the
// order the checked initialisation reports them; `issue` stays OK when there is none.
okp_arm_runtime_init_diagnostic config_issue(const okp_arm_runtime_config& c) {
    using D = okp_arm_runtime_init_diagnostic;
    // Role enables are flags and must be 0 or 1.
    if (c.rpc_client_enabled > 1) {
        return D{OKP_ARM_INIT_BAD_ROLE_ENABLE, "rpc_client_enabled", 1, c.rpc_client_enabled};
    }
    if (c.rpc_server_enabled > 1) {
        return D{OKP_ARM_INIT_BAD_ROLE_ENABLE, "rpc_server_enabled", 1, c.rpc_server_enabled};
    }
    // Capacities are checked only for the roles that are enabled.
    if (c.rpc_client_enabled) {
        if (c.rpc_client_slot_count == 0) {
            return D{OKP_ARM_INIT_CLIENT_CAPACITY_ZERO, "rpc_client_slot_count", 1, 0};
        }
        if (c.rpc_client_response_capacity == 0) {
            return D{OKP_ARM_INIT_CLIENT_CAPACITY_ZERO, "rpc_client_response_capacity", 1, 0};
        }
    }
    if (c.rpc_server_enabled) {
        // Reports the first zero among the pending count, cache count and response capacity, in
        // that order.
        const char* zero = c.rpc_server_pending_slot_count == 0 ? "rpc_server_pending_slot_count"
                           : c.rpc_server_cache_slot_count == 0 ? "rpc_server_cache_slot_count"
                           : c.rpc_server_response_capacity == 0 ? "rpc_server_response_capacity"
                                                                 : nullptr;
        if (zero != nullptr) return D{OKP_ARM_INIT_SERVER_CAPACITY_ZERO, zero, 1, 0};
        if (c.rpc_server_pending_timeout_ms < 0) {
            // A negative timeout is reported cast to uint32, so -1 shows as 4294967295 against the
            // expected INT32_MAX.
            return D{OKP_ARM_INIT_TIMEOUT_RANGE, "rpc_server_pending_timeout_ms", INT32_MAX,
                     static_cast<uint32_t>(c.rpc_server_pending_timeout_ms)};
        }
        if (c.rpc_server_cache_ttl_ms < 0) {
            return D{OKP_ARM_INIT_TIMEOUT_RANGE, "rpc_server_cache_ttl_ms", INT32_MAX,
                     static_cast<uint32_t>(c.rpc_server_cache_ttl_ms)};
        }
        if (c.rpc_server_cache_policy > QN_RPC_CACHE_EVICT) {
            // The actual policy is sign-extended through int32 to 64 bits, so a negative value
            // keeps its sign in the diagnostic.
            return D{OKP_ARM_INIT_UNKNOWN_CACHE_POLICY, "rpc_server_cache_policy", 0,
                     static_cast<uint64_t>(static_cast<int64_t>(
                         static_cast<int32_t>(c.rpc_server_cache_policy)))};
        }
        // Every RPC needs a nonzero canonical request buffer, because each admitted request is
        // re-encoded into it.
        for (int i = 0; i < OKP_ARM_RPC_COUNT; ++i) {
            if (canonical_capacity(c, i) == 0) {
                return D{OKP_ARM_INIT_CANONICAL_CAPACITY_ZERO, kRpcConfig[i].capacity_key, 1, 0};
            }
        }
    }
    return D{OKP_ARM_INIT_OK, nullptr, 0, 0};
}

// Plans the regions over {base, capacity} (base null: sizes only).
int plan_layout(const okp_arm_runtime_config& c, uint8_t* base, uint64_t capacity, Plan& p) {
    // The plan is reset first, so a failure partway through leaves no stale pointers.
    p = Plan{};
    if (config_issue(c).issue != OKP_ARM_INIT_OK) return QN_ERR_ARG;
    Bump b{base, capacity, 0};
    for (int i = 0; i < 3; ++i) {
        // Telemetry sizes come from the latest-value library. The third layout field is 0 here,
        // while init_latest passes the retained capacity there.
        qn_latest_layout_t layout{kTelemetry[i].size, kTelemetry[i].alignment, 0};
        qn_latest_requirements_t req{};
        int rc = qn_latest_requirements(&layout, &req);
        if (rc != QN_OK) return rc;
        rc = bump_alloc(b, req.storage_size, 1, kTelemetryPlacement[i], &p.latest[i]);
        if (rc != QN_OK) return rc;
        p.latest_size[i] = req.storage_size;
    }
    if (c.rpc_client_enabled) {
        // Client slot records are aligned to 16, and the response bytes, slot count times
        // capacity, follow packed.
        int rc = bump_alloc(b, kClientSlotBytes, c.rpc_client_slot_count, kTableAlignment,
                            &p.client_slots);
        if (rc != QN_OK) return rc;
        rc = bump_alloc(b, c.rpc_client_response_capacity, c.rpc_client_slot_count, 1,
                        &p.client_responses);
        if (rc != QN_OK) return rc;
        p.client_responses_size =
            uint64_t{c.rpc_client_response_capacity} * c.rpc_client_slot_count;
    }
    if (!c.rpc_server_enabled) {
        p.size = b.offset;
        // When the server is off, the block needs 16-byte alignment only if the client tables are
        // present, and 8 otherwise.
        p.alignment = c.rpc_client_enabled ? kTableAlignment : 8;
        return QN_OK;
    }
    int rc = bump_alloc(b, kPendingSlotBytes, c.rpc_server_pending_slot_count, kTableAlignment,
                        &p.pending);
    if (rc != QN_OK) return rc;
    // The cache table is placed with alignment 1. It can follow the pending table directly because
    // the header asserts that kPendingSlotBytes is a multiple of the cache entry's alignment.
    rc = bump_alloc(b, kCacheEntryBytes, c.rpc_server_cache_slot_count, 1, &p.cache);
    if (rc != QN_OK) return rc;
    rc = bump_alloc(b, c.rpc_server_response_capacity, c.rpc_server_cache_slot_count, 1,
                    &p.server_responses);
    if (rc != QN_OK) return rc;
    p.server_responses_size =
        uint64_t{c.rpc_server_response_capacity} * c.rpc_server_cache_slot_count;
    // One canonical request buffer per RPC, placed in RPC order with byte alignment.
    for (int i = 0; i < OKP_ARM_RPC_COUNT; ++i) {
        rc = bump_alloc(b, canonical_capacity(c, i), 1, 1, &p.canonical[i]);
        if (rc != QN_OK) return rc;
    }
    p.size = b.offset;
    p.alignment = kTableAlignment;
    return QN_OK;
}

// Tests whether two half-open address ranges overlap.
bool ranges_overlap(const void* a, uint64_t alen, const void* b, uint64_t blen) {
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + blen && pb < pa + alen;
}

// What is wrong with caller storage for a layout of `req`, given the instance it must not
// overlap; `issue` stays OK when nothing is.
okp_arm_runtime_init_diagnostic storage_issue(const okp_arm_runtime_storage& s,
                                              const okp_arm_runtime_storage_requirements& req,
                                              const okp_arm_runtime* runtime) {
    using D = okp_arm_runtime_init_diagnostic;
    // Size is checked before null, so short storage is reported as too small even when its data
    // pointer is null.
    if (s.size < req.size) return D{OKP_ARM_INIT_STORAGE_TOO_SMALL, "storage.size", req.size, s.size};
    // When the layout needs no bytes, the data pointer is not inspected at all.
    if (req.size == 0) return D{OKP_ARM_INIT_OK, nullptr, 0, 0};
    const auto addr = reinterpret_cast<uintptr_t>(s.data);
    if (s.data == nullptr) return D{OKP_ARM_INIT_STORAGE_NULL, "storage.data", req.size, 0};
    if (addr % req.alignment != 0) {
        // The actual value reported is the address's remainder modulo the required alignment.
        return D{OKP_ARM_INIT_STORAGE_MISALIGNED, "storage.data", req.alignment,
                 addr % req.alignment};
    }
    // Storage whose end would wrap past UINTPTR_MAX is reported as overlapping, as is storage that
    // shares any byte with the instance.
    if (s.size > UINTPTR_MAX - addr || ranges_overlap(s.data, s.size, runtime, sizeof *runtime)) {
        return D{OKP_ARM_INIT_STORAGE_OVERLAPS, "storage.data", req.size, s.size};
    }
    return D{OKP_ARM_INIT_OK, nullptr, 0, 0};
}

void zero_instance(okp_arm_runtime* r) { std::memset(static_cast<void*>(r), 0, sizeof *r); }

// The config's retained capacity is placed in the layout's third field, which the sizing pass left
// at 0.
int init_latest(qn_latest_t* slot, const Plan& p, int i, uint32_t sequence_base) {
    qn_latest_layout_t layout{kTelemetry[i].size, kTelemetry[i].alignment, sequence_base};
    qn_latest_storage_t storage{p.latest[i], static_cast<size_t>(p.latest_size[i])};
    return qn_latest_init(slot, &layout, &storage);
}

}  // namespace

extern "C" {

// Zeroes everything first. As a result both roles stay disabled, handlers are null and timeouts
// are 0. Each count and capacity is then set to the smallest value that passes the checks.
int okp_arm_runtime_config_defaults(okp_arm_runtime_config* config) {
    if (config == nullptr) return QN_ERR_ARG;
    std::memset(static_cast<void*>(config), 0, sizeof *config);
    config->arm_status_retained_capacity = 1;
    config->motor_feedback_retained_capacity = 1;
    config->arm_diagnostics_retained_capacity = 1;
    config->rpc_client_slot_count = 1;
    config->rpc_client_response_capacity = kDefaultResponseCapacity;
    config->rpc_client_operation_id_seed = 1;
    config->rpc_server_pending_slot_count = 1;
    config->rpc_server_cache_slot_count = 1;
    config->rpc_server_response_capacity = kDefaultResponseCapacity;
    // Each canonical capacity defaults to the largest encoding of that RPC's request, so the
    // re-encoding of any request fits.
    const uint64_t largest_request[OKP_ARM_RPC_COUNT] = {
#define OKP_ARM_RPC(name) OKP_ARM_MAX_ENCODED_##name##_request,
#include "protocol/okp_arm_catalogue.def"
    };
    for (int i = 0; i < OKP_ARM_RPC_COUNT; ++i) set_canonical_capacity(*config, i, largest_request[i]);
    return QN_OK;
}

// A client role with no slots or no response capacity cannot be enabled, and the call returns
// QN_ERR_MODE.
int okp_arm_runtime_config_enable_client(okp_arm_runtime_config* config) {
    if (config == nullptr) return QN_ERR_ARG;
    if (config->rpc_client_slot_count == 0 || config->rpc_client_response_capacity == 0) {
        return QN_ERR_MODE;
    }
    config->rpc_client_enabled = 1;
    return QN_OK;
}

// The server role is enabled only when every server capacity and every canonical capacity is
// nonzero.
int okp_arm_runtime_config_enable_server(okp_arm_runtime_config* config) {
    if (config == nullptr) return QN_ERR_ARG;
    if (config->rpc_server_pending_slot_count == 0 || config->rpc_server_cache_slot_count == 0 ||
        config->rpc_server_response_capacity == 0) {
        return QN_ERR_MODE;
    }
    for (int i = 0; i < OKP_ARM_RPC_COUNT; ++i) {
        if (canonical_capacity(*config, i) == 0) return QN_ERR_MODE;
    }
    config->rpc_server_enabled = 1;
    return QN_OK;
}

okp_arm_runtime_storage okp_arm_runtime_default_storage_descriptor(uint8_t* data) {
    // A null block gives an empty descriptor, which storage_issue rejects as too small unless the
    // layout needs nothing.
    if (data == nullptr) return okp_arm_runtime_storage{nullptr, 0};
    return okp_arm_runtime_storage{data, OKP_ARM_RUNTIME_DEFAULT_STORAGE_SIZE};
}

int okp_arm_runtime_requirements(const okp_arm_runtime_config* config,
                                 okp_arm_runtime_storage_requirements* out) {
    if (config == nullptr || out == nullptr) return QN_ERR_ARG;
    Plan p;
    // This is a sizing pass with a null base and unbounded capacity, so only a config issue or
    // arithmetic overflow can fail. Both are reported as QN_ERR_ARG.
    const int rc = plan_layout(*config, nullptr, UINT64_MAX, p);
    if (rc != QN_OK) return QN_ERR_ARG;
    out->size = p.size;
    out->alignment = p.alignment;
    return QN_OK;
}

int okp_arm_runtime_init(okp_arm_runtime* runtime, const okp_arm_runtime_config* config,
                         const okp_arm_runtime_storage* storage) {
    if (runtime == nullptr || config == nullptr || storage == nullptr) return QN_ERR_ARG;
    // The later steps read these copies, not the caller's structs.
    const okp_arm_runtime_config c = *config;
    const okp_arm_runtime_storage s = *storage;
    okp_arm_runtime_storage_requirements req{};
    int rc = okp_arm_runtime_requirements(&c, &req);
    if (rc != QN_OK) {
        // On every failure path the instance is zeroed, so its null pointers mark it as
        // uninitialised to the routing code.
        zero_instance(runtime);
        return rc;
    }
    const uint32_t issue = storage_issue(s, req, runtime).issue;
    if (issue != OKP_ARM_INIT_OK) {
        zero_instance(runtime);
        // A too-small storage issue returns QN_ERR_TOO_SMALL, and every other storage issue
        // returns QN_ERR_ARG.
        return issue == OKP_ARM_INIT_STORAGE_TOO_SMALL ? QN_ERR_TOO_SMALL : QN_ERR_ARG;
    }
    Plan p;
    // The second pass places the same offsets at real addresses, because it uses the same config
    // as the sizing pass.
    rc = plan_layout(c, s.data, s.size, p);
    if (rc != QN_OK) {
        zero_instance(runtime);
        return rc;
    }
    // Zeroing before any component init clears pointers left by an earlier initialisation.
    zero_instance(runtime);

    qn_latest_t* slots[3] = {&runtime->arm_status_latest, &runtime->motor_feedback_latest,
                             &runtime->arm_diagnostics_latest};
    const uint32_t bases[3] = {c.arm_status_retained_capacity, c.motor_feedback_retained_capacity,
                               c.arm_diagnostics_retained_capacity};
    for (int i = 0; i < 3; ++i) {
        rc = init_latest(slots[i], p, i, bases[i]);
        if (rc != QN_OK) {
            zero_instance(runtime);
            return rc;
        }
    }
    // The slot pointers are set only after all three slots initialise. Routing and the latest
    // reads treat a null slot pointer as not initialised.
    runtime->arm_status_slot = slots[0];
    runtime->motor_feedback_slot = slots[1];
    runtime->arm_diagnostics_slot = slots[2];

    if (c.rpc_client_enabled) {
        qn_rpc_client_config_t cc{};
        cc.slots = reinterpret_cast<qn_rpc_client_slot_t*>(p.client_slots);
        cc.slot_count = c.rpc_client_slot_count;
        cc.response_data = p.client_responses;
        cc.response_data_size = static_cast<size_t>(p.client_responses_size);
        cc.response_capacity = c.rpc_client_response_capacity;
        cc.first_operation_id = c.rpc_client_operation_id_seed;
        if (qn_rpc_client_init(&runtime->rpc_client_record, &cc) != QN_RPC_OK) {
            zero_instance(runtime);
            return QN_ERR_ARG;
        }
        runtime->rpc_client = &runtime->rpc_client_record;
    }
    if (c.rpc_server_enabled) {
        qn_rpc_server_config_t sc{};
        sc.pending = reinterpret_cast<qn_rpc_server_pending_t*>(p.pending);
        sc.pending_count = c.rpc_server_pending_slot_count;
        sc.cache = reinterpret_cast<qn_rpc_server_cache_entry_t*>(p.cache);
        sc.cache_count = c.rpc_server_cache_slot_count;
        sc.response_data = p.server_responses;
        sc.response_data_size = static_cast<size_t>(p.server_responses_size);
        sc.response_capacity = c.rpc_server_response_capacity;
        sc.pending_timeout_ms = c.rpc_server_pending_timeout_ms;
        sc.cache_ttl_ms = c.rpc_server_cache_ttl_ms;
        sc.cache_policy = c.rpc_server_cache_policy;
        if (qn_rpc_server_init(&runtime->rpc_server_record, &sc) != QN_RPC_OK) {
            zero_instance(runtime);
            return QN_ERR_ARG;
        }
        runtime->rpc_server = &runtime->rpc_server_record;
    }

    // Each RPC has a single receive view, at its offset in runtime->receive. A server's decoded
    // request and a client's decoded response of the same RPC share that storage.
    auto* receive = reinterpret_cast<uint8_t*>(&runtime->receive);
    for (int i = 0; i < OKP_ARM_RPC_COUNT; ++i) {
        okp_arm_runtime_rpc_record& r = runtime->rpcs[i];
        void* view = receive + kRpcs[i].receive_offset;
        if (c.rpc_server_enabled) {
            r.request_view = view;
            r.canonical_request = p.canonical[i];
            r.canonical_request_capacity = canonical_capacity(c, i);
            r.handler = handler_of(c, i);
            r.handler_user = handler_user_of(c, i);
        }
        if (c.rpc_client_enabled) r.response_view = view;
    }
    // respond needs the scratch view, so it is set whenever either role is on.
    if (c.rpc_client_enabled || c.rpc_server_enabled) runtime->scratch_view = &runtime->scratch;
    return QN_OK;
}

// out receives the first failing check, in this order: null arguments, config, layout overflow,
// storage, then component init. Each check is the same one okp_arm_runtime_init runs.
int okp_arm_runtime_init_checked(okp_arm_runtime* runtime, const okp_arm_runtime_config* config,
                                 const okp_arm_runtime_storage* storage,
                                 okp_arm_runtime_init_diagnostic* out) {
    if (out == nullptr) return QN_ERR_ARG;
    auto issue = [out](uint32_t kind, const char* key, uint64_t expected, uint64_t actual) {
        *out = okp_arm_runtime_init_diagnostic{kind, key, expected, actual};
    };
    if (runtime == nullptr || config == nullptr || storage == nullptr) {
        issue(OKP_ARM_INIT_NULL_ARGUMENT,
              runtime == nullptr ? "instance" : config == nullptr ? "config" : "storage", 1, 0);
        return QN_ERR_ARG;
    }
    *out = config_issue(*config);
    if (out->issue != OKP_ARM_INIT_OK) return QN_ERR_ARG;
    okp_arm_runtime_storage_requirements req{};
    int rc = okp_arm_runtime_requirements(config, &req);
    if (rc != QN_OK) {
        // The config has already passed its checks, so a sizing failure here can only be an
        // overflow.
        issue(OKP_ARM_INIT_LAYOUT_OVERFLOW, "config", 0, 0);
        return rc;
    }
    *out = storage_issue(*storage, req, runtime);
    if (out->issue != OKP_ARM_INIT_OK) {
        return out->issue == OKP_ARM_INIT_STORAGE_TOO_SMALL ? QN_ERR_TOO_SMALL : QN_ERR_ARG;
    }
    rc = okp_arm_runtime_init(runtime, config, storage);
    if (rc != QN_OK) {
        issue(OKP_ARM_INIT_COMPONENT_FAILED, "component", 0, 0);
        return rc;
    }
    issue(OKP_ARM_INIT_OK, nullptr, 0, 0);
    return QN_OK;
}

// Maps each init issue code to fixed text. An unlisted code gets a generic string.
const char* okp_arm_runtime_init_issue_str(uint32_t issue) {
    switch (issue) {
        case OKP_ARM_INIT_OK: return "ok";
        case OKP_ARM_INIT_NULL_ARGUMENT: return "null argument";
        case OKP_ARM_INIT_BAD_ROLE_ENABLE: return "role enable must be zero or one";
        case OKP_ARM_INIT_RETAINED_CAPACITY_ZERO: return "retained capacity is zero";
        case OKP_ARM_INIT_CLIENT_CAPACITY_ZERO: return "RPC client capacity is zero";
        case OKP_ARM_INIT_SERVER_CAPACITY_ZERO: return "RPC server capacity is zero";
        case OKP_ARM_INIT_TIMEOUT_RANGE: return "RPC timeout exceeds wrap-safe range";
        case OKP_ARM_INIT_UNKNOWN_CACHE_POLICY: return "unknown RPC cache policy";
        case OKP_ARM_INIT_CANONICAL_CAPACITY_ZERO: return "canonical request capacity is zero";
        case OKP_ARM_INIT_LAYOUT_OVERFLOW: return "runtime layout size overflow";
        case OKP_ARM_INIT_STORAGE_TOO_SMALL: return "runtime storage is too small";
        case OKP_ARM_INIT_STORAGE_NULL: return "runtime storage data is null";
        case OKP_ARM_INIT_STORAGE_MISALIGNED: return "runtime storage is misaligned";
        case OKP_ARM_INIT_STORAGE_OVERLAPS: return "runtime storage overlaps the instance";
        case OKP_ARM_INIT_COMPONENT_FAILED: return "runtime component initialization failed";
        default: return "unknown runtime initialization issue";
    }
}

}  // extern "C"
