/*
 * Simulates the controller end of the link for tests. Bytes given to feed are cut into frames at
 * each zero byte, filtered by any drop fault, and passed to the link, which in threaded mode
 * belongs to an executor thread and otherwise to a context that the caller advances with step.
 * Link events reach s_on_event, which records data messages, captures streamed commands and hands
 * the event to the RPC runtime, whose routing calls SimRpcHandler; that handler applies the next
 * scripted fault and SimLogic's rules, then answers now, later through delayed_, or never unless
 * released. The progress hook runs due answers, the runtime and telemetry. Outgoing frames pass
 * s_sink, which may drop them. Controller state is guarded by mutex_ and the drop counters by
 * sink_mutex_; generation_ and changed_ let wait_for sleep until a hook has run.
 */
#include "tests/support/sim_controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "link/qn_tx.h"
#include "protocol/okp_arm_send.h"

namespace veltor::test {

namespace {

// The first decoded byte of a frame; frame_matches uses these to decide which frames a drop fault
// counts.
constexpr uint8_t kFrameUnreliable = 0xA4;
constexpr uint8_t kFrameReliable = 0xA5;
constexpr uint8_t kFrameAck = 0xA6;

// The first byte of a COBS-encoded frame (its kind), or 0 when it cannot be read.
uint8_t cobs_frame_kind(const uint8_t* frame, size_t length) {
    // In COBS the first byte is a code, and a code of 2 or more means the next byte is a literal
    // data byte, the frame's first decoded byte. A code of 1 (the first decoded byte is zero) or a
    // frame shorter than two bytes gives 0, which matches no kind. For example {0x03,
    // kFrameReliable, ...} gives kFrameReliable.
    return length >= 2 && frame[0] >= 2 ? frame[1] : 0;
}

// kAny matches even a frame whose kind cannot be read; the final false is reached only for a value
// outside the enum.
bool frame_matches(const uint8_t* frame, size_t length, SimFrames which) {
    const uint8_t kind = cobs_frame_kind(frame, length);
    switch (which) {
        case SimFrames::kAny: return true;
        case SimFrames::kData: return kind == kFrameUnreliable || kind == kFrameReliable;
        case SimFrames::kAcks: return kind == kFrameAck;
    }
    return false;
}

bool is_command(uint16_t id) {
    // A negative index means the id is not in the message table; only streamed commands are
    // captured as SimCommand.
    const int32_t n = okp_arm_message_find(id);
    return n >= 0 && okp_arm_messages[n].kind == OKP_ARM_KIND_STREAMED_COMMAND;
}

void set_str(okp_arm_str_value& s, const char* text) {
    // The whole value is cleared first, so unused text bytes are zero. The text is cut to one byte
    // under the capacity: were the capacity 16, a 20-character text would keep 15.
    s = okp_arm_str_value{};
    s.len = std::min<uint64_t>(std::strlen(text), OKP_ARM_STR_VALUE_CAPACITY - 1);
    std::memcpy(s.text, text, s.len);
}

semantic_version_value version(uint32_t major, uint32_t minor, uint32_t patch) {
    semantic_version_value v{};
    // All three parts are marked present, so the value never omits a part.
    v.has_major = v.has_minor = v.has_patch = 1;
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    return v;
}

template <size_t N>
bool all_finite(const float (&a)[N]) {
    // Fails on any NaN or infinity in the array; the size comes from the array type, so the whole
    // fixed array is always checked.
    return std::all_of(a, a + N, [](float f) { return std::isfinite(f); });
}

}  // namespace

// ---------------------------------------------------------------- per-RPC behaviour

struct SimLogic {
    // RPCs without a rule of their own are answered with status 0 and no further fields.
    template <class Request, class Response>
    static int32_t respond(SimController&, const Request&, Response&) {
        // Overload resolution prefers the exact non-template overloads below, so this template
        // applies only to an RPC whose request and response types have none.
        return 0;
    }

    static int32_t respond(SimController& s, const acquire_control_lease_request_view& q,
                           acquire_control_lease_response_value& r) {
        // Every acquire is logged, refused ones too, with an absent duration or token logged as 0
        // and the time it arrived.
        s.lease_requests_.push_back({q.has_lease_duration_ms ? q.lease_duration_ms : 0u,
                                     q.has_renew_token ? q.renew_token : 0u, s.now_});
        // An absent or zero duration is refused before any lease state changes.
        if (!q.has_lease_duration_ms || q.lease_duration_ms == 0) return kSimInvalidArgument;
        // A renew must name the current token of a lease that is still live: renewing after expiry
        // is refused even with the right token.
        if (q.has_renew_token && q.renew_token != 0) {
            if (s.lease_token_ == 0 || q.renew_token != s.lease_token_ || !lease_live(s)) {
                return kSimLeaseRefused;
            }
        } else {
            // A first acquire while another holder's lease still runs, where only one may hold.
            if (s.options_.exclusive_lease && lease_live(s)) return kSimLeaseRefused;
            // A non-exclusive acquire made while another lease runs replaces the token, so the
            // earlier holder's next renew is refused.
            s.lease_token_ = s.next_token_++;
        }
        // A nonzero grant_duration_ms overrides what was asked and is reported back: asking for
        // 500 with grant_duration_ms 200 grants and returns 200.
        s.lease_duration_ms_ =
            s.options_.grant_duration_ms != 0 ? s.options_.grant_duration_ms : q.lease_duration_ms;
        // Both a renew and a first acquire restart the lease clock at the current time.
        s.lease_granted_ms_ = s.now_;
        r.has_lease_token = 1;
        r.lease_token = s.lease_token_;
        r.has_lease_duration_ms = 1;
        r.lease_duration_ms = s.lease_duration_ms_;
        return 0;
    }

