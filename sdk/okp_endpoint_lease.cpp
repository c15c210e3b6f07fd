// The control lease: acquire and release through the operation slots, renewal at half the
// granted duration and again after a renewal the controller did not answer, local expiry of a
// lease whose renewal has not succeeded in time.
#include <algorithm>

#include "sdk/okp_endpoint.h"
#include "sdk/okp_endpoint_internal.h"

namespace veltor::detail {

namespace {

using Status = OkpEndpointStatus;
using Lease = OkpLeaseState;
using State = OkpOperationState;

// A granted duration of 2^31 ms or more would put the expiry beyond the reach of the wrapping
// 32-bit deadline test (it would read as already passed): such leases are timed as the longest
// one the test can hold.
constexpr uint32_t kLongestLeaseMs = 0x7FFFFFFEu;

// How long a renewal that ended without the controller's answer waits before it goes out again.
constexpr uint32_t kRenewalRetryPauseMs = 25;

// An acquire or renewal call that the controller answered: its outcome is the controller's word
// on the lease. Any other end (the link failed, the call timed out or could not start) is not.
bool answered(OkpEndpointStatus status) {
  return status == Status::Ok || status == Status::RemoteError ||
         status == Status::ProtocolError;
}

bool holdsToken(Lease state) {
  return state == Lease::Held || state == Lease::RenewQueued || state == Lease::Renewing;
}

}  // namespace

OkpSubmitResult OkpQuillnetEndpoint::acquireControlLease(uint32_t lease_ms, uint32_t timeout_ms) {
  if (!s_validTimeout(lease_ms) || !s_validTimeout(timeout_ms)) {
    return {Status::InvalidArgument, 0};
  }
  OperationRequest rq;
  rq.lease_duration_ms = lease_ms;
  OkpSubmitResult r;
  {
    // The state test and the submission share one hold of the lock, so no renewal can slip in
    // between them.
    std::lock_guard<std::mutex> lock(mutex_);
    switch (lease_.state) {
      case Lease::AcquireQueued:
      case Lease::Acquiring:
      case Lease::RenewQueued:
      case Lease::Renewing:
      case Lease::ReleaseQueued:
      case Lease::Releasing:
        return {Status::Busy, 0};
      case Lease::Held:
        rq.lease_token = lease_.token;
        break;
      default:
        break;
    }
    r = s_submitLocked(RpcKind::AcquireControlLease, timeout_ms, rq, false);
  }
  if (r.status == Status::Ok) executor_.notify();
  return r;
}

OkpSubmitResult OkpQuillnetEndpoint::releaseControlLease(uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms)) return {Status::InvalidArgument, 0};
  OkpSubmitResult r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holdsToken(lease_.state) || lease_.token == 0) return {Status::NoLease, 0};
    OperationRequest rq;
    rq.lease_token = lease_.token;
    r = s_submitLocked(RpcKind::ReleaseControlLease, timeout_ms, rq, false);
  }
  if (r.status == Status::Ok) executor_.notify();
  return r;
}

OkpControlLease OkpQuillnetEndpoint::controlLease() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lease_;
}

OkpEndpointStatus OkpQuillnetEndpoint::s_commandToken(uint64_t& token) const {
  token = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return Status::NotReady;
  if (!holdsToken(lease_.state) || lease_.token == 0) return Status::NoLease;
  token = lease_.token;
  return Status::Ok;
}

// ---------------------------------------------------------------- bookkeeping (mutex held)

bool OkpQuillnetEndpoint::s_isRenew(const OperationSlot& slot) {
  return slot.renewal || slot.request.lease_token != 0;
}

// A renewal that is queued or sent once the lease has expired (it waited behind another call, or
// the link refused its frame and it went back to the queue) quotes a token that is dead here:
// the lease stays Lost until the controller's answer, which may still grant it, says otherwise.
bool OkpQuillnetEndpoint::s_renewalOfALostLease(const OperationSlot& slot) const {
  return slot.kind == RpcKind::AcquireControlLease && s_isRenew(slot) &&
         (!holdsToken(lease_.state) || lease_.token == 0);
}

void OkpQuillnetEndpoint::s_leaseQueued(const OperationSlot& slot) {
  if (s_renewalOfALostLease(slot)) return;
  if (slot.kind == RpcKind::AcquireControlLease) {
    lease_.state = s_isRenew(slot) ? Lease::RenewQueued : Lease::AcquireQueued;
  } else {
    lease_.state = Lease::ReleaseQueued;
  }
  lease_.status = Status::Ok;
}

