// The endpoint's set-up, the hooks through which the executor drives it, and its shutdown.
#include <algorithm>
#include <cstring>

#include "link/qn_rpc.h"
#include "link/qn_tx.h"
#include "sdk/okp_endpoint.h"
#include "sdk/okp_endpoint_internal.h"

namespace veltor::detail {

// Only the random source and its user pointer come from the platform environment; the two link
// settings are fixed here and lie inside the range that initialize accepts.
OkpQuillnetEndpointConfig platformEndpointConfig() {
  qn_platform_env_t env{};
  qn_platform_environment(&env);
  OkpQuillnetEndpointConfig config;
  config.random = env.random;
  config.random_user = env.random_user;
  config.max_retransmits = 2;
  config.ack_timeout_ms = 20;
  return config;
}

namespace {

// The largest 32-bit value serves as "no deadline" in the deadline hooks, so std::min with any
// real deadline yields the real one.
constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

// "RPC-OPID" read as a big-endian 64-bit number.
constexpr uint64_t kOperationIdSalt = 0x5250432D4F504944ull;

// Relaxed ordering: the counters are statistics that stats() reads one by one, and nothing else is
// ordered by them.
inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

OkpQuillnetEndpoint::OkpQuillnetEndpoint() = default;

// stop() returns at once for an endpoint never initialised; otherwise the executor is stopped
// before the inline buffers it uses are destroyed.
OkpQuillnetEndpoint::~OkpQuillnetEndpoint() { stop(); }

// Several link codes fold into one status, e.g. QN_ERR_NOT_INIT and QN_ERR_STATE both read
// NotReady; any code not listed here, positive ones included, reads Failed.
OkpEndpointStatus OkpQuillnetEndpoint::s_endpointStatus(int code) {
  switch (code) {
    case QN_OK: return OkpEndpointStatus::Ok;
    case QN_ERR_ARG: return OkpEndpointStatus::InvalidArgument;
    case QN_ERR_NOT_INIT:
    case QN_ERR_STATE: return OkpEndpointStatus::NotReady;
    case QN_ERR_MODE: return OkpEndpointStatus::Unsupported;
    case QN_ERR_DEST_SMALL:
    case QN_ERR_OCCUPIED: return OkpEndpointStatus::NoCapacity;
    case QN_ERR_NOTHING: return OkpEndpointStatus::UnknownOperation;
    case QN_ERR_BUSY:
    case QN_ERR_NO_ROOM: return OkpEndpointStatus::Busy;
    case QN_ERR_CANCELLED: return OkpEndpointStatus::Cancelled;
    default: return OkpEndpointStatus::Failed;
  }
}

uint32_t OkpQuillnetEndpoint::s_operationIdSeed(uint64_t drawn) {
  // SplitMix64 of the salted value, folded to 32 bits. The runtime's client counts ids up from
  // the seed and never wraps, so the seed keeps to 31 bits: at least 2^31 ids are always left.
  uint64_t x = (drawn ^ kOperationIdSalt) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  // The two 32-bit halves are XORed and the top bit is masked off; a result of 0 becomes 1, e.g. a
  // fold of 0x80000000 masks to 0 and is returned as 1.
  const auto folded = static_cast<uint32_t>((x >> 32) ^ (x & 0xFFFFFFFFull)) & 0x7FFFFFFFu;
  return folded == 0 ? 1u : folded;
}

// ---------------------------------------------------------------- set-up

OkpEndpointStatus OkpQuillnetEndpoint::initialize(const OkpQuillnetEndpointConfig& config) {
  // Checked before anything else: an ack timeout of 0 returns InvalidArgument without the lock
  // being taken or the random source drawn.
  if (config.ack_timeout_ms < 1 || config.ack_timeout_ms > 0x7FFFFFFE) {
    return OkpEndpointStatus::InvalidArgument;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second initialize answers NotReady and leaves the first set-up as it was.
    if (initialized_) return OkpEndpointStatus::NotReady;
  }

  // A non-zero code from the random source passes through s_endpointStatus, so an unlisted code
  // reads Failed; a drawn value of 0 is refused as NotReady.
  if (config.random == nullptr) return s_endpointStatus(QN_ERR_ARG);
  uint64_t drawn = 0;
  const int drew = config.random(config.random_user, &drawn);
  if (drew != 0) return s_endpointStatus(drew);
  if (drawn == 0) return s_endpointStatus(QN_ERR_STATE);

  okp_arm_runtime_config rc{};
  int code = okp_arm_runtime_config_defaults(&rc);
  if (code != 0) return s_endpointStatus(code);
  // The defaults are overridden for the RPC client before enable_client, and the seed comes from
  // the same drawn value that becomes the link session id below.
  rc.rpc_client_slot_count = 8;
  rc.rpc_client_response_capacity = 256;
  rc.rpc_client_operation_id_seed = s_operationIdSeed(drawn);
  code = okp_arm_runtime_config_enable_client(&rc);
  if (code != 0) return s_endpointStatus(code);

  okp_arm_runtime_storage_requirements need{};
  code = okp_arm_runtime_requirements(&rc, &need);
  if (code != 0) return s_endpointStatus(code);
  // The runtime's needs are checked against the inline 4096-byte storage and its 16-byte alignment
  // before init touches it; a mismatch is ProtocolError.
  if (need.size > sizeof runtimeStorage_ || need.alignment > 16) {
    return OkpEndpointStatus::ProtocolError;
  }
  const okp_arm_runtime_storage block{runtimeStorage_, sizeof runtimeStorage_};
  code = okp_arm_runtime_init(&runtime_, &rc, &block);
  if (code != 0) return s_endpointStatus(code);
  // Recorded only once the runtime is initialised; stats() reports it.
  runtimeStorageBytes_.store(need.size);

  // COBS framing without CRC; the payload and unit sizes match the sizes of txPayload_ and of the
  // frame buffers.
  qn_config_t link{};
  link.max_payload = 256;
  link.framing = QN_FRAMING_COBS;
  link.crc_kind = QN_CRC_NONE;
  link.session_id = drawn;
  link.max_retransmits = config.max_retransmits;
  link.ack_timeout_ms = config.ack_timeout_ms;
  link.max_unit = 320;
  qn_storage_t storage{};
  storage.tx_payload = {txPayload_, sizeof txPayload_};
  storage.tx_frame = {txFrame_, sizeof txFrame_};
  storage.ack_frame = {ackFrame_, sizeof ackFrame_};
  storage.rx_ring = {rxRing_, sizeof rxRing_};
  storage.rx_frame = {rxFrame_, sizeof rxFrame_};
  code = executor_.initialize(link, storage, qn_clock{&quillnet::host::monotonic_now_ms, nullptr});
  if (code != 0) return s_endpointStatus(code);

  // Every hook receives this object as its user pointer, and each static hook casts it back.
  quillnet::host::ExecutorHooks hooks{};
  hooks.user = this;
  hooks.service = &OkpQuillnetEndpoint::s_transportService;
  hooks.quiesce = &OkpQuillnetEndpoint::s_quiesce;
  hooks.applicationProgress = &OkpQuillnetEndpoint::s_applicationProgress;
  hooks.applicationDeadline = &OkpQuillnetEndpoint::s_applicationDeadline;
  hooks.adapterDeadline = &OkpQuillnetEndpoint::s_transportDeadline;
  hooks.onEvent = &OkpQuillnetEndpoint::s_onEvent;
  code = executor_.setHooks(hooks);
  if (code != 0) return s_endpointStatus(code);

  // Senders see no command capabilities until the executor records them.
  capabilities_.store(0);
  // initialized_ is set last, under the lock, so a failure at any earlier step leaves the endpoint
  // uninitialised.
  std::lock_guard<std::mutex> lock(mutex_);
  initialized_ = true;
  return OkpEndpointStatus::Ok;
}

OkpEndpointStatus OkpQuillnetEndpoint::setSink(SinkFn sink, void* user) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A missing sink and an uninitialised endpoint both answer InvalidArgument, not NotReady.
    if (!initialized_ || sink == nullptr) return OkpEndpointStatus::InvalidArgument;
  }
  return s_endpointStatus(executor_.setSink(sink, user));
}