    static int32_t respond(SimController& s, const release_control_lease_request_view& q,
                           release_control_lease_response_value&) {
        // Releasing needs the current token; with no lease (token 0) every release fails.
        if (s.lease_token_ == 0 || q.lease_token != s.lease_token_) return kSimNoLease;
        // A zero token also makes lease_live false, so later commands are no longer token_valid.
        s.lease_token_ = 0;
        s.lease_duration_ms_ = 0;
        return 0;
    }

    static int32_t respond(SimController& s, const get_device_info_request_view&,
                           get_device_info_response_value& r) {
        r.has_device_info = 1;
        r.device_info = s.info_;
        return 0;
    }

    static int32_t respond(SimController& s, const set_device_info_request_view& q,
                           set_device_info_response_value&) {
        // The name must leave one byte spare, as set_str does; a length equal to the capacity is
        // refused.
        if (q.custom_name.len >= OKP_ARM_STR_VALUE_CAPACITY) return kSimInvalidArgument;
        okp_arm_str_value name{};
        name.len = q.custom_name.len;
        // An empty name is still stored and marked present, with length zero.
        if (name.len != 0) std::memcpy(name.text, q.custom_name.data, name.len);
        s.info_.custom_name = name;
        s.info_.has_custom_name = 1;
        return 0;
    }

    static int32_t respond(SimController& s, const get_device_settings_request_view&,
                           get_device_settings_response_value& r) {
        r.has_device_settings = 1;
        r.device_settings = s.settings_;
        return 0;
    }

    static int32_t respond(SimController& s, const set_device_settings_request_view& q,
                           set_device_settings_response_value& r) {
        // The view is converted to a value and then checked; any failure leaves settings_
        // unchanged.
        device_settings_value v{};
        if (!q.has_device_settings ||
            device_settings_value_from_view(&q.device_settings, &v) != OKP_ARM_CODEC_OK ||
            !SimController::settings_valid(v)) {
            return kSimInvalidArgument;
        }
        // The accepted settings are stored and echoed back in the response.
        s.settings_ = v;
        r.has_device_settings = 1;
        r.device_settings = v;
        return 0;
    }

    static int32_t respond(SimController& s, const get_motor_feedback_request_view&,
                           get_motor_feedback_response_value& r) {
        // The feedback is a fixed pattern by motor index: for index 3 the four sets give 0.3, 4,
        // -1.5 and 25.
        r.has_motor_feedback = 1;
        motor_feedback_value& f = r.motor_feedback;
        f.has_motor_values_1 = f.has_motor_values_2 = f.has_motor_values_3 = f.has_motor_values_4 = 1;
        for (int i = 0; i < 7; ++i) {
            f.motor_values_1[i] = 0.1f * static_cast<float>(i);
            f.motor_values_2[i] = 1.0f + static_cast<float>(i);
            f.motor_values_3[i] = -0.5f * static_cast<float>(i);
            f.motor_values_4[i] = 25.0f;
        }
        f.has_motor_word = 1;
        // This carries status_seq_, so it advances with each status actually sent.
        f.motor_word = s.status_seq_;
        f.has_motor_byte = 1;
        f.motor_byte = 0x3F;
        return 0;
    }

    static int32_t respond(SimController& s, const motor_register_read_request_view& q,
                           motor_register_read_response_value& r) {
        // Motor indexes above 6 are refused, the same bound as the seven-element feedback arrays.
        if (q.motor > 6) return kSimInvalidArgument;
        r.has_motor = 1;
        r.motor = q.motor;
        r.has_register_id = 1;
        r.register_id = q.register_id;
        r.has_value = 1;
        const auto it = s.registers_.find(register_key(q.motor, q.register_id));
        // A register never written reads as 0.
        r.value = it == s.registers_.end() ? 0.0f : it->second;
        return 0;
    }

    static int32_t respond(SimController& s, const motor_register_write_request_view& q,
                           motor_register_write_response_value&) {
        // Non-finite values are refused, so a register written here only holds a finite value.
        if (q.motor > 6 || !std::isfinite(q.value)) return kSimInvalidArgument;
        s.registers_[register_key(q.motor, q.register_id)] = q.value;
        // Every accepted write is logged in order, rewrites of the same register included.
        s.register_writes_.push_back({q.motor, q.register_id, q.value});
        return 0;
    }

    static int32_t respond(SimController&, const motor_store_parameters_request_view& q,
                           motor_store_parameters_response_value&) {
        // These RPCs only check the index range and change no state.
        return q.motor > 6 ? kSimInvalidArgument : 0;
    }
    static int32_t respond(SimController&, const motor_set_zero_request_view& q,
                           motor_set_zero_response_value&) {
        return q.motor > 6 ? kSimInvalidArgument : 0;
    }
    static int32_t respond(SimController&, const clear_error_request_view& q,
                           clear_error_response_value&) {
        return q.joint > 6 ? kSimInvalidArgument : 0;
    }
    static int32_t respond(SimController&, const set_zero_request_view& q, set_zero_response_value&) {
        return q.joint > 6 ? kSimInvalidArgument : 0;
    }

    static int32_t respond(SimController& s, const set_arm_mode_request_view& q,
                           set_arm_mode_response_value&) {
        // Modes 0 to 4 are accepted; the mode is copied into status_ so the next status sent
        // reports it.
        if (q.arm_mode < 0 || q.arm_mode > 4) return kSimInvalidArgument;
        s.arm_mode_ = q.arm_mode;
        s.status_.mode = q.arm_mode;
        return 0;
    }
    static int32_t respond(SimController& s, const set_arm_control_mode_request_view& q,
                           set_arm_control_mode_response_value&) {
        // Control modes start at 1: zero is refused, as for the gripper below.
        if (q.control_mode < 1 || q.control_mode > 4) return kSimInvalidArgument;
        s.arm_control_mode_ = q.control_mode;
        return 0;
    }
    static int32_t respond(SimController& s, const set_gripper_control_mode_request_view& q,
                           set_gripper_control_mode_response_value&) {
        if (q.control_mode < 1 || q.control_mode > 4) return kSimInvalidArgument;
        s.gripper_control_mode_ = q.control_mode;
        return 0;
    }

