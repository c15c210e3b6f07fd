// How the connection settles a call after its wait, staged on a scripted endpoint: the instant
// between a wait that gives up and the take is where a call that has just finished used to be
// thrown away, and where a call that has not must be abandoned so that its slot is not kept.
// Then the waits that an interruption check stops: in slices when one is installed, in one piece
// when none is.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/arm_operations.h"
#include "sdk/interrupt.h"
#include "tests/sdk/interrupt_check.h"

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
    std::vector<std::chrono::milliseconds> waits;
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
    Status waitOperation(uint64_t, std::chrono::milliseconds wait, OkpOperationResult& r) {
        calls.push_back("wait");
        waits.push_back(wait);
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

TEST(ArmSettleTest, WithoutAnInterruptionCheckAWaitIsOnePiece) {
    ScriptedEndpoint ep;
    OkpOperationResult r;
    EXPECT_EQ(s_settleOperation(ep, 5, 750ms, r), Status::Busy);
    EXPECT_EQ(ep.waits, (std::vector<std::chrono::milliseconds>{750ms}));
}

TEST(ArmSettleTest, AnInterruptedWaitAbandonsTheCallAndThrows) {
    for (const State during : {State::Queued, State::Delivered}) {
        SCOPED_TRACE(static_cast<int>(during));
        testing::StopCheck stop([](int asks) { return asks == 2; });
        const InterruptScope watch(&testing::StopCheck::ask, &stop);
        ScriptedEndpoint ep;
        ep.state = ep.after_wait = during;
        OkpOperationResult r;
        EXPECT_THROW(s_settleOperation(ep, 5, 10000ms, r), Interrupted);
        EXPECT_FALSE(ep.slot_held);
        EXPECT_EQ(ep.calls, (std::vector<std::string>{"wait", "wait", "abandon"}));
        for (const auto wait : ep.waits) EXPECT_LE(wait, kInterruptSlice);

        float value = 0.0f;
        ScriptedEndpoint typed;
        EXPECT_THROW(s_settleTyped(typed, 5, 10000ms, r,
                                   [&](OkpOperationResult& out) { return typed.take(out, value); }),
                     Interrupted);
        EXPECT_FALSE(typed.slot_held);
        EXPECT_EQ(typed.calls, (std::vector<std::string>{"wait", "abandon"}));  // still stopped
    }
}

TEST(ArmSettleTest, AWatchedWaitThatEndsIsNotInterrupted) {
    testing::StopCheck stop([](int) { return true; });
    const InterruptScope watch(&testing::StopCheck::ask, &stop);
    ScriptedEndpoint ep;
    ep.state = ep.after_wait = State::Succeeded;
    OkpOperationResult r;
    EXPECT_EQ(s_settleOperation(ep, 5, 750ms, r), Status::Ok);
    EXPECT_EQ(stop.asks(), 0);
}

TEST(InterruptibleWait, SlicesTheWaitAndAsksBetweenTheSlices) {
    testing::StopCheck never([](int) { return false; });
    const InterruptScope watch(&testing::StopCheck::ask, &never);
    std::vector<std::chrono::milliseconds> spans;
    const auto started = std::chrono::steady_clock::now();
    s_interruptibleWait(
        120ms,
        [&](std::chrono::milliseconds span) {
            spans.push_back(span);
            std::this_thread::sleep_for(span);
            return false;
        },
        [] { ADD_FAILURE() << "given up"; });
    // The whole wait, never ended early by the slicing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 120ms);
    // Sliced: a span that leaves time over is a whole slice, and the last one no more than what
    // was left (120 ms make three spans, or fewer when a sleep overran on a busy machine).
    ASSERT_GE(spans.size(), 2u);
    for (size_t i = 0; i + 1 < spans.size(); ++i) EXPECT_EQ(spans[i], kInterruptSlice) << i;
    EXPECT_LE(spans.back(), kInterruptSlice);
    EXPECT_EQ(never.asks(), static_cast<int>(spans.size()) - 1);  // none after the last
}

TEST(InterruptibleWait, ScopesNestAndANullCheckSuspends) {
    EXPECT_FALSE(s_interruptWatched());
    EXPECT_NO_THROW(s_throwIfInterrupted());
    testing::StopCheck stop([](int) { return true; });
    {
        const InterruptScope outer(&testing::StopCheck::ask, &stop);
        EXPECT_THROW(s_throwIfInterrupted(), Interrupted);
        {
            const InterruptScope suspended(nullptr, nullptr);
            EXPECT_FALSE(s_interruptWatched());
            EXPECT_NO_THROW(s_throwIfInterrupted());
        }
        EXPECT_TRUE(s_interruptRequested());
        // Only the installing thread is watched.
        bool watched_elsewhere = true;
        std::thread([&] { watched_elsewhere = s_interruptWatched(); }).join();
        EXPECT_FALSE(watched_elsewhere);
    }
    EXPECT_FALSE(s_interruptWatched());
    EXPECT_EQ(stop.asks(), 2);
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
