// How the connection core collects a remote call it has submitted, and the text it reports a
// failure with. Internal.
//
// After its wait a caller always settles the call in one step: a call that ended (even in the
// instant after the wait gave up) is taken, which frees its slot; one still queued or running is
// abandoned, so that it never holds a slot once nobody waits for it (a queued one is never sent,
// a running one is freed when it ends). A wait that this thread's interruption check stops
// (sdk/interrupt.h) abandons the call in the same way before it throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "sdk/interrupt.h"
#include "sdk/okp_endpoint.h"

namespace veltor::detail {

// "<label> failed (endpoint=S)" and, with a result, "<label> failed (endpoint=S, domain=D,
// link=L)".
std::string s_failureText(const char* label, OkpEndpointStatus status);
std::string s_failureText(const char* label, OkpEndpointStatus status,
                          const OkpOperationResult& result);

// The endpoint's waitOperation for up to `wait`, in slices when this thread's blocking call
// can be interrupted: an interrupted wait abandons the call and throws Interrupted.
// Endpoint is OkpQuillnetEndpoint (a template so that the race at the end of a wait can be
// staged without a link).
template <class Endpoint>
OkpEndpointStatus s_waitOperation(Endpoint& endpoint, uint64_t id, std::chrono::milliseconds wait,
                                  OkpOperationResult& result) {
  OkpEndpointStatus waited = OkpEndpointStatus::Busy;
  s_interruptibleWait(
      wait,
      [&](std::chrono::milliseconds span) {
        waited = endpoint.waitOperation(id, span, result);
        return waited != OkpEndpointStatus::Busy;
      },
      [&] { endpoint.abandonOperation(id); });
  return waited;
}

// Waits up to `wait`, then settles the call: its status when it ended, Busy when it had not.
template <class Endpoint>
OkpEndpointStatus s_settleOperation(Endpoint& endpoint, uint64_t id,
                                    std::chrono::milliseconds wait, OkpOperationResult& result) {
  const OkpEndpointStatus waited = s_waitOperation(endpoint, id, wait, result);
  const OkpEndpointStatus settled = endpoint.abandonOperation(id, result);
  // A wait that ran out finds the call still running (Busy) or still queued (withdrawn now:
  // Cancelled); either way it had not finished when the caller stopped waiting.
  if (waited == OkpEndpointStatus::Busy && settled == OkpEndpointStatus::Cancelled) {
    return OkpEndpointStatus::Busy;
  }
  return settled;
}

// As s_settleOperation for a call with a value: `take(result)` is the typed take (which copies
// the value on success). A call that is still running after the wait is abandoned.
template <class Endpoint, class Take>
OkpEndpointStatus s_settleTyped(Endpoint& endpoint, uint64_t id, std::chrono::milliseconds wait,
                                OkpOperationResult& result, Take&& take) {
  s_waitOperation(endpoint, id, wait, result);
  const OkpEndpointStatus taken = take(result);
  if (taken == OkpEndpointStatus::Busy) endpoint.abandonOperation(id);
  return taken;
}

}  // namespace veltor::detail