    static bool lease_live(const SimController& s) {
        // Live while the time since the grant is below the duration: granted at 1000 for 500, it
        // is live at 1499 and not at 1500. A zero token or a duration of zero is never live.
        return s.lease_token_ != 0 && s.now_ - s.lease_granted_ms_ < s.lease_duration_ms_;
    }
    static uint16_t register_key(uint8_t motor, uint8_t reg) {
        // The motor goes in the high byte and the register in the low: motor 2, register 5 gives
        // 0x0205.
        return static_cast<uint16_t>((motor << 8) | reg);
    }
};

// Each specialization, made once per RPC from the catalogue, binds the request view, response
// value and view types and the generated conversion, complete and reject calls, so that
// SimRpcHandler is written once for all of them.
template <int R>
struct SimRpcTraits;
// The catalogue include expands this macro once for each RPC it lists.
#define OKP_ARM_RPC(name)                                                                         \
    template <>                                                                                   \
    struct SimRpcTraits<OKP_ARM_RPC_##name> {                                                     \
        using Request = name##_request_view;                                                      \
        using Response = name##_response_value;                                                   \
        using View = name##_response_view;                                                        \
        static okp_arm_codec_status to_view(const Response* v, View* out) {                       \
            return name##_response_value_to_view(v, out);                                         \
        }                                                                                         \
        static okp_arm_runtime_result complete(okp_arm_runtime* rt,                               \
                                               const qn_rpc_server_reservation_t* res,           \
                                               const View* v, uint32_t now) {                     \
            return okp_arm_##name##_server_complete(rt, res, v, now);                             \
        }                                                                                         \
        static okp_arm_runtime_result reject(okp_arm_runtime* rt,                                 \
                                             const qn_rpc_server_reservation_t* res,             \
                                             int32_t status, const View* v, uint32_t now) {       \
            return okp_arm_##name##_server_reject(rt, res, status, v, now);                       \
        }                                                                                         \
    };
#include "protocol/okp_arm_catalogue.def"

// One handler per RPC; the constructor registers handle with the controller as its user pointer.
template <int R>
struct SimRpcHandler {
    using T = SimRpcTraits<R>;

    // Called by the runtime's routing, inside a hook that holds the controller's lock.
    static int handle(void* user, const void* request, const qn_rpc_server_reservation_t* res,
                      int) {
        // The request count grows for every request, faulted ones included.
        SimController& self = *static_cast<SimController*>(user);
        const auto& req = *static_cast<const typename T::Request*>(request);
        ++self.requests_[R];
        // Each request takes one scripted fault, so a fault scripted three times hits the next
        // three requests of this RPC.
        const SimFault fault = self.next_fault(R);
        auto response = std::make_shared<typename T::Response>();
        // A reject fault skips SimLogic entirely, so the request changes no simulated state.
        int32_t status = fault.kind == SimFault::kReject ? fault.status
                                                         : SimLogic::respond(self, req, *response);
        // A refused response is emptied, so it carries only what answer adds.
        if (status != 0) *response = typename T::Response{};
        // The change hook runs after the status is chosen and can alter a refused response too.
        if (fault.change) fault.change(response.get());
        // The reservation is copied and the response shared into the closure, so the answer can
        // run after handle has returned, from delayed_ or held_.
        const qn_rpc_server_reservation_t reservation = *res;
        SimController* sp = &self;
        auto answer = [sp, reservation, response, status] {
            SimRpcHandler::answer(*sp, reservation, *response, status);
        };
        // A delay answers from progress once due; never-answer keeps it in held_ until
        // release_held, or until expiry drops it when abandon_expired is set; any other kind
        // answers inside this call.
        switch (fault.kind) {
            case SimFault::kDelay: self.delayed_.push_back({self.now_ + fault.delay_ms, answer}); break;
            case SimFault::kNeverAnswer: self.held_.push_back({reservation, answer}); break;
            default: answer(); break;
        }
        return 0;
    }

    // The response is taken by value, so writing the identifier and status here leaves the shared
    // response untouched.
    static void answer(SimController& self, const qn_rpc_server_reservation_t& res,
                       typename T::Response response, int32_t status) {
        // The stub writes both; the conversion wants every required field present.
        response.has_operation_id = 1;
        response.operation_id = res.key.operation_id;
        response.has_status = 1;
        response.status = status;
        typename T::View view{};
        // A response that does not convert is counted and nothing is sent.
        if (T::to_view(&response, &view) != OKP_ARM_CODEC_OK) {
            ++self.answer_failures_;
            return;
        }
        // Status 0 completes the call and any other status rejects it with that status; any
        // runtime result other than OK is counted as a failure.
        const okp_arm_runtime_result r =
            status == 0 ? T::complete(&self.runtime_, &res, &view, self.now_)
                        : T::reject(&self.runtime_, &res, status, &view, self.now_);
        if (r.kind != OKP_ARM_RUNTIME_OK) ++self.answer_failures_;
    }
};

// ---------------------------------------------------------------- set-up

device_info_value SimController::default_device_info() {
    // The starting device info; the set_device_info RPC and set_device_info replace parts or all
    // of it.
    device_info_value d{};
    d.has_protocol_version = 1;
    d.protocol_version = version(0, 0, 3);
    d.has_fw_version = 1;
    d.fw_version = version(1, 4, 2);
    d.has_board_name = 1;
    set_str(d.board_name, "veltor-sim");
    d.has_custom_name = 1;
    set_str(d.custom_name, "sim-arm");
    d.has_fw_type = 1;
    d.fw_type = 1;
    d.has_serial_number = 1;
    set_str(d.serial_number, "SIM-000042");
    d.has_command_capabilities = 1;
    d.command_capabilities = 0x3F;
    return d;
}

