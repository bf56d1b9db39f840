// Deliveries from the shared pool: bounded threads, each subscriber's indications in order,
// and a subscriber that hangs holds one thread only.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "platform/rpc/api.h"
#include "provider/delivery_pool.h"
#include "provider/subscriber_queue.h"

namespace dmi::provider {
namespace {

using namespace std::chrono_literals;

rpc::BindingRef SomeBinding() {
    rpc::RPC_BINDING_HANDLE handle = nullptr;
    const unsigned char text[] = "ncacn_ip_tcp:127.0.0.1[9]";
    EXPECT_EQ(rpc::RpcBindingFromStringBindingA(text, &handle), rpc::RPC_S_OK);
    rpc::BindingRef binding = handle->binding;
    rpc::RpcBindingFree(&handle);
    return binding;
}

// What every subscriber received, in order, and on which threads.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::uint32_t, std::vector<int>> received;
    std::set<std::thread::id> threads;
    std::size_t total = 0;

    Indication Numbered(int n) {
        return {"numbered", [this, n](const rpc::BindingRef &, std::uint32_t handle, DmiNodeAddress *) {
                    std::lock_guard lock(mutex);
                    received[handle].push_back(n);
                    threads.insert(std::this_thread::get_id());
                    ++total;
                    arrived.notify_all();
                }};
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 20s, [&] { return total >= count; });
    }
};

struct Subscribers {
    const Log log{LogLevel::kError};
    DeliveryPool pool;
    std::vector<std::unique_ptr<SubscriberQueue>> queues;
    explicit Subscribers(std::size_t threads) : pool(threads) {}
    SubscriberQueue &Add(std::int64_t id, std::int64_t threshold = 5, SubscriberQueue::Failed failed = {}) {
        return *queues.emplace_back(std::make_unique<SubscriberQueue>(
            SubscriberKey{"DCE", "ncacn_ip_tcp", "127.0.0.1[9]", id}, SomeBinding(), "here", 64, threshold,
            failed ? failed : [](const SubscriberKey &) {}, log, pool));
    }
};

TEST(DeliveryTest, ManySubscribersShareABoundedPoolAndEachHearsItsIndicationsInOrder) {
    Deliveries d;
    Subscribers s(3);
    constexpr int kSubscribers = 40, kEach = 20;
    for (int id = 1; id <= kSubscribers; ++id) s.Add(id);
    for (int n = 0; n < kEach; ++n)
        for (auto &q : s.queues) ASSERT_FALSE(q->Post(d.Numbered(n)));
    ASSERT_TRUE(d.WaitFor(kSubscribers * kEach));
    std::vector<int> expected(kEach);
    for (int n = 0; n < kEach; ++n) expected[n] = n;
    for (int id = 1; id <= kSubscribers; ++id) EXPECT_EQ(d.received[id], expected) << "subscriber " << id;
    EXPECT_LE(d.threads.size(), 3u);
    EXPECT_LE(s.pool.threadCount(), 3u);
}

TEST(DeliveryTest, SubscribersThatHangHoldOneThreadEachAndStopGivesUpOnThem) {
    Deliveries d;
    Subscribers s(3);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> hanging{0};
    const Indication hang{"hang", [&](const rpc::BindingRef &, std::uint32_t, DmiNodeAddress *) {
                              ++hanging;
                              released.wait();
                          }};
    SubscriberQueue &stuck1 = s.Add(100), &stuck2 = s.Add(101);
    ASSERT_FALSE(stuck1.Post(hang));
    ASSERT_FALSE(stuck2.Post(hang));
    for (int id = 1; id <= 10; ++id) s.Add(id);
    for (int n = 0; n < 5; ++n)
        for (std::size_t i = 2; i < s.queues.size(); ++i) s.queues[i]->Post(d.Numbered(n));
    EXPECT_TRUE(d.WaitFor(10 * 5)) << "two subscribers hang, one thread of three is left for the others";
    // The second hang may start after the others were served: the pool takes queues in no
    // set order.
    for (auto until = std::chrono::steady_clock::now() + 5s; hanging < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(hanging.load(), 2);

    EXPECT_FALSE(stuck1.Stop(50ms)) << "its delivery is still in progress";
    release.set_value();
    // Stopped or not, a queue whose delivery ended can go.
    EXPECT_TRUE(stuck1.Stop());
    EXPECT_TRUE(stuck2.Stop());
}

TEST(DeliveryTest, FailingSubscribersHoldHalfThePoolAtMostSoLiveOnesAreServed) {
    Deliveries d;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> hanging{0};
    const Indication fail{"fail", [](const rpc::BindingRef &, std::uint32_t, DmiNodeAddress *) {
                              throw rpc::RpcException(rpc::RPC_S_SERVER_UNAVAILABLE);
                          }};
    const Indication hang{"hang", [&](const rpc::BindingRef &, std::uint32_t, DmiNodeAddress *) {
                              ++hanging;
                              released.wait();
                          }};
    Subscribers s(4); // gone before what its deliveries use
    // Ten dead subscribers: a failed delivery, then one that hangs until the timeout would.
    for (int id = 100; id < 110; ++id) {
        SubscriberQueue &dead = s.Add(id, 100);
        ASSERT_FALSE(dead.Post(fail));
        ASSERT_FALSE(dead.Post(hang));
    }
    for (int i = 0; i < 400 && hanging < 2; ++i) std::this_thread::sleep_for(5ms);
    for (int id = 1; id <= 5; ++id) ASSERT_FALSE(s.Add(id).Post(d.Numbered(0)));
    EXPECT_TRUE(d.WaitFor(5)) << "the live subscribers waited behind the dead ones";
    EXPECT_EQ(hanging.load(), 2) << "dead subscribers held more than half of the four threads";
    release.set_value();
}

TEST(DeliveryTest, FailuresInARowEndTheSubscriptionOnceAndASuccessResetsTheCount) {
    Subscribers s(2);
    std::atomic<int> ended{0};
    SubscriberQueue &q = s.Add(7, 3, [&](const SubscriberKey &) { ++ended; });
    std::atomic<int> attempts{0};
    auto outcome = [&](bool ok) {
        return Indication{"try", [&, ok](const rpc::BindingRef &, std::uint32_t, DmiNodeAddress *) {
                              ++attempts;
                              if (!ok) throw rpc::RpcException(rpc::RPC_S_SERVER_UNAVAILABLE);
                          }};
    };
    for (bool ok : {false, false, true, false, false, false, false, false}) q.Post(outcome(ok));
    for (int i = 0; i < 2000 && !q.Finished() && attempts < 6; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 400 && ended == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(attempts.load(), 6) << "the third failure after the success ends it, and what waits is dropped";
    EXPECT_FALSE(q.Post(outcome(true))) << "an ended subscription takes no more";
}

} // namespace
} // namespace dmi::provider
