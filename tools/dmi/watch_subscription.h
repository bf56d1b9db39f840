// The rows a watch keeps at one provider: its row of the subscription table and its row of
// the filter table of component 1, and the registration it keeps them through.
//
// The registration is checked now and then: when it is gone (the provider restarted, or
// reclaimed it) a new one is made, which finds the provider's endpoint again, and the rows
// are added again if the provider lost them. Rows that vanish while the registration holds
// were removed by the provider, which gives a subscription up when its deliveries fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace dmi::cli {

// A table of component 1 as the provider describes it.
struct SubscriptionTable {
    DmiId groupId = 0;
    std::string name;
    std::vector<DmiId> keys; // empty when the provider names none: the whole row is the key
    std::map<DmiId, DmiDataType> types;
};

class WatchSubscription {
public:
    enum class State { kHeld, kRegistrationLost, kEnded };

    explicit WatchSubscription(const Connection &connection) : connection_(connection) {}

    // For an owner that subscribes again when the subscription ends: its end is then told as
    // a warning that says so, not as an error after which nothing more can arrive.
    void SubscribedAgainWhenEnded() { subscribedAgain_ = true; }

    // Registers and reads the provider's description of its tables. Throws what fails.
    void Open();

    // Adds the rows, after Open: "id=value" of the subscription, and of the filter when the
    // provider has a filter table. Throws what fails.
    void Subscribe(std::vector<std::string> subscription, std::vector<std::string> filter);

    // Whether the provider still holds the subscription; registers again when the
    // registration is gone, and adds the rows again when the provider lost them.
    State Check();

    // Removes the rows still there; a warning on stderr for each that could not be, naming
    // it. The status of the first failure, 0 when none.
    DmiErrorStatus Unsubscribe();

    // True once the subscription was found gone for good: removed by the provider, or lost
    // in a restart and not to be added again.
    bool ended() const { return ended_; }

    // The provider's names of a group's attributes, read once a group; empty when the group
    // is not described, or while the registration is being checked.
    std::map<DmiId, std::string> AttributeNamesOf(DmiId compId, DmiId groupId);

private:
    struct Row {
        const SubscriptionTable *table;
        std::vector<std::string> values;
    };

    void AddRows();
    DmiErrorStatus RemoveRows();
    DmiErrorStatus RowStatus(const Row &row);
    bool Register();
    void SayEnded(const std::string &why);
    void SayEndedByProvider();

    Connection connection_;
    std::mutex lock_; // the session and the rows
    std::mutex namesLock_;
    std::unique_ptr<Session> session_;
    bool subscribedAgain_ = false;
    bool lostNoted_ = false;
    bool ended_ = false;
    DmiErrorStatus lastFailure_ = 0;
    std::optional<SubscriptionTable> subscriptions_, filters_;
    std::vector<Row> rows_;
    std::map<std::pair<DmiId, DmiId>, std::map<DmiId, std::string>> names_;
};

} // namespace dmi::cli
