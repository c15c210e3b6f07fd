// The connection core: handshake, shutdown, link glue, telemetry intake, the connection state and
// the remote commands. The control loops and the senders are in arm_loops.cpp.
#include "sdk/arm_impl.h"

#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include "link/qn_link.h"
#include "sdk/arm_operations.h"
#include "sdk/exception.h"
#include "sdk/interrupt.h"

namespace veltor {

namespace {

using detail::OkpEndpointStatus;
using detail::OkpLeaseState;
using detail::OkpOperationResult;
using detail::OkpSubmitResult;
using Status = OkpEndpointStatus;
using namespace std::chrono_literals;

// Remote-call timeouts and waits.
constexpr uint32_t kCallTimeoutMs = 500;
constexpr auto kCallWait = 750ms;
constexpr uint32_t kHandshakeTimeoutMs = 1000;
constexpr auto kHandshakeWait = 1500ms;
constexpr uint32_t kHomeTimeoutMs = 10000;
constexpr auto kHomeWait = 10500ms;
constexpr uint32_t kReleaseTimeoutMs = 100;
constexpr auto kReleaseWait = 250ms;
constexpr uint32_t kLeaseMs = 2000;
constexpr uint32_t kHomeLeaseMs = 15000;

bool holdsLease(OkpLeaseState state) {
  return state == OkpLeaseState::Held || state == OkpLeaseState::RenewQueued ||
         state == OkpLeaseState::Renewing;
}

// Waits for a call with a value and settles it in one step with the endpoint's typed take,
// which fills `out` when the call succeeded.
template <class T>
Status s_settleValue(detail::OkpQuillnetEndpoint& endpoint, uint64_t id,
                     std::chrono::milliseconds wait, OkpOperationResult& result,
                     Status (detail::OkpQuillnetEndpoint::*take)(uint64_t, OkpOperationResult&, T&),
                     T& out) {
  return detail::s_settleTyped(endpoint, id, wait, result,
                               [&](OkpOperationResult& r) { return (endpoint.*take)(id, r, out); });
}

}  // namespace

namespace detail {

std::string s_failureText(const char* label, OkpEndpointStatus status) {
  return std::string(label) + " failed (endpoint=" +
         std::to_string(static_cast<unsigned>(status)) + ")";
}

std::string s_failureText(const char* label, OkpEndpointStatus status,
                          const OkpOperationResult& result) {
  return std::string(label) + " failed (endpoint=" +
         std::to_string(static_cast<unsigned>(status)) +
         ", domain=" + std::to_string(result.domain) + ", link=" + std::to_string(result.link) +
         ")";
}

}  // namespace detail

// ---------------------------------------------------------------- construction and shutdown

ArmImpl::ArmImpl(std::unique_ptr<Transport> transport, std::string usb_serial)
    : transport_(std::move(transport)) {
  if (!transport_) {
    throw NetworkException("ArmImpl requires a transport", std::error_code(0, std::system_category()));
  }

  // The endpoint draws the link session id and the first operation id from the platform's
  // random source; the platform clock is not used (the executor keeps its own).
  Status s = endpoint_.initialize(detail::platformEndpointConfig());
  if (s != Status::Ok) {
    throw ProtocolException(detail::s_failureText("Quillnet endpoint initialization", s));
  }

  direct_ = transport_->usesDirectQuillnet();
  if (direct_) {
    s = endpoint_.attachDirectTransport(*transport_);
    if (s != Status::Ok) {
      const std::error_code error = transport_->lastError();
      if (error.value() != 0) {
        throw NetworkException("Quillnet direct transport setup failed: " + error.message(), error);
      }
      throw ProtocolException(detail::s_failureText("Quillnet direct transport setup", s));
    }
  } else {
    s = endpoint_.setSink(&ArmImpl::s_wireSink, this);
    if (s != Status::Ok) {
      throw ProtocolException(detail::s_failureText("Quillnet transport sink setup", s));
    }
  }

  s = endpoint_.setCallbacks(&ArmImpl::s_onArmStatus, &ArmImpl::s_onDiagnostics, this);
  if (s != Status::Ok) throw ProtocolException(detail::s_failureText("Quillnet callback setup", s));

  if (!direct_) transport_->setReceiveCallback(&ArmImpl::s_onPhysData, this);
  s = endpoint_.start();
  if (s != Status::Ok) {
    if (!direct_) transport_->setReceiveCallback(nullptr, nullptr);
    throw ProtocolException(detail::s_failureText("Quillnet endpoint start", s));
  }

  try {
    DeviceInfo info = s_fetchDeviceInfo();
    {
      std::lock_guard<std::mutex> lock(cacheMutex_);
      deviceInfo_ = info;
    }
    const Version& v = info.protocol_version;
    if (!isProtocolVersionCompatible(v)) {
      throw IncompatibleVersionException("unsupported OKP protocol version " +
                                         std::to_string(v.major) + "." + std::to_string(v.minor) +
                                         "." + std::to_string(v.patch));
    }
    if (!usb_serial.empty() && !info.serial_number.empty() && usb_serial != info.serial_number) {
      throw IncompatibleVersionException("USB serial and firmware serial do not match");
    }
    s_requireOperation(endpoint_.acquireControlLease(kLeaseMs, kHandshakeTimeoutMs),
                       kHandshakeWait, "AcquireControlLease");
    s_fetchDeviceSettings();
  } catch (...) {
    // A lease granted before the failure goes back, as when a connection closes: a controller
    // that takes one holder at a time would otherwise refuse a retry until it expired.
    s_releaseLease();
    s_shutdownEndpoint();
    throw;
  }
}

ArmImpl::~ArmImpl() {
  stop();
  s_releaseLease();
  s_shutdownEndpoint();
}

// Gives a granted lease back: a 100 ms call, waited for at most 250 ms, its outcome ignored. It
// goes out at once: a call an interrupted caller gave up, still running, is ended first. The
// wait goes undisturbed (an interruption of the caller must not keep the lease with the
// controller), and nothing leaves here: the connection is closing in any case.
void ArmImpl::s_releaseLease() noexcept {
  const detail::InterruptScope undisturbed(nullptr, nullptr);
  try {
    if (endpoint_.controlLease().token != 0) {
      endpoint_.cancelAbandoned();
      s_operationSucceeded(endpoint_.releaseControlLease(kReleaseTimeoutMs), kReleaseWait);
    }
  } catch (...) {
  }
}

void ArmImpl::s_shutdownEndpoint() {
  if (transport_ && !direct_) transport_->setReceiveCallback(nullptr, nullptr);
  endpoint_.stop();
}

// ---------------------------------------------------------------- fetches

DeviceInfo ArmImpl::s_fetchDeviceInfo() {
  const OkpSubmitResult submitted = endpoint_.getDeviceInfo(kHandshakeTimeoutMs);
  if (submitted.status != Status::Ok) {
    throw ProtocolException(detail::s_failureText("GetDeviceInfo submit", submitted.status));
  }
  DeviceInfo info;
  OkpOperationResult r;
  const Status s = s_settleValue(endpoint_, submitted.id, kHandshakeWait, r,
                                 &detail::OkpQuillnetEndpoint::takeDeviceInfo, info);
  if (s != Status::Ok) throw ProtocolException(detail::s_failureText("GetDeviceInfo", s, r));
  return info;
}

void ArmImpl::s_fetchDeviceSettings() {
  const OkpSubmitResult submitted = endpoint_.getDeviceSettings(kHandshakeTimeoutMs);
  if (submitted.status != Status::Ok) {
    throw ProtocolException(detail::s_failureText("GetDeviceSettings submit", submitted.status));
  }
  DeviceSettings settings;
  OkpOperationResult r;
  const Status s = s_settleValue(endpoint_, submitted.id, kHandshakeWait, r,
                                 &detail::OkpQuillnetEndpoint::takeDeviceSettings, settings);
  if (s != Status::Ok) throw ProtocolException(detail::s_failureText("GetDeviceSettings", s, r));
  std::lock_guard<std::mutex> lock(cacheMutex_);
  deviceSettings_ = settings;
  firmwarePeriodUs_.store(settings.firmware_period_us, std::memory_order_relaxed);
}

uint64_t ArmImpl::commandCapabilities() const {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  return deviceInfo_.command_capabilities;
}

// ---------------------------------------------------------------- waiting for calls

void ArmImpl::s_requireOperation(OkpSubmitResult submitted, std::chrono::milliseconds wait,
                                 const char* label) {
  if (submitted.status != Status::Ok) {
    throw CommandException(detail::s_failureText(label, submitted.status));
  }
  OkpOperationResult r;
  const Status s = detail::s_settleOperation(endpoint_, submitted.id, wait, r);
  if (s != Status::Ok) throw CommandException(detail::s_failureText(label, s, r));
}

bool ArmImpl::s_operationSucceeded(OkpSubmitResult submitted, std::chrono::milliseconds wait) {
  if (submitted.status != Status::Ok) return false;
  OkpOperationResult r;
  return detail::s_settleOperation(endpoint_, submitted.id, wait, r) == Status::Ok;
}

// The endpoint renews a held lease by itself and refuses another lease call while a renewal is
// queued or on its way. A caller changing the lease's duration (home's extension and restore)
// would then fail for no fault of the controller: a 15 s extension's renewal falls due at 7.5 s
// and queues behind a home of up to 10 s, and the ordinary renewal runs every second. So the
// acquire waits for that renewal to end, until `deadline`, and then asks again.
OkpSubmitResult ArmImpl::s_acquireLease(uint32_t lease_ms, uint32_t timeout_ms,
                                        std::chrono::steady_clock::time_point deadline,
                                        bool end_once_granted) {
  for (;;) {
    const OkpSubmitResult submitted = endpoint_.acquireControlLease(lease_ms, timeout_ms);
    if (submitted.status != Status::Busy) return submitted;
    // Busy means another lease call was queued or on its way at the submission. The lease read
    // now may already show that call ended, so the refusal alone decides: it is tried again.
    if (leaseRefusedSeam_) leaseRefusedSeam_(lease_ms);
    if (end_once_granted && s_leaseGrantedAsAsked(lease_ms)) return submitted;
    if (std::chrono::steady_clock::now() >= deadline) return submitted;
    detail::s_throwIfInterrupted();
    std::this_thread::sleep_for(1ms);
  }
}

// Whether the lease held now was granted last to a call that asked for `lease_ms`. Its next
// renewal may be queued or on its way already: that changes nothing of what was granted.
bool ArmImpl::s_leaseGrantedAsAsked(uint32_t lease_ms) const {
  const detail::OkpControlLease lease = endpoint_.controlLease();
  return holdsLease(lease.state) && lease.asked_ms == lease_ms;
}

// ---------------------------------------------------------------- link glue and telemetry

int ArmImpl::s_wireSink(void* user, uint32_t, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0 || user == nullptr) return 3;
  try {
    return static_cast<ArmImpl*>(user)->transport_->send(data, length) ? 0 : 3;
  } catch (...) {
    return 3;
  }
}