device_settings_value SimController::default_device_settings() {
    // These defaults pass settings_valid: period 2000 lies within 100 to 1000000, continuous
    // torque 10 is under peak 20, and -3 is below 3.
    device_settings_value s{};
    s.has_firmware_period_us = 1;
    s.firmware_period_us = 2000;
    s.has_gravity_scale = s.has_torque_fold_continuous_torque = s.has_torque_fold_peak_torque = 1;
    s.has_torque_fold_thermal_capacity = s.has_torque_fold_torque_ramp_rate = 1;
    s.has_joint_limit_min = s.has_joint_limit_max = 1;
    // Joint gravity scales and limits have six entries, the torque arrays seven; settings_valid
    // checks the same counts.
    for (int i = 0; i < 6; ++i) {
        s.gravity_scale[i] = 1.0f;
        s.joint_limit_min[i] = -3.0f;
        s.joint_limit_max[i] = 3.0f;
    }
    for (int i = 0; i < 7; ++i) {
        s.torque_fold_continuous_torque[i] = 10.0f;
        s.torque_fold_peak_torque[i] = 20.0f;
        s.torque_fold_thermal_capacity[i] = 100.0f;
        s.torque_fold_torque_ramp_rate[i] = 50.0f;
    }
    return s;
}

bool SimController::settings_valid(const device_settings_value& s) {
    // Every field must be present; a partial update is refused rather than merged.
    if (!s.has_firmware_period_us || !s.has_gravity_scale || !s.has_torque_fold_continuous_torque ||
        !s.has_torque_fold_peak_torque || !s.has_torque_fold_thermal_capacity ||
        !s.has_torque_fold_torque_ramp_rate || !s.has_joint_limit_min || !s.has_joint_limit_max) {
        return false;
    }
    // The firmware period must lie from 100 to 1000000 microseconds inclusive.
    if (s.firmware_period_us < 100 || s.firmware_period_us > 1000000) return false;
    // Any NaN or infinity in any array refuses the whole set.
    if (!all_finite(s.gravity_scale) || !all_finite(s.torque_fold_continuous_torque) ||
        !all_finite(s.torque_fold_peak_torque) || !all_finite(s.torque_fold_thermal_capacity) ||
        !all_finite(s.torque_fold_torque_ramp_rate) || !all_finite(s.joint_limit_min) ||
        !all_finite(s.joint_limit_max)) {
        return false;
    }
    for (int i = 0; i < 7; ++i) {
        // Continuous torque must lie from 0 to the peak, and capacity and ramp rate must not be
        // negative: continuous 15 with peak 12 fails.
        if (s.torque_fold_continuous_torque[i] < 0 ||
            s.torque_fold_continuous_torque[i] > s.torque_fold_peak_torque[i] ||
            s.torque_fold_thermal_capacity[i] < 0 || s.torque_fold_torque_ramp_rate[i] < 0) {
            return false;
        }
    }
    for (int i = 0; i < 6; ++i) {
        // Equal limits fail too: a minimum and maximum of 1 and 1 are refused.
        if (!(s.joint_limit_min[i] < s.joint_limit_max[i])) return false;
    }
    return true;
}

namespace {

qn_config_t link_config(const SimController::Options& o) {
    // Only session, payload limit, retransmits and acknowledgement timeout come from the options.
    return arm_config(o.session, o.max_payload, o.max_retransmits, o.ack_timeout_ms);
}

}  // namespace

SimController::SimController(const Options& options)
    : options_(options), config_(link_config(options)), storage_(config_, options.rx_ring_size) {
    qn_requirements_t req{};
    // The configuration is checked before either link is set up, so a bad one throws before
    // anything starts.
    if (qn_config_requirements(&config_, &req) != QN_OK) {
        throw std::runtime_error("sim controller: link configuration refused");
    }
    const qn_storage_t storage = storage_.storage();
    // In threaded mode the executor owns the context and pumps it on its own thread; otherwise
    // own_ctx_ is used and advanced only by step. The sink is s_sink in both cases, so drop faults
    // apply to either.
    if (options.threaded) {
        if (exec_.initialize(config_, storage, options.clock) != QN_OK) {
            throw std::runtime_error("sim controller: executor refused the link");
        }
        ctx_ = &exec_.context();
        exec_.setSink(&SimController::s_sink, this);
    } else {
        if (qn_init(&own_ctx_, &config_, &storage) != QN_OK) {
            throw std::runtime_error("sim controller: link refused");
        }
        ctx_ = &own_ctx_;
        qn_set_sink(ctx_, &SimController::s_sink, this);
    }

    // Each RPC's handler is SimRpcHandler for that RPC, with this controller as its user.
    okp_arm_runtime_config cfg;
    okp_arm_runtime_config_defaults(&cfg);
    cfg.rpc_server_pending_slot_count = options.pending_slots;
    cfg.rpc_server_cache_slot_count = options.cache_slots;
    cfg.rpc_server_pending_timeout_ms = options.pending_timeout_ms;
    cfg.rpc_server_cache_ttl_ms = options.cache_ttl_ms;
    cfg.rpc_server_cache_policy = QN_RPC_CACHE_EVICT;
#define OKP_ARM_RPC(name)                                                         \
    cfg.name##_handler = &SimRpcHandler<OKP_ARM_RPC_##name>::handle;             \
    cfg.name##_handler_user = this;
#include "protocol/okp_arm_catalogue.def"
    // The server role must be enabled before storage is sized, since the requirements are read
    // from this config.
    if (okp_arm_runtime_config_enable_server(&cfg) != QN_OK) {
        throw std::runtime_error("sim controller: server role refused");
    }
    okp_arm_runtime_storage_requirements need{};
    okp_arm_runtime_requirements(&cfg, &need);
    // size plus alignment bytes leaves room to move the start to an aligned address. With
    // alignment 16 and a base 8 past a multiple of 16, the offset is 8; an already aligned base
    // gives offset 0.
    runtime_block_ = std::make_unique<uint8_t[]>(need.size + need.alignment);
    const auto base = reinterpret_cast<uintptr_t>(runtime_block_.get());
    auto* aligned = runtime_block_.get() + ((need.alignment - base % need.alignment) % need.alignment);
    const okp_arm_runtime_storage block{aligned, need.size};
    if (okp_arm_runtime_init(&runtime_, &cfg, &block) != QN_OK) {
        throw std::runtime_error("sim controller: runtime refused");
    }
    // The pump reports each runtime result to s_result; runtime_hooks_ are the runtime's own
    // hooks, which the controller's hooks call under its lock.
    okp_arm_runtime_pump_init(&pump_, &runtime_, &SimController::s_result, this);
    okp_arm_runtime_pump_hooks(&runtime_hooks_, &pump_);

    // hooks_ drive step and deadline_hint; in threaded mode set_adapter with empty ops installs
    // the same application hooks on the executor.
    hooks_ = qn_pump_hooks{};
    hooks_.app_user = this;
    hooks_.progress = &SimController::s_progress;
    hooks_.app_deadline = &SimController::s_deadline;
    hooks_.on_event = &SimController::s_on_event;
    if (options.threaded) set_adapter(qn_adapter_ops{});

    info_ = default_device_info();
    settings_ = default_device_settings();
    // The first status marks every field present, with gravity along negative z.
    arm_status_view st{};
    st.has_mode = 1;
    st.mode = arm_mode_;
    st.has_seq = st.has_source_timestamp_us = st.has_q = st.has_dq = st.has_tau = 1;
    st.has_base_gravity = st.has_gripper_q = st.has_gripper_dq = st.has_gripper_tau = 1;
    st.has_O_T_EE = st.has_F_ext = st.has_errors = st.has_latency_reference_us = 1;
    st.base_gravity[2] = -9.81f;
    // The diagonal of a 16-element pose, an identity matrix in either row or column order.
    st.O_T_EE[0] = st.O_T_EE[5] = st.O_T_EE[10] = st.O_T_EE[15] = 1.0f;
    status_ = st;
    // Diagnostics start healthy, with a fixed temperature for each joint and the gripper.
    arm_diagnostics_view d{};
    d.has_uptime_s = d.has_tick_count = d.has_mode_entry_ms = d.has_bus_healthy = 1;
    d.has_bus_state = d.has_tx_err_count = d.has_rx_err_count = d.has_joint_healthy_mask = 1;
    d.has_joint_temp_c = d.has_gripper_healthy = d.has_gripper_temp_c = d.has_joint_aux_mask = 1;
    d.bus_healthy = 1;
    d.joint_healthy_mask = 0x3F;
    d.gripper_healthy = 1;
    d.gripper_temp_c = 31.5f;
    for (float& t : d.joint_temp_c) t = 36.0f;
    diagnostics_ = d;
}

