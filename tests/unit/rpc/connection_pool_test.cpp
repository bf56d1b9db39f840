// Pooled connections expire by the clock in place: a manual one moves them through their
// idle lifetime without a sleep. The connections are real, to a listener that never answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rpc/client_connection.h"
#include "platform/rpc/connection_pool.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {
namespace {

using namespace std::chrono_literals;

class RpcConnectionPool : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::Use(&clock_);
        ASSERT_EQ(ListenTcp("127.0.0.1", "0", listeners_), RPC_S_OK);
        address_.host = "127.0.0.1";
        address_.endpoint = listeners_.at(0).endpoint;
    }
    void TearDown() override { Clock::Use(nullptr); }

    std::unique_ptr<ClientConnection> Open() {
        std::unique_ptr<ClientConnection> c;
        EXPECT_EQ(ClientConnection::Open(address_, address_.endpoint, Settings{}, Deadline::After(5000ms), c),
                  RPC_S_OK);
        return c;
    }

    ManualClock clock_;
    std::vector<Listener> listeners_;
    BindingAddress address_;
    ConnectionPool pool_;
};

TEST_F(RpcConnectionPool, ConnectionsCloseAtTheEndOfTheirIdleLifetimeAsTheClockInPlaceTellsIt) {
    const Millis lifetime = 1000ms;
    const Clock::time_point start = clock_.Now();
    pool_.GiveBack(Open(), Millis(0)); // 0: the sweeper is not woken; the sweeps are called here
    clock_.Advance(400ms);
    pool_.GiveBack(Open(), Millis(0));
    EXPECT_EQ(pool_.idleCount(), 2u);

    // Each sweep closes the ones idle for the lifetime and says when the next one will be.
    EXPECT_EQ(pool_.CloseExpired(start + 999ms, lifetime), start + 1000ms);
    EXPECT_EQ(pool_.idleCount(), 2u);
    EXPECT_EQ(pool_.CloseExpired(start + 1000ms, lifetime), start + 1400ms);
    EXPECT_EQ(pool_.idleCount(), 1u);

    // A call takes only a connection young enough, and drops the rest on its way.
    EXPECT_FALSE(pool_.TakeIdle(address_.endpoint, lifetime, start + 1400ms));
    EXPECT_EQ(pool_.idleCount(), 0u);
    pool_.GiveBack(Open(), Millis(0));
    clock_.Advance(999ms);
    EXPECT_TRUE(pool_.TakeIdle(address_.endpoint, lifetime, clock_.Now()));
    EXPECT_EQ(pool_.CloseExpired(clock_.Now(), lifetime), Clock::time_point::max());
}

// More threads than shards, so that some share one: each takes back the connection it gave
// back, not the one a neighbour gave back after it, and so keeps its server's call thread.
TEST_F(RpcConnectionPool, EachThreadTakesBackTheConnectionItGaveBack) {
    constexpr int kThreads = 40;
    std::mutex mutex;
    std::condition_variable turned;
    int turn = 0;
    auto inTurn = [&](int mine, const std::function<void()> &step) {
        std::unique_lock g(mutex);
        turned.wait(g, [&] { return turn == mine; });
        step();
        ++turn;
        turned.notify_all();
    };
    std::vector<ClientConnection *> gave(kThreads), took(kThreads);
    std::vector<std::unique_ptr<ClientConnection>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            inTurn(i, [&] {
                auto c = Open();
                gave[i] = c.get();
                pool_.GiveBack(std::move(c), 0ms);
            });
            inTurn(kThreads + i, [&] {
                taken[i] = pool_.TakeIdle(address_.endpoint, 0ms, Clock::now());
                took[i] = taken[i].get();
            });
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(took, gave);
}

} // namespace
} // namespace dmi::rpc