void ArmImpl::s_onPhysData(void* user, const uint8_t* data, size_t length) {
  if (user == nullptr) return;
  static_cast<ArmImpl*>(user)->s_feedBytes(data, length);
}

void ArmImpl::s_feedBytes(const uint8_t* data, size_t length) {
  size_t offset = 0;
  while (offset < length) {
    size_t consumed = 0;
    const Status s = endpoint_.feedBytes(data + offset, length - offset, consumed);
    offset += consumed;
    if (consumed == 0 || s != Status::Ok) return;  // the rest is dropped
  }
}

void ArmImpl::s_onArmStatus(void* user, const detail::OkpArmStatusSnapshot& status) noexcept {
  auto* self = static_cast<ArmImpl*>(user);
  if (self == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(self->stateMutex_);
    self->latestState_ = static_cast<const ArmState&>(status);
    self->latestSequence_ = status.slot_sequence;
  }
  self->latestArrival_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                             std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(self->latencyMutex_);
    self->estimator_.markReceived(status.latency_reference_us, detail::s_nowUs());
  }
  // Stored first, flagged second: a loop clears the flag before it takes the state, so no stored
  // state waits unseen while the loop sleeps.
  if (!self->statusPending_.exchange(true)) self->wake_.release();
}

void ArmImpl::s_onDiagnostics(void* user, const ArmDiagnostics& diagnostics) noexcept {
  auto* self = static_cast<ArmImpl*>(user);
  if (self == nullptr) return;
  std::lock_guard<std::mutex> lock(self->stateMutex_);
  self->latestDiagnostics_ = diagnostics;
}