OkpEndpointStatus OkpQuillnetEndpoint::feedBytes(const uint8_t* data, size_t length,
                                                 size_t& consumed) {
  // No lock and no state check here; the executor's own code answers.
  return s_endpointStatus(executor_.feedBytes(data, length, consumed));
}

OkpEndpointStatus OkpQuillnetEndpoint::attachDirectTransport(Transport& transport) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Attaching is allowed once, between initialize and start, and only for a transport that
    // supports the direct link; each other case answers NotReady.
    if (!initialized_ || started_ || stopped_ || transport_ != nullptr ||
        !transport.usesDirectQuillnet()) {
      return OkpEndpointStatus::NotReady;
    }
  }
  const int code =
      transport.attachQuillnet(executor_.context(), &OkpQuillnetEndpoint::s_transportWake, this);
  if (code != 0) return s_endpointStatus(code);
  // A transport without a thread of its own (UDP) is waited on by the executor itself.
  if (const int fd = transport.quillnetWaitDescriptor(); fd >= 0) {
    // The executor watches this descriptor and, when it is readable, calls s_transportReadable
    // with the transport as its argument.
    executor_.setWaitDescriptor({fd, &OkpQuillnetEndpoint::s_transportReadable, &transport});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored only after the attach succeeded, so a failed attach leaves transport_ null and can be
  // retried.
  transport_ = &transport;
  return OkpEndpointStatus::Ok;
}

