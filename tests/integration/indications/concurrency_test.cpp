// Indications from many senders at once: ten calls run together and calls beyond wait, a
// slow callback delays only its own call, the stop neither deadlocks with callbacks that
// call the library nor lets one run after it returns. Run under TSan (label concurrency).
#include "listener_fixture.h"

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "wire/indication_client.h"
#include "platform/ndr/refusal.h"

namespace dmi::indications::test {
namespace {

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new MapperEnvironment);

// Gate::Wait, StopHasBegun and the timed waits on futures give up after this long, so a deadlock
// ends as a reported failure instead of a hang.
constexpr auto kBound = std::chrono::seconds(30);

DmiErrorStatus DeleteComponent(const rpc::BindingRef &b, DmiUnsigned handle, DmiId compId) {
    DmiString address = Str("sender"), tcp = Str("ncacn_ip_tcp");
    // The sender lives on this stack frame, which suffices because the call returns only with its
    // result. Its middle field is null and shows as "(null)" in the recorded line.
    DmiNodeAddress sender{&address, nullptr, &tcp};
    return wire::indication::DmiComponentDeleted(b, handle, &sender, compId);
}

// Sends until delivered: a call refused as too busy may be retried, as the runtime documents.
void Deliver(const rpc::BindingRef &b, DmiUnsigned handle, DmiId compId) {
    // Retries follow one another without a pause. StatusOf turns the exception of a failed call
    // into a status; the callback's own result is dropped.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const rpc::RpcStatus status = ndr::StatusOf([&] { DeleteComponent(b, handle, compId); });
        if (status == rpc::RPC_S_OK) return;
        // A fatal assertion leaves this function only, so the calling sender thread carries on
        // with its next indication.
        ASSERT_EQ(status, rpc::RPC_S_SERVER_TOO_BUSY);
    }
    ADD_FAILURE() << "never delivered";
}

// A latch with a bounded wait; false when the bound passed first.
class Gate {
public:
    void Open() {
        std::lock_guard g(mutex_);
        // Set under the mutex, so that a waiter cannot test the flag, miss the notification and
        // then sleep. The gate never closes again: later waiters pass at once.
        open_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock g(mutex_);
        return changed_.wait_for(g, kBound, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

std::set<std::string> Unique(const std::vector<std::string> &lines) { return {lines.begin(), lines.end()}; }

TEST_F(ListenerTest, TenCallsRunAtOnceAndCallsBeyondWaitAndAreAllDeliveredOnce) {
    constexpr int kSenders = 16, kEach = 20;
    std::atomic<int> inside{0};
    Gate tenInside;
    // Each of the 16 senders sends compId 0 once, so 16 callbacks meet here. Short of a timeout
    // none leaves before the gate opens, so the count, which never goes down, reaches ten only
    // when ten callbacks are inside together. The other six pass through the opened gate.
    TheSeen().during = [&](DmiUnsigned, DmiId compId) {
        if (compId != 0) return;
        if (++inside == 10) tenInside.Open();
        EXPECT_TRUE(tenInside.Wait()) << "ten callbacks never ran at the same time";
    };
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    rpc::BindingRef b = ListenerBinding("ncacn_ip_tcp");
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int seq = 0; seq < kEach; ++seq) Deliver(b, DmiUnsigned(s), DmiId(seq));
        });
    for (auto &t : senders) t.join();
    const std::vector<std::string> lines = TheSeen().Take();
    std::set<std::string> expected;
    for (int s = 0; s < kSenders; ++s)
        for (int seq = 0; seq < kEach; ++seq)
            expected.insert("component- " + std::to_string(s) + " sender,(null),ncacn_ip_tcp " + std::to_string(seq));
    // 16 senders times 20 indications make 320 lines. The size check finds a duplicate, which the
    // set below would hide; the set check finds a missing or altered line.
    EXPECT_EQ(lines.size(), expected.size()) << "each indication exactly once";
    EXPECT_EQ(Unique(lines), expected);
}

TEST_F(ListenerTest, ASlowCallbackHoldsUpOnlyItsOwnCall) {
    Gate slowInside, release;
    TheSeen().during = [&](DmiUnsigned, DmiId compId) {
        if (compId != 666) return;
        slowInside.Open();
        EXPECT_TRUE(release.Wait());
    };
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    rpc::BindingRef b = ListenerBinding("ncacn_ip_tcp");
    auto slow = std::async(std::launch::async, [&] { return DeleteComponent(b, 1, 666); });
    ASSERT_TRUE(slowInside.Wait());
    auto others = std::async(std::launch::async, [&] {
        for (DmiId seq = 0; seq < 50; ++seq) Deliver(b, 2, seq);
    });
    EXPECT_EQ(others.wait_for(kBound), std::future_status::ready) << "the others waited for the slow one";
    // A zero wait only polls: the slow call must still be pending, or the fifty others would have
    // proved nothing.
    EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    release.Open();
    EXPECT_EQ(slow.get(), 0u);
    others.get();
    EXPECT_EQ(TheSeen().Take().size(), 51u);
}

