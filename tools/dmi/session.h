// A registration with one provider for the length of a command.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "dmi/dmi.h"
#include "output.h"

namespace dmi::cli {

struct Connection {
    std::string node;      // address text: "host" or "host[endpoint]"
    std::string transport; // protocol sequence
    bool verbose = false;  // tell each step of reaching the provider on stderr
    bool diagnose = true;  // after a failed registration, find out why (costs another connect)
};

// The provider on this host unless DMI_NODE / DMI_TRANSPORT say otherwise.
Connection DefaultConnection();
// The node as output names it: its address text, "localhost" when that is empty.
std::string NodeText(const Connection &connection);

// A DMI call that did not succeed; main prints it on one line, then what else was found
// out about it (each on a line of its own), and exits non-zero.
class DmiFailure : public std::runtime_error {
public:
    DmiFailure(const std::string &call, DmiErrorStatus status, std::vector<std::string> causes = {});
    DmiErrorStatus status() const { return status_; }
    const std::vector<std::string> &causes() const { return causes_; }

private:
    DmiErrorStatus status_;
    std::vector<std::string> causes_;
};

// What a line on stderr starts with: "dmi: ", and the node in a command running on several
// ("dmi: host2: ").
std::string Lead();
// "host2: " in a command running on several nodes, else empty: before lines the provider wrote.
std::string NodeTag();
// Names `node` in Lead() and NodeTag() on this thread while it lives.
class LeadNode {
public:
    explicit LeadNode(const std::string &node);
    ~LeadNode();
    LeadNode(const LeadNode &) = delete;
    LeadNode &operator=(const LeadNode &) = delete;
};

// Throws DmiFailure unless `status` is a success; a success with a note goes to stderr.
void Check(const char *call, DmiErrorStatus status);

// A registration that fails is diagnosed before the failure is thrown: its causes say
// which step of reaching the provider did not work.
class Session {
public:
    explicit Session(const Connection &connection);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // For the call about to be made with it: marks its start (call_timing.h).
    DmiHandle handle() const;
    // Hands the registration to a caller that takes it over (dmi::Session::Adopt).
    DmiHandle Release() { return std::exchange(handle_, nullptr); }

private:
    DmiHandle handle_ = nullptr;
};

struct Context {
    Connection connection = DefaultConnection();
    Output output;
    // Every node named when there are several (--node repeated, --nodes), connection.node
    // then being the first; empty with one.
    std::vector<std::string> nodes;
    unsigned parallel = 32; // nodes worked on at once
};

// The data type of every attribute of a group, by id.
std::map<DmiId, DmiDataType> AttributeTypes(DmiHandle handle, DmiId compId, DmiId groupId);

// The name of every attribute of a group, by id; empty when the provider lists none.
std::map<DmiId, std::string> AttributeNames(DmiHandle handle, DmiId compId, DmiId groupId);

// "id=value" pairs, typed by the group's attributes.
struct Assignment {
    DmiId id;
    std::string text;
};
std::vector<Assignment> ParseAssignments(const std::vector<std::string> &items);

class AttributeValues;
// Adds each "id=value" typed by `types`; an id missing there may carry its type itself
// ("3=integer:5", "2=string:abc"), else digits read as an integer and anything else as text.
void AddAssignments(AttributeValues &values, const std::vector<std::string> &items,
                    const std::map<DmiId, DmiDataType> &types);

// Listing options shared by components, groups and attributes.
struct Walk {
    std::string mode = "first";
    DmiUnsigned maxCount = 0;
    bool pragma = false;
    bool description = false;
    DmiRequestMode RequestMode() const;
};
void AddWalkOptions(CLI::App *command, Walk &walk, const char *idName, DmiId &id);

} // namespace dmi::cli