OkpEndpointStatus OkpQuillnetEndpoint::setCallbacks(StatusCallback on_status,
                                                    DiagnosticsCallback on_diagnostics,
                                                    void* user) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_ || started_ || stopped_) return OkpEndpointStatus::NotReady;
  onStatus_ = on_status;
  onDiagnostics_ = on_diagnostics;
  callbackUser_ = user;
  return OkpEndpointStatus::Ok;
}

OkpEndpointStatus OkpQuillnetEndpoint::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || started_ || stopped_) return OkpEndpointStatus::NotReady;
    // started_ is claimed under the lock before the executor starts, so a concurrent second start
    // answers NotReady; a failed start clears it again so start may be retried.
    started_ = true;
  }
  const int code = executor_.start();
  if (code != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    return s_endpointStatus(code);
  }
  return OkpEndpointStatus::Ok;
}

void OkpQuillnetEndpoint::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return;
  }
  // The lock is not held here: the executor's hooks take mutex_ themselves. Afterwards stopped_
  // keeps start from running again.
  executor_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
  stopped_ = true;
}

OkpEndpointStats OkpQuillnetEndpoint::stats() const {
  // Each counter is read on its own, so the result is not one atomic snapshot of all of them.
  const auto r = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  OkpEndpointStats s;
  s.events_delivered = r(counters_.events_delivered);
  s.event_errors = r(counters_.event_errors);
  s.progress_rounds = r(counters_.progress_rounds);
  s.rpc_timeouts = r(counters_.rpc_timeouts);
  s.latest_acquired = r(counters_.latest_acquired);
  s.latest_released = r(counters_.latest_released);
  s.operations_started = r(counters_.operations_started);
  s.operations_finished = r(counters_.operations_finished);
  s.operations_cancelled = r(counters_.operations_cancelled);
  s.runtime_storage_bytes = runtimeStorageBytes_.load();
  return s;
}

// ---------------------------------------------------------------- executor hooks

int OkpQuillnetEndpoint::s_transportService(void* self) {
  // The pointer is set before the executor starts and never cleared, so its thread reads it
  // without the lock.
  Transport* transport = static_cast<OkpQuillnetEndpoint*>(self)->transport_;
  // With no attached transport (the byte-fed way) there is nothing to service.
  return transport != nullptr ? transport->serviceQuillnet() : QN_OK;
}

void OkpQuillnetEndpoint::s_quiesce(void* self) {
  auto* ep = static_cast<OkpQuillnetEndpoint*>(self);
  // The transport is quiesced first; then the slots and the lease are settled.
  if (ep->transport_ != nullptr) ep->transport_->quiesceQuillnet();
  ep->s_stopOnOwner();
}

bool OkpQuillnetEndpoint::s_applicationProgress(void* self, qn_ctx& ctx, uint32_t now) {
  return static_cast<OkpQuillnetEndpoint*>(self)->s_progress(ctx, now);
}

// The earliest of the runtime's hint, the lease timer and the active call's resend time. Example:
// a held lease due for renewal in 400 ms and a runtime hint of 250 give 250; with no hint and no
// lease or call, kNoDeadline.
uint32_t OkpQuillnetEndpoint::s_applicationDeadline(const void* self, uint32_t now) {
  auto* ep = const_cast<OkpQuillnetEndpoint*>(static_cast<const OkpQuillnetEndpoint*>(self));
  uint32_t best = kNoDeadline;
  uint32_t hint = kNoDeadline;
  if (okp_arm_runtime_get_deadline_hint(&ep->runtime_, now, &hint) == 0) best = hint;
  std::lock_guard<std::mutex> lock(ep->mutex_);
  // A held lease waits for its renewal time; while a renewal is queued or running the expiry time
  // counts instead, so the lease can be expired on time.
  switch (ep->lease_.state) {
    case OkpLeaseState::Held:
      best = std::min(best, s_until(now, ep->renewalDeadline_));
      break;
    case OkpLeaseState::RenewQueued:
    case OkpLeaseState::Renewing:
      best = std::min(best, s_until(now, ep->expiryDeadline_));
      break;
    default:
      break;
  }
  // A call put back because the link's transmit slot was taken is tried again soon, whatever
  // else the link is waiting for.
  if (ep->active_ == kNoSlot && ep->s_findQueuedSlot() != kNoSlot) best = std::min(best, 1u);
  // The running call's request goes again when its answer has not come by then.
  if (ep->active_ != kNoSlot && ep->s_resendWaiting(ep->slots_[ep->active_])) {
    best = std::min(best, s_until(now, ep->slots_[ep->active_].next_send_ms));
  }
  return best;
}