// Stopping the executor first keeps its thread from running hooks while members are destroyed.
SimController::~SimController() { stop(); }

void SimController::set_output(std::function<void(const uint8_t*, size_t)> output) {
    // The output is used only when no inner sink has been taken by wrap_sink.
    output_ = std::move(output);
}

void SimController::wrap_sink() {
    // The context's current sink is kept and s_sink is put in front of it, so drop faults act
    // before that sink sees a frame; call this after that sink is installed.
    inner_sink_ = ctx_->sink;
    inner_sink_user_ = ctx_->sink_user;
    qn_set_sink(ctx_, &SimController::s_sink, this);
}

void SimController::set_adapter(const qn_adapter_ops& ops) {
    // The adapter goes into hooks_ for the non-threaded pump; in threaded mode trampolines to this
    // copy are built, and any absent operation leaves its executor hook empty.
    adapter_ = ops;
    hooks_.adapter_user = ops.user;
    hooks_.service = ops.service;
    hooks_.quiesce = ops.quiesce;
    hooks_.adapter_deadline = ops.deadline;
    if (!options_.threaded) return;
    quillnet::host::ExecutorHooks h{};
    h.user = this;
    if (ops.service != nullptr) {
        h.service = [](void* self) {
            auto* s = static_cast<SimController*>(self);
            return s->adapter_.service(s->adapter_.user);
        };
    }
    if (ops.quiesce != nullptr) {
        h.quiesce = [](void* self) {
            auto* s = static_cast<SimController*>(self);
            s->adapter_.quiesce(s->adapter_.user);
        };
    }
    if (ops.deadline != nullptr) {
        h.adapterDeadline = [](const void* self, uint32_t now) {
            auto* s = static_cast<const SimController*>(self);
            return s->adapter_.deadline(s->adapter_.user, now);
        };
    }
    // The application hooks are installed every time, whatever the adapter provides.
    h.applicationProgress = [](void* self, qn_ctx& ctx, uint32_t now) {
        return s_progress(self, &ctx, now);
    };
    h.applicationDeadline = [](const void* self, uint32_t now) {
        // s_deadline takes a non-const pointer; it changes nothing but the lock.
        return s_deadline(const_cast<void*>(self), now);
    };
    h.onEvent = [](void* self, qn_ctx& ctx, const qn_event_t& ev, uint32_t now) {
        return s_on_event(self, &ctx, &ev, now);
    };
    exec_.setHooks(h);
}

void SimController::notify() {
    // Without the executor nothing waits to be woken; a non-threaded caller must call step itself.
    if (options_.threaded) exec_.notify();
}

bool SimController::set_wait_descriptor(const quillnet::host::ExecutorWaitDescriptor& descriptor) {
    // Always false in non-threaded mode.
    return options_.threaded && exec_.setWaitDescriptor(descriptor) == QN_OK;
}

int SimController::start() {
    // Only the executor has a thread to start; step is the non-threaded counterpart.
    if (!options_.threaded) return QN_ERR_MODE;
    return exec_.start();
}

void SimController::stop() {
    if (options_.threaded) exec_.stop();
}

int SimController::step(uint32_t now) {
    if (options_.threaded) return QN_ERR_MODE;
    qn_pump_stats stats{};
    // One pump pass over the owned context; its stats are discarded.
    return qn_pump_step(ctx_, now, 64, &hooks_, &stats);
}