void OkpQuillnetEndpoint::s_leaseStarted(const OperationSlot& slot) {
  if (s_renewalOfALostLease(slot)) return;
  if (slot.kind == RpcKind::AcquireControlLease) {
    lease_.state = s_isRenew(slot) ? Lease::Renewing : Lease::Acquiring;
  } else {
    lease_.state = Lease::Releasing;
  }
}

void OkpQuillnetEndpoint::s_leaseRefused(const OperationSlot& slot, OkpEndpointStatus status,
                                         uint32_t now) {
  if (slot.kind == RpcKind::AcquireControlLease && s_isRenew(slot)) {
    s_leaseUnanswered(status, now);
    return;
  }
  lease_.status = status;
  if (slot.kind == RpcKind::AcquireControlLease) {
    lease_.state = Lease::Failed;
    lease_.token = 0;
    lease_.duration_ms = 0;
    lease_.asked_ms = 0;
  } else {
    lease_.state = Lease::Failed;
  }
}

void OkpQuillnetEndpoint::s_leaseFinished(const OperationSlot& slot, OkpOperationState state,
                                          OkpEndpointStatus status, int32_t domain,
                                          const Decoded& decoded, uint32_t now) {
  if (slot.kind == RpcKind::AcquireControlLease) {
    if (status == Status::Ok) {
      const uint32_t granted = std::min(decoded.lease_duration_ms, kLongestLeaseMs);
      lease_.state = Lease::Held;
      lease_.status = Status::Ok;
      lease_.domain = 0;
      lease_.token = decoded.lease_token;
      lease_.duration_ms = granted;
      lease_.asked_ms = slot.request.lease_duration_ms;
      // A caller's acquire sets what the automatic renewals ask for; theirs asked that already,
      // unless it was changed while they were on their way: then the next one goes at once.
      if (!slot.renewal) requestedDurationMs_ = slot.request.lease_duration_ms;
      renewalDeadline_ = slot.request.lease_duration_ms == requestedDurationMs_
                             ? now + (granted <= 3 ? 1 : granted / 2)
                             : now;
      expiryDeadline_ = now + granted;
    } else if (s_isRenew(slot) && !answered(status)) {
      s_leaseUnanswered(status, now);
    } else {
      lease_.state = state == OkpOperationState::TimedOut ? Lease::Lost : Lease::Failed;
      lease_.token = 0;
      lease_.duration_ms = 0;
      lease_.asked_ms = 0;
      lease_.status = status;
      lease_.domain = domain;
    }
    return;
  }
  if (status == Status::Ok) {
    lease_ = OkpControlLease{};  // None, NoLease
  } else {
    lease_.state = Lease::Failed;
    lease_.token = 0;
    lease_.duration_ms = 0;
    lease_.asked_ms = 0;
    lease_.status = status;
    lease_.domain = domain;
  }
}

// A renewal of the held lease (the automatic one, or a caller's acquire quoting the token) that
// ended without the controller's answer tells nothing about the lease: the controller may have
// renewed it, and what it granted last runs until the expiry either way. So the lease is dropped
// only once it has expired; until then it stays held and the renewal goes out again after a
// short pause (a caller's failed re-acquire leaves the automatic renewal's schedule as it was,
// unless that was due already).
void OkpQuillnetEndpoint::s_leaseUnanswered(OkpEndpointStatus status, uint32_t now) {
  // Expired meanwhile (Lost, as the expiry left it), or another lease call has the record now.
  if (!holdsToken(lease_.state)) return;
  const uint32_t left = s_until(now, expiryDeadline_);
  if (lease_.token == 0 || left == 0) {
    lease_.token = 0;
    lease_.state = Lease::Lost;
    lease_.status = Status::TimedOut;
    lease_.duration_ms = 0;
    lease_.asked_ms = 0;
    return;
  }
  lease_.state = Lease::Held;
  lease_.status = status;
  if (s_until(now, renewalDeadline_) == 0) {
    renewalDeadline_ = now + std::min(kRenewalRetryPauseMs, left / 2);
  }
}