// ---------------------------------------------------------------- state

bool ArmImpl::s_takeLatestState(ArmState& out) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (latestSequence_ == 0 || latestSequence_ == takenSequence_) return false;
  out = latestState_;
  takenSequence_ = latestSequence_;
  return true;
}

ArmState ArmImpl::readOnce() {
  ArmState state{};
  s_takeLatestState(state);
  return state;
}

ArmDiagnostics ArmImpl::readDiagnostics() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return latestDiagnostics_;
}

ArmState ArmImpl::s_latestState() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return latestState_;
}

ArmConnectionState ArmImpl::connectionState() const {
  if (!transport_) return ArmConnectionState::Closed;
  switch (transport_->connectionState()) {
    case 2: return ArmConnectionState::Disconnected;
    case 3: return ArmConnectionState::Reconnecting;
    case 4: return ArmConnectionState::Closed;
    default: break;
  }
  return holdsLease(endpoint_.controlLease().state) ? ArmConnectionState::Ready
                                                    : ArmConnectionState::ControlUnavailable;
}

bool ArmImpl::waitUntilReady(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (timeout.count() < 0) return false;
  // A timeout beyond the clock's range (milliseconds::max() for "however long it takes") is
  // the clock's end: added as it is, it would overflow into a deadline already past.
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const Clock::time_point deadline = timeout >= room ? Clock::time_point::max() : now + timeout;
  const auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0ms : left;
  };
  for (;;) {
    const ArmConnectionState state = connectionState();
    if (state == ArmConnectionState::Ready) return true;
    if (state == ArmConnectionState::Closed) return false;
    if (Clock::now() >= deadline) return connectionState() == ArmConnectionState::Ready;
    if (state == ArmConnectionState::ControlUnavailable &&
        s_operationSucceeded(endpoint_.acquireControlLease(kLeaseMs, kCallTimeoutMs),
                             std::min<std::chrono::milliseconds>(kCallWait, remaining()))) {
      return true;
    }
    if (Clock::now() >= deadline) return connectionState() == ArmConnectionState::Ready;
    const auto nap = std::min<std::chrono::milliseconds>(50ms, remaining());
    if (nap.count() > 0) std::this_thread::sleep_for(nap);
    detail::s_throwIfInterrupted();
  }
}