uint32_t SimController::deadline_hint(uint32_t now) {
    if (options_.threaded) return QN_NO_DEADLINE;
    qn_poll_hint_t hint{};
    if (qn_pump_get_hint(ctx_, now, &hooks_, &hint) != QN_OK) return QN_NO_DEADLINE;
    // 0 means work is ready now; a failed hint gives no deadline at all.
    return hint.ready ? 0 : hint.timeout_ms;
}

// ---------------------------------------------------------------- frames in and out

int SimController::s_sink(void* self, uint32_t token, const uint8_t* frame, size_t length) {
    auto* s = static_cast<SimController*>(self);
    {
        // Drops use their own mutex, so they are set and tested without taking mutex_, which the
        // hooks that send may already hold.
        std::lock_guard<std::mutex> lock(s->sink_mutex_);
        if (s->drop_out_ > 0 && frame_matches(frame, length, s->drop_out_which_)) {
            --s->drop_out_;
            // The link is told the frame was written, so it counts as sent.
            return QN_SINK_WRITTEN;  // written, and lost on the way
        }
    }
    // The wrapped sink's return value is passed through to the link.
    if (s->inner_sink_ != nullptr) return s->inner_sink_(s->inner_sink_user_, token, frame, length);
    if (s->output_) s->output_(frame, length);
    return QN_SINK_WRITTEN;
}

void SimController::feed(const uint8_t* data, size_t length) {
    // Cut the stream into whole frames so that a drop fault loses exactly one frame.
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != 0) continue;
        partial_in_.insert(partial_in_.end(), data + start, data + i + 1);
        start = i + 1;
        bool drop = false;
        {
            std::lock_guard<std::mutex> lock(sink_mutex_);
            // The drop test sees the whole frame with its trailing zero, and one drop consumes one
            // matching frame.
            if (drop_in_ > 0 && frame_matches(partial_in_.data(), partial_in_.size(), drop_in_which_)) {
                --drop_in_;
                drop = true;
            }
        }
        if (!drop) pass_incoming(partial_in_.data(), partial_in_.size());
        partial_in_.clear();
    }
    // An unfinished frame is kept for the next feed.
    partial_in_.insert(partial_in_.end(), data + start, data + length);
}

void SimController::pass_incoming(const uint8_t* data, size_t length) {
    size_t done = 0;
    // The executor may take only part of a frame, so the rest is retried after a yield, for at
    // most 100000 attempts.
    for (int attempt = 0; done < length && attempt < 100000; ++attempt) {
        size_t consumed = 0;
        const int rc = options_.threaded ? exec_.feedBytes(data + done, length - done, consumed)
                                         : qn_feed_bytes(ctx_, data + done, length - done, &consumed);
        done += consumed;
        // These results end the feed, and any bytes not yet taken are lost.
        if (rc == QN_ERR_CANCELLED || rc == QN_ERR_ARG || rc == QN_ERR_NOT_INIT) return;
        if (done < length) {
            if (!options_.threaded) return;  // the owner is this thread: the rest is lost
            std::this_thread::yield();
        }
    }
}

// ---------------------------------------------------------------- hooks

int SimController::s_on_event(void* self, qn_ctx* ctx, const qn_event_t* event, uint32_t now) {
    auto* s = static_cast<SimController*>(self);
    int kept;
    {
        std::lock_guard<std::mutex> lock(s->mutex_);
        // The link's time is kept so handlers, lease checks and delays all use it.
        s->now_ = now;
        if (event->kind == QN_EVENT_DATA || event->kind == QN_EVENT_RELIABLE_DATA) {
            SimMessage m;
            m.message_id = event->msg_id;
            m.reliable = event->kind == QN_EVENT_RELIABLE_DATA;
            m.at_ms = now;
            if (event->len != 0) m.payload.assign(event->payload, event->payload + event->len);
            s->messages_.push_back(std::move(m));
            // Only the newest 4096 messages are kept.
            if (s->messages_.size() > 4096) s->messages_.pop_front();
            // Commands are captured after their message is recorded.
            if (is_command(event->msg_id)) s->capture(*event, now);
        }
        // The runtime routes RPC requests from here, so handlers run while mutex_ is held.
        kept = s->runtime_hooks_.on_event(s->runtime_hooks_.app_user, ctx, event, now);
        ++s->generation_;
    }
    // Waiters are woken after the lock is released, and the raised generation makes wait_for test
    // its predicate again.
    s->changed_.notify_all();
    return kept;
}

bool SimController::s_progress(void* self, qn_ctx* ctx, uint32_t now) {
    auto* s = static_cast<SimController*>(self);
    bool work;
    {
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->now_ = now;
        // Runs due answers, the runtime and telemetry, all under the lock.
        work = s->progress(ctx, now);
        ++s->generation_;
    }
    s->changed_.notify_all();
    return work;
}

uint32_t SimController::s_deadline(void* self, uint32_t now) {
    auto* s = static_cast<SimController*>(self);
    std::lock_guard<std::mutex> lock(s->mutex_);
    // The deadline is the nearest of the runtime's own, each delayed answer, any pending one-shot
    // telemetry (0) and each period: status every 100 last sent at 1000 gives 70 at 1030.
    uint32_t best = s->runtime_hooks_.app_deadline(s->runtime_hooks_.app_user, now);
    auto consider = [&](uint32_t ms) { best = std::min(best, ms); };
    for (const Delayed& d : s->delayed_) {
        // The signed cast treats a due time in the past as due now: due 995 at now 1000 gives -5,
        // so 0.
        consider(static_cast<int32_t>(d.due - now) <= 0 ? 0 : d.due - now);
    }
    if (s->status_due_ || s->diagnostics_due_) consider(0);
    auto period = [&](uint32_t last, uint32_t every) {
        if (every == 0) return;
        const uint32_t age = now - last;
        // An age at or past the period means a send is due now.
        consider(age >= every ? 0 : every - age);
    };
    period(s->last_status_ms_, s->options_.status_period_ms);
    period(s->last_diagnostics_ms_, s->options_.diagnostics_period_ms);
    return best;
}