// Waits, boundedly, until the stop has emptied the listener slot.
bool StopHasBegun() {
    // An empty slot shows as DMIERR_RPC_SERVER_UNREACHABLE from the address query, the status
    // given while no listener is started.
    for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
        std::string address;
        if (SubscriptionAddress("ncalrpc", address) == DMIERR_RPC_SERVER_UNREACHABLE) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST_F(ListenerTest, TheStopWaitsForACallbackThatCallsTheLibraryWithoutDeadlock) {
    Gate inside;
    std::atomic<bool> finished{false};
    // Written by the callback's thread and read after call.get(), so it needs no lock.
    std::vector<DmiErrorStatus> fromInside;
    TheSeen().during = [&](DmiUnsigned, DmiId compId) {
        if (compId != 777) return;
        inside.Open();
        // Holds the callback until the stop is under way, so the library calls below run while the
        // stop waits for this callback.
        EXPECT_TRUE(StopHasBegun());
        DmiStringList *transports = nullptr;
        fromInside.push_back(DmiListTransportTypes(0, &transports));
        for (DmiUnsigned i = 0; transports && i < transports->size; ++i) {
            // Each string body, each string, the array and the list are separate allocations that
            // the caller frees.
            std::free(transports->list[i]->body);
            std::free(transports->list[i]);
        }
        if (transports) std::free(transports->list);
        std::free(transports);
        DmiString *level = nullptr, *description = nullptr;
        DmiFileTypeList *types = nullptr;
        fromInside.push_back(DmiGetVersion(reinterpret_cast<DmiHandle>(0x1234), &level, &description, &types));
        DmiIndicationCallbacks again = RecordingCallbacks();
        fromInside.push_back(DmiStartDeliverIndications(0, &again));
        // Last statement of the hook, so a stop that returns too early is caught with the flag
        // still false.
        finished = true;
    };
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    rpc::BindingRef b = ListenerBinding("ncacn_ip_tcp");
    auto call = std::async(std::launch::async, [&] { return DeleteComponent(b, 1, 777); });
    ASSERT_TRUE(inside.Wait());
    auto stop = std::async(std::launch::async, [] { return DmiStopDeliverIndications(0); });
    if (stop.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the stop deadlocked with the callback";
        // Leaving the test would run the destructor of the future, which blocks until the stop
        // ends; a deadlocked stop would then hang the program.
        std::abort();
    }
    EXPECT_TRUE(finished) << "the stop returned while the callback ran";
    EXPECT_EQ(call.get(), 0u);
    ASSERT_EQ(fromInside.size(), 3u);
    EXPECT_EQ(fromInside[0], 0u);
    EXPECT_EQ(fromInside[1], DMIERR_ILLEGAL_HANDLE);
    EXPECT_NE(fromInside[2], 0u) << "a start from a callback during the stop fails rather than waits";
    std::string address;
    EXPECT_EQ(SubscriptionAddress("ncacn_ip_tcp", address), DMIERR_RPC_SERVER_UNREACHABLE);
    EXPECT_NE(ndr::StatusOf([&] { DeleteComponent(b, 1, 1); }), rpc::RPC_S_OK);
    EXPECT_EQ(TheSeen().Take().size(), 1u);
}

TEST_F(ListenerTest, SendersWhileTheApplicationStartsAndStopsNothingRunsAfterAStop) {
    constexpr int kSenders = 4, kRounds = 12;
    // stopped is true from the return of one stop until just before the next start; a callback
    // that sees it true ran when nothing may run.
    std::atomic<bool> stopped{true}, done{false};
    std::atomic<int> running{0}, afterStop{0}, delivered{0};
    TheSeen().during = [&](DmiUnsigned, DmiId) {
        if (stopped) ++afterStop;
        ++running;
        std::string address;
        SubscriptionAddress("ncalrpc", address);
        DmiStringList *transports = nullptr;
        if (DmiListTransportTypes(0, &transports) == 0) {
            for (DmiUnsigned i = 0; i < transports->size; ++i) {
                std::free(transports->list[i]->body);
                std::free(transports->list[i]);
            }
            std::free(transports->list);
            std::free(transports);
        }
        DmiString *level = nullptr, *description = nullptr;
        DmiFileTypeList *types = nullptr;
        DmiGetVersion(reinterpret_cast<DmiHandle>(0x1234), &level, &description, &types);
        --running;
        ++delivered;
    };
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    // Made during a first start and kept for every round, so the rounds depend on a restarted
    // listener being reachable through the same binding.
    const rpc::BindingRef b = ListenerBinding("ncacn_ip_tcp");
    ASSERT_EQ(DmiStopDeliverIndications(0), 0u);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            // Calls are expected to fail while the listener is down, so the status is ignored.
            for (DmiId seq = 0; !done; ++seq) ndr::StatusOf([&] { DeleteComponent(b, DmiUnsigned(s), seq); });
        });
    for (int round = 0; round < kRounds; ++round) {
        // Cleared before the start, since a callback may run before the start returns.
        stopped = false;
        const int before = delivered;
        ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
        // Each round waits for 20 more callbacks, so that the stop meets a listener under load.
        for (auto until = std::chrono::steady_clock::now() + kBound;
             delivered < before + 20 && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        EXPECT_GE(delivered, before + 20) << "round " << round;
        auto stop = std::async(std::launch::async, [] { return DmiStopDeliverIndications(0); });
        if (stop.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "the stop deadlocked in round " << round;
            std::abort();
        }
        EXPECT_EQ(running, 0) << "a callback still ran when the stop returned";
        // Set only after the stop has returned; set earlier, it would count callbacks that the
        // stop is still entitled to wait for.
        stopped = true;
    }
    done = true;
    for (auto &t : senders) t.join();
    EXPECT_EQ(afterStop, 0) << "callbacks ran after a stop had returned";
    TheSeen().Take();
}

} // namespace
} // namespace dmi::indications::test
