// How the connection settles a call after its wait, staged on a scripted endpoint: the instant
// between a wait that gives up and the take is where a call that has just finished used to be
// thrown away, and where a call that has not must be abandoned so that its slot is not kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdk/arm_operations.h"

namespace veltor::detail {
namespace {

using namespace std::chrono_literals;
using Status = OkpEndpointStatus;
using State = OkpOperationState;

// One call whose state the script moves on when the wait returns.
struct ScriptedEndpoint {
    State state = State::Sending;       // while the caller waits
    State after_wait = State::Sending;  // from the moment the wait has returned
    Status final_status = Status::Ok;   // once ended
    std::vector<std::string> calls;
    bool slot_held = true;

    bool ended() const { return state >= State::Succeeded; }
    OkpOperationResult result() const {
        OkpOperationResult r;
        r.id = 5;
        r.state = state;
        r.status = ended() ? final_status : Status::Ok;
        r.domain = ended() ? 7 : 0;
        return r;
    }
    Status waitOperation(uint64_t, std::chrono::milliseconds, OkpOperationResult& r) {
        calls.push_back("wait");
        r = result();
        const Status s = ended() ? final_status : Status::Busy;
        state = after_wait;
        return s;
    }
    Status abandonOperation(uint64_t, OkpOperationResult& r) {
        calls.push_back("abandon");
        r = result();
        if (ended()) {
            slot_held = false;
            return final_status;
        }
        if (state == State::Queued) {
            slot_held = false;
            r.state = State::Cancelled;
            r.status = Status::Cancelled;
            return Status::Cancelled;
        }
        slot_held = false;  // freed by the executor when it ends
        return Status::Busy;
    }
    Status abandonOperation(uint64_t id) {
        OkpOperationResult r;
        return abandonOperation(id, r);
    }
    Status take(OkpOperationResult& r, float& value) {
        calls.push_back("take");
        r = result();
        if (!ended()) return Status::Busy;
        slot_held = false;
        if (final_status == Status::Ok) value = 4.5f;
        return final_status;
    }
};

struct Case {
    const char* name;
    State during, after;
    Status final_status;
    Status expected;
};

TEST(ArmSettleTest, UntypedCallsAreTakenOrAbandonedAfterTheWait) {
    const Case cases[] = {
        {"ended in time", State::Succeeded, State::Succeeded, Status::Ok, Status::Ok},
        {"refused in time", State::Rejected, State::Rejected, Status::RemoteError,
         Status::RemoteError},
        {"ended right after the wait", State::Delivered, State::Succeeded, Status::Ok, Status::Ok},
        {"still running", State::Delivered, State::Delivered, Status::Ok, Status::Busy},
        {"still queued", State::Queued, State::Queued, Status::Ok, Status::Busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEndpoint ep;
        ep.state = c.during;
        ep.after_wait = c.after;
        ep.final_status = c.final_status;
        OkpOperationResult r;
        EXPECT_EQ(s_settleOperation(ep, 5, 750ms, r), c.expected);
        EXPECT_FALSE(ep.slot_held);
        EXPECT_EQ(ep.calls, (std::vector<std::string>{"wait", "abandon"}));
    }
}

TEST(ArmSettleTest, TypedCallsKeepAValueThatArrivedAfterTheWait) {
    ScriptedEndpoint ep;
    ep.state = State::Delivered;
    ep.after_wait = State::Succeeded;
    float value = 0.0f;
    OkpOperationResult r;
    const Status s =
        s_settleTyped(ep, 5, 750ms, r, [&](OkpOperationResult& out) { return ep.take(out, value); });
    EXPECT_EQ(s, Status::Ok);
    EXPECT_EQ(value, 4.5f);
    EXPECT_EQ(ep.calls, (std::vector<std::string>{"wait", "take"}));
}

TEST(ArmSettleTest, TypedCallsStillRunningAreAbandoned) {
    ScriptedEndpoint ep;
    float value = 0.0f;
    OkpOperationResult r;
    const Status s =
        s_settleTyped(ep, 5, 750ms, r, [&](OkpOperationResult& out) { return ep.take(out, value); });
    EXPECT_EQ(s, Status::Busy);
    EXPECT_EQ(value, 0.0f);
    EXPECT_FALSE(ep.slot_held);
    EXPECT_EQ(ep.calls, (std::vector<std::string>{"wait", "take", "abandon"}));
}

TEST(ArmSettleTest, FailureTexts) {
    OkpOperationResult r;
    r.domain = -5;
    r.link = -1002;
    EXPECT_EQ(s_failureText("Enable", Status::Busy), "Enable failed (endpoint=3)");
    EXPECT_EQ(s_failureText("Home", Status::RemoteError, r),
              "Home failed (endpoint=12, domain=-5, link=-1002)");
}

}  // namespace
}  // namespace veltor::detail