void SimController::s_result(void* self, const okp_arm_runtime_result* r) {
    // Called from inside the runtime's hooks, under the controller's lock.
    auto* s = static_cast<SimController*>(self);
    if (r->kind == OKP_ARM_RUNTIME_REQUEST_EXPIRED) {
        // Every expiry is logged. With abandon_expired the server slot is abandoned and any held
        // answer with the same cache serial removed, so release_held never answers it.
        s->expired_.push_back(r->call.reservation);
        if (s->options_.abandon_expired) {
            qn_rpc_server_abandon(s->runtime_.rpc_server, &r->call.reservation);
            std::erase_if(s->held_, [&](const Held& h) {
                return h.reservation.cache_serial == r->call.reservation.cache_serial;
            });
        }
    }
    // Cache replays and duplicates count only for reliable data the runtime handled without error.
    if (r->event_kind == QN_EVENT_RELIABLE_DATA && r->kind == OKP_ARM_RUNTIME_OK) {
        if (r->server_outcome == QN_RPC_BEGIN_CACHED) ++s->cached_;
        if (r->server_outcome == QN_RPC_BEGIN_DUPLICATE) ++s->duplicates_;
    }
    if (r->peer_changed) ++s->peer_changes_;
    // Only the newest 1024 results are kept.
    s->results_.push_back(*r);
    if (s->results_.size() > 1024) s->results_.pop_front();
}

void SimController::capture(const qn_event_t& ev, uint32_t now) {
    // Every streamed command is logged, decoded or not; only a view that fits the 512-byte buffer
    // and decodes fills the fields below.
    SimCommand c;
    c.message_id = ev.msg_id;
    c.at_ms = now;
    if (ev.len != 0) c.payload.assign(ev.payload, ev.payload + ev.len);
    const okp_arm_message_info& info = okp_arm_messages[okp_arm_message_find(ev.msg_id)];
    alignas(8) uint8_t view[512];
    if (info.view_size <= sizeof view &&
        okp_arm_view_decode(info.descriptor, ev.payload, ev.len, view) == OKP_ARM_CODEC_OK) {
        // Every streamed command ends with command_sequence, [firmware_gravity,] timestamp_us and
        // command_token.
        const okp_arm_field_descriptor* f = info.descriptor->fields;
        const uint64_t n = info.descriptor->field_count;
        // The token is the last field and the timestamp the one before it.
        std::memcpy(&c.command_token, view + f[n - 1].value_offset, sizeof c.command_token);
        std::memcpy(&c.timestamp_us, view + f[n - 2].value_offset, sizeof c.timestamp_us);
        // If the third-last field is FIXED32 it is the sequence; otherwise firmware_gravity sits
        // there and the sequence is the fourth-last.
        const okp_arm_field_descriptor& seq =
            f[n - 3].type == OKP_ARM_TYPE_FIXED32 ? f[n - 3] : f[n - 4];
        std::memcpy(&c.command_sequence, view + seq.value_offset, sizeof c.command_sequence);
        c.decoded = true;
        // Validity is judged once, against the lease as it stands when the command arrives.
        c.token_valid = SimLogic::lease_live(*this) && c.command_token == lease_token_;
        // The next status reports this as its latency reference.
        newest_command_timestamp_ = c.timestamp_us;
    }
    // The observer runs under mutex_, so it must not call the controller's locking accessors.
    if (command_observer_) command_observer_(c);
    commands_.push_back(std::move(c));
}

bool SimController::progress(qn_ctx* ctx, uint32_t now) {
    bool work = false;
    // Answers that are due go first, so that the service step below can already send one.
    std::vector<Delayed> due;
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (static_cast<int32_t>(it->due - now) <= 0) {
            due.push_back(std::move(*it));
            it = delayed_.erase(it);
        } else {
            ++it;
        }
    }
    for (Delayed& d : due) {
        d.answer();
        work = true;
    }
    // The runtime's own progress runs after the answers, then telemetry.
    if (runtime_hooks_.progress(runtime_hooks_.app_user, ctx, now)) work = true;
    if (send_telemetry(ctx, now)) work = true;
    return work;
}

bool SimController::send_telemetry(qn_ctx* ctx, uint32_t now) {
    bool work = false;
    const bool status_periodic =
        options_.status_period_ms != 0 && now - last_status_ms_ >= options_.status_period_ms;
    if (status_due_ || status_periodic) {
        arm_status_view v = status_;
        // The sequence is committed only after a successful send, so a busy link retries with the
        // same number.
        const uint32_t seq = status_seq_ + 1;
        v.seq = seq;
        v.source_timestamp_us = uint64_t{now} * 1000;
        v.latency_reference_us = newest_command_timestamp_;
        if (status_auto_) {
            for (int j = 0; j < 6; ++j) {
                // Auto motion derives positions from the sequence: sequence 7 gives 7, 7.25 and so
                // on up to 8.25, with velocities negated. set_arm_status turns it off.
                v.q[j] = static_cast<float>(seq % 100000) + 0.25f * static_cast<float>(j);
                v.dq[j] = -v.q[j];
            }
        }
        const okp_arm_send_result r = okp_arm_arm_status_send(ctx, &v, QN_TX_UNRELIABLE, now);
        if (r.kind == OKP_ARM_SEND_OK) {  // a busy link leaves it for the next step
            status_seq_ = seq;
            ++statuses_sent_;
            // Periodic states keep to their schedule rather than drifting by the lateness of
            // each step; one that is more than a period late starts the schedule afresh.
            const uint32_t period = options_.status_period_ms;
            // With period 100 and the last send at 1000, a send at 1130 sets the mark to 1100; one
            // at 1250 is two periods late and sets it to 1250. A one-shot send that is not also
            // periodic sets it to now.
            last_status_ms_ = status_periodic && now - last_status_ms_ < 2 * period
                                  ? last_status_ms_ + period
                                  : now;
            status_due_ = false;
            work = true;
        }
    }
    const bool diag_periodic = options_.diagnostics_period_ms != 0 &&
                               now - last_diagnostics_ms_ >= options_.diagnostics_period_ms;
    if (diagnostics_due_ || diag_periodic) {
        arm_diagnostics_view v = diagnostics_;
        // Uptime follows the link clock; the tick count advances only on a successful send.
        v.uptime_s = now / 1000;
        v.tick_count = diagnostics_ticks_ + 1;
        const okp_arm_send_result r = okp_arm_arm_diagnostics_send(ctx, &v, QN_TX_UNRELIABLE, now);
        if (r.kind == OKP_ARM_SEND_OK) {
            ++diagnostics_ticks_;
            ++diagnostics_sent_;
            last_diagnostics_ms_ = now;
            diagnostics_due_ = false;
            work = true;
        }
    }
    return work;
}