uint32_t OkpQuillnetEndpoint::s_transportDeadline(const void* self, uint32_t now) {
  const Transport* transport = static_cast<const OkpQuillnetEndpoint*>(self)->transport_;
  return transport != nullptr ? transport->quillnetDeadlineHint(now) : kNoDeadline;
}

int OkpQuillnetEndpoint::s_onEvent(void* self, qn_ctx& ctx, const qn_event_t& event,
                                   uint32_t now) {
  auto* ep = static_cast<OkpQuillnetEndpoint*>(self);
  bump(ep->counters_.events_delivered);
  const okp_arm_runtime_result r = okp_arm_runtime_dispatch_event(&ctx, &event, &ep->runtime_, now);
  // Kinds above OKP_ARM_RUNTIME_NON_RX_EVENT are counted as event errors; 1 is returned only when
  // the runtime consumed the event.
  if (r.kind > OKP_ARM_RUNTIME_NON_RX_EVENT) bump(ep->counters_.event_errors);
  return r.consumed != 0 ? 1 : 0;
}

void OkpQuillnetEndpoint::s_transportReadable(void* transport) {
  static_cast<Transport*>(transport)->quillnetDescriptorReady();
}

void OkpQuillnetEndpoint::s_transportWake(void* self) noexcept {
  // A null endpoint pointer is ignored; noexcept because the transport calls it from its own
  // context.
  if (self != nullptr) static_cast<OkpQuillnetEndpoint*>(self)->executor_.notify();
}

bool OkpQuillnetEndpoint::s_progress(qn_ctx& ctx, uint32_t now) {
  // One round in a fixed order: runtime service, outbox drain, the active call's end, lease
  // expiry, renewal scheduling, then the next queued call. The round reports work when any step
  // did.
  bump(counters_.progress_rounds);
  bool work = false;
  okp_arm_runtime_service_result service{};
  if (okp_arm_runtime_service(&ctx, &runtime_, now, &service) == 0 &&
      service.poll.client_expired != 0) {
    bump(counters_.rpc_timeouts, service.poll.client_expired);
    work = true;
  } else if (service.sent != 0) {
    work = true;
  }
  if (s_drainLatest()) work = true;
  if (s_finishActive(ctx, now)) work = true;
  if (s_expireLease(now)) work = true;
  if (s_scheduleRenewal(now)) work = true;
  if (s_startNext(ctx, now)) work = true;
  return work;
}

// ---------------------------------------------------------------- shutdown

void OkpQuillnetEndpoint::s_stopOnOwner() {
  // The running call's runtime id is read under the lock, but its link transfer and RPC call are
  // cancelled outside it.
  uint32_t running = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ != kNoSlot) running = slots_[active_].runtime_operation_id;
  }
  if (running != 0) {
    qn_ctx& ctx = executor_.context();
    qn_rpc_client_result call{};
    // When the runtime no longer knows the call, the cancels are skipped, but the operation is
    // still released and counted as finished and cancelled.
    if (qn_rpc_client_get(runtime_.rpc_client, running, &call) == 0) {
      if (call.tx_id != 0) {
        qn_tx_cancel(&ctx, call.tx_id);
        qn_tx_result_t taken{};
        qn_tx_take(&ctx, call.tx_id, &taken);
      }
      if (!s_terminal(s_operationState(call.state))) {
        qn_rpc_client_cancel(runtime_.rpc_client, running);
      }
    }
    s_releaseRuntimeOperation(running);
    bump(counters_.operations_finished);
    bump(counters_.operations_cancelled);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < kSlotCount; ++i) {
    OperationSlot& slot = slots_[i];
    if (!slot.in_use || s_terminal(slot.state)) continue;
    // Renewals and abandoned calls have nobody to take them, so their slots are freed; other
    // unfinished slots stay occupied and read Cancelled until a caller takes them.
    if (slot.renewal || slot.abandoned) {
      s_freeSlot(i);
    } else {
      slot.state = OkpOperationState::Cancelled;
      slot.status = OkpEndpointStatus::Cancelled;
    }
  }
  active_ = kNoSlot;
  lease_ = OkpControlLease{};
  lease_.status = OkpEndpointStatus::Cancelled;
  // Nothing submitted from here on could ever run: later calls answer NotReady.
  started_ = false;
  stopped_ = true;
  // Wakes every waitOperation so each waiter sees its call's Cancelled state.
  changed_.notify_all();
}

}  // namespace veltor::detail