// A queued lease call withdrawn before it was sent: the lease goes back to where the call found
// it, if nothing else has moved it meanwhile. A renewal or a release never sent leaves the held
// token as good as before; a first acquire that never went out leaves no lease.
void OkpQuillnetEndpoint::s_leaseWithdrawn(const OperationSlot& slot) {
  if (slot.kind == RpcKind::AcquireControlLease) {
    if (s_isRenew(slot) && lease_.state == Lease::RenewQueued && lease_.token != 0) {
      lease_.state = Lease::Held;
      lease_.status = Status::Cancelled;
    } else if (!s_isRenew(slot) && lease_.state == Lease::AcquireQueued) {
      lease_.state = Lease::Failed;
      lease_.status = Status::Cancelled;
      lease_.token = 0;
      lease_.duration_ms = 0;
      lease_.asked_ms = 0;
    }
  } else if (slot.kind == RpcKind::ReleaseControlLease) {
    if (lease_.state == Lease::ReleaseQueued && lease_.token != 0) {
      lease_.state = Lease::Held;
      lease_.status = Status::Cancelled;
    }
  }
}

// ---------------------------------------------------------------- the executor's rounds

bool OkpQuillnetEndpoint::s_expireLease(uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lease_.state != Lease::RenewQueued && lease_.state != Lease::Renewing) return false;
  if (s_until(now, expiryDeadline_) != 0) return false;
  lease_.token = 0;
  lease_.state = Lease::Lost;
  lease_.status = Status::TimedOut;
  lease_.duration_ms = 0;
  lease_.asked_ms = 0;
  return true;
}

bool OkpQuillnetEndpoint::s_scheduleRenewal(uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lease_.state != Lease::Held || lease_.token == 0) return false;
  if (s_until(now, renewalDeadline_) != 0) return false;
  // When no slot is free the lease stays Held and the next round tries again.
  return s_submitRenewalLocked() != kNoSlot;
}

// Submits the automatic renewal of the held lease; its slot, or kNoSlot when none was free.
size_t OkpQuillnetEndpoint::s_submitRenewalLocked() {
  OperationRequest rq;
  rq.lease_duration_ms = requestedDurationMs_;
  rq.lease_token = lease_.token;
  // A renewal whose request and answer stay lost waits out its whole timeout before it can go
  // out again: a tenth of the granted lease leaves room for several tries before the expiry.
  const uint32_t timeout = std::max<uint32_t>(1, lease_.duration_ms / 10);
  const OkpSubmitResult r = s_submitLocked(RpcKind::AcquireControlLease, timeout, rq, true);
  return r.status == Status::Ok ? s_findSlot(r.id) : kNoSlot;
}

// One call runs at a time, so an ordinary call still running when the renewal falls due holds
// the renewal back for up to its timeout. Before a call that could hold it back by more than a
// tenth of the lease starts, the renewal goes first, a little ahead of time: the next call's
// slot, or the renewal's. Not before a call longer than half the lease (the renewal falls due
// while it runs whatever is done, and a lease granted just before outlasts it; homing extends the
// lease for its long call), nor while the last lease call went unanswered (its retries keep their
// own pace).
size_t OkpQuillnetEndpoint::s_renewAheadOf(size_t index, uint32_t now) {
  if (index == kNoSlot) return index;
  const OperationSlot& next = slots_[index];
  if (next.kind == RpcKind::AcquireControlLease || next.kind == RpcKind::ReleaseControlLease) {
    return index;
  }
  if (lease_.state != Lease::Held || lease_.token == 0 || lease_.status != Status::Ok) {
    return index;
  }
  if (next.timeout_ms > lease_.duration_ms / 2) return index;
  if (uint64_t{s_until(now, renewalDeadline_)} + lease_.duration_ms / 10 >= next.timeout_ms) {
    return index;
  }
  const size_t renewal = s_submitRenewalLocked();
  return renewal != kNoSlot ? renewal : index;
}

OkpEndpointStatus OkpQuillnetEndpoint::setRenewalDuration(uint32_t lease_ms, bool renew_now) {
  if (!s_validTimeout(lease_ms)) return Status::InvalidArgument;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return Status::NotReady;
    requestedDurationMs_ = lease_ms;
    for (OperationSlot& slot : slots_) {
      if (slot.in_use && slot.renewal && slot.state == State::Queued) {
        slot.request.lease_duration_ms = lease_ms;
      }
    }
    if (renew_now && lease_.state == Lease::Held && lease_.token != 0) renewalDeadline_ = s_nowMs();
  }
  executor_.notify();
  return Status::Ok;
}

}  // namespace veltor::detail