SimFault SimController::next_fault(int rpc) {
    auto it = script_.find(rpc);
    // An empty or absent queue gives a default SimFault. Called under mutex_.
    if (it == script_.end() || it->second.empty()) return SimFault{};
    const SimFault f = it->second.front();
    it->second.pop_front();
    return f;
}

// ---------------------------------------------------------------- scripting and state

void SimController::script(int rpc, SimFault fault, unsigned times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appends that many copies after any already queued; zero adds nothing.
    for (unsigned i = 0; i < times; ++i) script_[rpc].push_back(fault);
}

void SimController::clear_script() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Delayed and held answers already queued are left as they are.
    script_.clear();
}

void SimController::drop_outgoing(unsigned frames, SimFrames which) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    // Replaces the earlier count and filter rather than adding to them; the same holds for
    // incoming drops below.
    drop_out_ = frames;
    drop_out_which_ = which;
}

void SimController::drop_incoming(unsigned frames, SimFrames which) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    drop_in_ = frames;
    drop_in_which_ = which;
}

void SimController::release_held() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Held answers become due at the current time, so the next progress runs them.
        for (Held& h : held_) delayed_.push_back({now_, std::move(h.answer)});
        held_.clear();
    }
    notify();
}

device_info_value SimController::device_info() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}
void SimController::set_device_info(const device_info_value& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = info;
}
device_settings_value SimController::device_settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}
void SimController::set_device_settings(const device_settings_value& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
}
void SimController::set_arm_status(const arm_status_view& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops auto motion; sequence, timestamps and latency reference are still written on each
    // send.
    status_ = status;
    status_auto_ = false;
}
void SimController::set_gripper_status(float q, float dq, float tau) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves auto motion as it is.
    status_.gripper_q = q;
    status_.gripper_dq = dq;
    status_.gripper_tau = tau;
}
void SimController::set_diagnostics(const arm_diagnostics_view& diagnostics) {
    std::lock_guard<std::mutex> lock(mutex_);
    diagnostics_ = diagnostics;
}
void SimController::send_status_now() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Seen by s_deadline as due now, then sent by send_telemetry and cleared on success.
        status_due_ = true;
    }
    notify();
}
void SimController::set_telemetry_periods(uint32_t status_ms, uint32_t diagnostics_ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A period of 0 turns that periodic telemetry off.
        options_.status_period_ms = status_ms;
        options_.diagnostics_period_ms = diagnostics_ms;
    }
    notify();
}
void SimController::set_grant_duration(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only later grants use this; the running lease keeps its duration.
    options_.grant_duration_ms = ms;
}
void SimController::send_diagnostics_now() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        diagnostics_due_ = true;
    }
    notify();
}

void SimController::set_command_observer(std::function<void(const SimCommand&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    command_observer_ = std::move(observer);
}
std::vector<SimCommand> SimController::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}
std::vector<SimMessage> SimController::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy of the kept window, oldest first.
    return {messages_.begin(), messages_.end()};
}
std::vector<SimMessage> SimController::messages(uint16_t message_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SimMessage> out;
    for (const SimMessage& m : messages_) {
        if (m.message_id == message_id) out.push_back(m);
    }
    return out;
}
size_t SimController::command_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.size();
}
uint64_t SimController::requests(int rpc) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id outside the catalogue gives 0.
    return rpc >= 0 && rpc < OKP_ARM_RPC_COUNT ? requests_[rpc] : 0;
}
uint64_t SimController::cached_replays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cached_;
}
uint64_t SimController::duplicates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return duplicates_;
}
uint64_t SimController::answer_failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_failures_;
}
uint64_t SimController::statuses_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_sent_;
}
uint64_t SimController::diagnostics_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return diagnostics_sent_;
}
uint64_t SimController::peer_changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_changes_;
}
std::vector<qn_rpc_server_reservation_t> SimController::expired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
}
std::vector<okp_arm_runtime_result> SimController::results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {results_.begin(), results_.end()};
}
uint64_t SimController::lease_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a release clears the token; an expired lease still shows the old one.
    return lease_token_;
}
std::vector<SimLeaseRequest> SimController::lease_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_requests_;
}
std::vector<SimRegisterWrite> SimController::register_writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return register_writes_;
}
uint32_t SimController::lease_duration_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_duration_ms_;
}
int32_t SimController::arm_mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arm_mode_;
}
int32_t SimController::arm_control_mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arm_control_mode_;
}
int32_t SimController::gripper_control_mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gripper_control_mode_;
}
float SimController::motor_register(uint8_t motor, uint8_t register_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = registers_.find(SimLogic::register_key(motor, register_id));
    return it == registers_.end() ? 0.0f : it->second;
}

bool SimController::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    // The generation is read before the predicate, so a change after the predicate shows as a new
    // generation and is not missed. The predicate runs without the lock, so it may call the
    // locking accessors; on timeout it is tested once more.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = generation_;
        }
        if (pred()) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, end, [&] { return generation_ != seen; })) {
            lock.unlock();
            return pred();
        }
    }
}

}  // namespace veltor::test
