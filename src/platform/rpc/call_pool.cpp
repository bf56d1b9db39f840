/*
 * Runs submitted tasks on threads that are started as load demands, up to a fixed maximum. Submit
 * either queues a task and wakes a worker or refuses it at once, without waiting for room. The
 * queue, the running count and the thread list share one mutex, which a worker gives up only to
 * wait or to run a task.
 */
#include "platform/rpc/call_pool.h"

#include <algorithm>
#include <system_error>

namespace dmi::rpc {

CallPool::CallPool(std::size_t minThreads, std::size_t maxThreads, std::size_t queueBound)
    : maxThreads_(maxThreads ? maxThreads : 1), queueBound_(queueBound) {
    std::lock_guard g(mutex_);
    while (threads_.size() < minThreads && threads_.size() < maxThreads_ && Spawn()) {
    }
}

CallPool::~CallPool() {
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread &t : threads_) t.join();
}

bool CallPool::Spawn() {
    try {
        threads_.emplace_back([this] { Work(); });
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

bool CallPool::Submit(std::function<void()> task) {
    std::lock_guard g(mutex_);
    // Threads not running a task, including those woken but still to take one, so queued tasks are
    // set against them.
    std::size_t idleThreads = threads_.size() - running_;
    bool accepted = queue_.size() < idleThreads;
    if (!accepted && threads_.size() < maxThreads_) accepted = Spawn();
    // Only tasks beyond the idle threads count as waiting: with 4 threads, 3 running and 2 queued,
    // 1 is waiting.
    std::size_t waiting = queue_.size() - std::min(queue_.size(), idleThreads);
    if (!accepted && !threads_.empty()) accepted = waiting < queueBound_;
    if (!accepted) return false;
    queue_.push_back(std::move(task));
    work_.notify_one();
    return true;
}

void CallPool::WaitIdle() {
    std::unique_lock g(mutex_);
    idle_.wait(g, [this] { return queue_.empty() && running_ == 0; });
}

void CallPool::Work() {
    std::unique_lock g(mutex_);
    for (;;) {
        work_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        // Stopping ends a worker only once the queue is empty, so queued tasks still run.
        if (queue_.empty()) return;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        g.unlock();
        task();
        // Destroys what the task captured outside the lock, and before WaitIdle can see the pool
        // as idle.
        task = nullptr;
        g.lock();
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

} // namespace dmi::rpc