// ---------------------------------------------------------------- remote commands

void ArmImpl::enable() {
  s_requireOperation(endpoint_.setArmMode(detail::OkpArmMode::Pc, kCallTimeoutMs), kCallWait,
                     "Enable");
}

void ArmImpl::drag() {
  s_requireOperation(endpoint_.setArmMode(detail::OkpArmMode::Drag, kCallTimeoutMs), kCallWait,
                     "Drag");
}

void ArmImpl::disable() {
  s_requireOperation(endpoint_.setArmMode(detail::OkpArmMode::Disabled, kCallTimeoutMs),
                     kCallWait, "Disable");
}

void ArmImpl::home() {
  s_requireOperation(s_acquireLease(kHomeLeaseMs, kHandshakeTimeoutMs,
                                    std::chrono::steady_clock::now() + kHandshakeWait, false),
                     kHandshakeWait, "ExtendControlLeaseForHome");
  try {
    s_requireOperation(endpoint_.home(kHomeTimeoutMs), kHomeWait, "Home");
  } catch (const CommandException&) {
    // A home that failed still asks for the ordinary lease back.
    s_restoreLease(false);
    throw;
  } catch (const detail::Interrupted&) {
    // The home runs on at the controller, and the link with it: the ordinary lease is asked for
    // by the endpoint as soon as that call lets it, without anybody waiting here.
    endpoint_.setRenewalDuration(kLeaseMs, true);
    throw;
  }
  s_restoreLease(true);
}

