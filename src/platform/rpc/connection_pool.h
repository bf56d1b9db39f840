// The idle client connections to one server address, shared by every binding that names
// that address: a thousand registrations with one provider hold the connections that their
// calls in flight need, not a thousand. Connections unused for the idle lifetime are
// closed by the idle sweeper, whether or not another call comes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/settings.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {

class ClientConnection;
struct BindingAddress;
struct BindingSecurity;

class ConnectionPool {
public:
    ConnectionPool();
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    // An idle connection to `endpoint` that is still open and young enough as of `now`, or null.
    std::unique_ptr<ClientConnection> TakeIdle(const std::string &endpoint, Millis lifetime, Clock::time_point now);
    // Back into the pool after a call that left it in a clean state; the sweeper will close
    // it once it has been idle for `lifetime` (0: never).
    void GiveBack(std::unique_ptr<ClientConnection> connection, Millis lifetime);
    // Closes the connections idle for `lifetime` as of `now`; returns when the next of the
    // others expires, Clock::time_point::max() when none will.
    Clock::time_point CloseExpired(Clock::time_point now, Millis lifetime);
    std::size_t idleCount() const;

private:
    // Idle connections in shards, so that threads calling at once rarely meet on a lock: a
    // thread gives back to its own shard and takes from it first.
    struct Idle {
        std::unique_ptr<ClientConnection> connection;
        std::size_t caller; // the thread that gave it back
    };
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::vector<Idle> idle;
    };
    static constexpr std::size_t kShards = 16;
    std::unique_ptr<ClientConnection> TakeFrom(Shard &shard, const std::string &endpoint, Millis lifetime,
                                               Clock::time_point now);

    Shard shards_[kShards];
};

// The pool of every binding to `address` (protocol sequence, host, endpoint, options) that
// authenticates as `security` asks (null: not at all), made at the first one and gone with
// the last.
std::shared_ptr<ConnectionPool> PoolFor(const BindingAddress &address, const BindingSecurity *security = nullptr);
// Every pool that exists, for the sweeper.
std::vector<std::shared_ptr<ConnectionPool>> LivePools();

} // namespace dmi::rpc