// Homing's restore of the ordinary lease. From the moment it is asked for, every automatic
// renewal asks the ordinary duration, so no request for the extended lease follows the home, and
// a restore that does not land is sent again by the endpoint as a renewal (at once, and again
// after every unanswered try) while the lease lasts. It has landed when its own call succeeds,
// or when such a renewal is granted within its wait: also while its own acquire is still refused
// behind that renewal, which then carries what the restore asks for. Only otherwise does it fail,
// thrown when `required`. An interruption leaves the restore to the endpoint: it is never
// withdrawn.
void ArmImpl::s_restoreLease(bool required) {
  constexpr const char* kLabel = "RestoreControlLeaseAfterHome";
  const auto renewAtOnce = [&] { endpoint_.setRenewalDuration(kLeaseMs, true); };
  endpoint_.setRenewalDuration(kLeaseMs, false);
  try {
    const OkpSubmitResult submitted = s_acquireLease(
        kLeaseMs, kHandshakeTimeoutMs, std::chrono::steady_clock::now() + kHandshakeWait, true);
    if (submitted.status == Status::Busy && s_leaseGrantedAsAsked(kLeaseMs)) return;
    if (submitted.status != Status::Ok) {
      renewAtOnce();
      if (required) throw CommandException(detail::s_failureText(kLabel, submitted.status));
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeWait;
    OkpOperationResult r;
    const Status s = detail::s_settleOperation(endpoint_, submitted.id, kHandshakeWait, r);
    if (s == Status::Ok) return;
    renewAtOnce();
    // Ended without the controller's answer (not refused by it, not still running when the
    // wait ran out): the endpoint's retries may still land in time.
    const bool unanswered =
        s != Status::RemoteError && s != Status::ProtocolError && s != Status::Busy;
    if (unanswered && s_awaitLeaseGrant(deadline)) return;
    if (required) throw CommandException(detail::s_failureText(kLabel, s, r));
  } catch (const detail::Interrupted&) {
    renewAtOnce();
    throw;
  }
}

// After a lease call that ended unanswered (the lease held, its status that call's failure):
// whether a renewal of the ordinary duration is granted before `deadline`.
bool ArmImpl::s_awaitLeaseGrant(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (s_leaseGrantedAsAsked(kLeaseMs)) return true;
    if (!holdsLease(endpoint_.controlLease().state) ||
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    detail::s_throwIfInterrupted();
    std::this_thread::sleep_for(2ms);
  }
}

void ArmImpl::automaticErrorRecovery() {
  s_requireOperation(endpoint_.clearFaults(kCallTimeoutMs), kCallWait, "ClearFaults");
  for (uint8_t joint = 0; joint < 6; ++joint) {
    s_requireOperation(endpoint_.clearError(joint, kCallTimeoutMs), kCallWait, "ClearError");
  }
}

std::optional<float> ArmImpl::readMotorRegister(uint8_t motor, MotorRegister reg) {
  if (!s_validJointId(motor)) return std::nullopt;
  const OkpSubmitResult submitted = endpoint_.readMotorRegister(
      s_wireJointId(motor), static_cast<uint8_t>(reg), kCallTimeoutMs);
  if (submitted.status != Status::Ok) return std::nullopt;
  float value = 0.0f;
  OkpOperationResult r;
  const Status s = s_settleValue(endpoint_, submitted.id, kCallWait, r,
                                 &detail::OkpQuillnetEndpoint::takeMotorRegister, value);
  if (s != Status::Ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool ArmImpl::writeMotorRegister(uint8_t motor, MotorRegister reg, float value) {
  if (!s_validJointId(motor) || !std::isfinite(value)) return false;
  return s_operationSucceeded(endpoint_.writeMotorRegister(s_wireJointId(motor),
                                                           static_cast<uint8_t>(reg), value,
                                                           kCallTimeoutMs),
                              kCallWait);
}

bool ArmImpl::storeParameters(uint8_t motor) {
  if (!s_validJointId(motor)) return false;
  return s_operationSucceeded(endpoint_.storeMotorParameters(s_wireJointId(motor), kCallTimeoutMs),
                              kCallWait);
}

bool ArmImpl::setZeroPoint(uint8_t motor) {
  if (!s_validJointId(motor)) return false;
  return s_operationSucceeded(endpoint_.setMotorZero(s_wireJointId(motor), kCallTimeoutMs),
                              kCallWait);
}

bool ArmImpl::setCustomName(std::string_view name) {
  if (!s_operationSucceeded(endpoint_.setDeviceInfo(name, kCallTimeoutMs), kCallWait)) return false;
  try {
    DeviceInfo info = s_fetchDeviceInfo();
    std::lock_guard<std::mutex> lock(cacheMutex_);
    deviceInfo_ = std::move(info);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool ArmImpl::setDeviceSettings(const DeviceSettings& settings) {
  const OkpSubmitResult submitted = endpoint_.setDeviceSettings(settings, kCallTimeoutMs);
  if (submitted.status != Status::Ok) return false;
  DeviceSettings stored;
  OkpOperationResult r;
  const Status s = s_settleValue(endpoint_, submitted.id, kCallWait, r,
                                 &detail::OkpQuillnetEndpoint::takeDeviceSettings, stored);
  if (s != Status::Ok) return false;
  std::lock_guard<std::mutex> lock(cacheMutex_);
  deviceSettings_ = stored;
  firmwarePeriodUs_.store(stored.firmware_period_us, std::memory_order_relaxed);
  return true;
}

}  // namespace veltor
