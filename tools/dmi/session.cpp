#include "session.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "call_timing.h"
#include "connection_diagnosis.h"
#include "records.h"
#include "status_names.h"
#include "values.h"

namespace dmi::cli {

Connection DefaultConnection() {
    const char *node = std::getenv("DMI_NODE");
    const char *transport = std::getenv("DMI_TRANSPORT");
    return Connection{node && *node ? node : "127.0.0.1",
                      transport && *transport ? transport : "ncacn_ip_tcp"};
}

std::string NodeText(const Connection &connection) {
    return connection.node.empty() ? "localhost" : connection.node;
}

namespace {
thread_local std::string t_node; // of several, the one this thread works on
}

std::string NodeTag() { return t_node.empty() ? "" : t_node + ": "; }

std::string Lead() { return "dmi: " + NodeTag(); }

LeadNode::LeadNode(const std::string &node) { t_node = node; }

LeadNode::~LeadNode() { t_node.clear(); }

DmiFailure::DmiFailure(const std::string &call, DmiErrorStatus status, std::vector<std::string> causes)
    : std::runtime_error(call + " failed: " + DescribeStatus(status)), status_(status), causes_(std::move(causes)) {}

void Check(const char *call, DmiErrorStatus status) {
    std::optional<std::string> cause = ExplainByDuration(call, status);
    if (!cause && status == DMIERR_INSUFFICIENT_PRIVILEGES)
        cause = "the provider's access policy does not let this caller do that (its log names the caller); by "
                "default a caller over TCP that does not authenticate only reads: authenticate (DMI_RPC_AUTHN), "
                "or call over the local socket (DMI_TRANSPORT=ncalrpc)";
    if (!DmiSucceeded(status)) throw DmiFailure(call, status, cause ? std::vector{"cause: " + *cause} : std::vector<std::string>{});
    if (status != DMIERR_NO_ERROR) std::cerr << Lead() << "note: " << DescribeStatus(status) << '\n';
}

Session::Session(const Connection &connection) {
    std::string rpc = "DCE";
    DmiString address = StringOf(connection.node);
    DmiString rpcName = StringOf(rpc);
    DmiString transport = StringOf(connection.transport);
    DmiNodeAddress node{&address, &rpcName, &transport};
    StepReport step = [&connection](const std::string &text) {
        if (connection.verbose) std::cerr << Lead() << text << std::endl;
    };
    step("registering with '" + connection.node + "' over " + connection.transport);
    auto start = std::chrono::steady_clock::now();
    DmiErrorStatus status = DmiRemoteRegister(&handle_, &node);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string after = " after " + std::to_string(took.count()) + " ms";
    if (DmiSucceeded(status)) {
        step("registered" + after);
        Check("DmiRemoteRegister", status);
        return;
    }
    step("the registration failed" + after + ": " + DescribeStatus(status) + "; finding out why");
    std::vector<std::string> causes;
    if (std::optional<std::string> cause = ExplainByDuration(status, took)) causes.push_back("cause: " + *cause);
    if (connection.diagnose)
        for (std::string &line : DiagnoseConnection(connection, status, step)) causes.push_back(std::move(line));
    throw DmiFailure("DmiRemoteRegister", status, std::move(causes));
}

DmiHandle Session::handle() const {
    MarkCallStart();
    return handle_;
}

Session::~Session() {
    if (!handle_) return;
    DmiErrorStatus status = DmiUnregister(handle_);
    if (status != DMIERR_NO_ERROR)
        std::cerr << Lead() << "warning: DmiUnregister failed: " << DescribeStatus(status) << '\n';
}

std::map<DmiId, DmiDataType> AttributeTypes(DmiHandle handle, DmiId compId, DmiId groupId) {
    OutRecord<DmiAttributeList> attributes;
    Check("DmiListAttributes", DmiListAttributes(handle, DMI_FIRST, 0, 0, 0, compId, groupId, 0,
                                                 attributes.slot()));
    std::map<DmiId, DmiDataType> types;
    if (attributes && attributes->list)
        for (DmiUnsigned i = 0; i < attributes->size; ++i)
            types[attributes->list[i].id] = attributes->list[i].type;
    return types;
}

std::map<DmiId, std::string> AttributeNames(DmiHandle handle, DmiId compId, DmiId groupId) {
    OutRecord<DmiAttributeList> attributes;
    std::map<DmiId, std::string> names;
    if (DmiListAttributes(handle, DMI_FIRST, 0, 0, 0, compId, groupId, 0, attributes.slot()) != 0) return names;
    for (DmiUnsigned i = 0; attributes && attributes->list && i < attributes->size; ++i)
        names[attributes->list[i].id] = Text(attributes->list[i].name);
    return names;
}

std::vector<Assignment> ParseAssignments(const std::vector<std::string> &items) {
    std::vector<Assignment> out;
    for (const std::string &item : items) {
        std::size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::invalid_argument("'" + item + "' is not ID=VALUE");
        char *end = nullptr;
        unsigned long id = std::strtoul(item.c_str(), &end, 10);
        if (end != item.c_str() + eq || id > 0xFFFFFFFFul)
            throw std::invalid_argument("'" + item.substr(0, eq) + "' is not an attribute id");
        out.push_back({static_cast<DmiId>(id), item.substr(eq + 1)});
    }
    return out;
}

} // namespace dmi::cli

namespace dmi::cli {

void AddAssignments(AttributeValues &values, const std::vector<std::string> &items,
                    const std::map<DmiId, DmiDataType> &types) {
    for (const Assignment &a : ParseAssignments(items)) {
        auto known = types.find(a.id);
        if (known != types.end()) {
            values.Add(a.id, known->second, a.text);
            continue;
        }
        std::size_t colon = a.text.find(':');
        static const std::map<std::string, DmiDataType> kTypes = {
            {"counter", MIF_COUNTER}, {"counter64", MIF_COUNTER64}, {"gauge", MIF_GAUGE},
            {"integer", MIF_INTEGER}, {"integer64", MIF_INTEGER64},
            {"octetstring", MIF_OCTETSTRING}, {"string", MIF_DISPLAYSTRING}, {"date", MIF_DATE}};
        if (colon != std::string::npos && kTypes.count(a.text.substr(0, colon))) {
            values.Add(a.id, kTypes.at(a.text.substr(0, colon)), a.text.substr(colon + 1));
            continue;
        }
        bool digits = !a.text.empty() && a.text.find_first_not_of("-0123456789") == std::string::npos;
        values.Add(a.id, digits ? MIF_INTEGER : MIF_DISPLAYSTRING, a.text);
    }
}

DmiRequestMode Walk::RequestMode() const {
    if (mode == "unique") return DMI_UNIQUE;
    if (mode == "next") return DMI_NEXT;
    return DMI_FIRST;
}

void AddWalkOptions(CLI::App *command, Walk &walk, const char *idName, DmiId &id) {
    command->add_option("--mode", walk.mode, "Where the listing starts: first, next (after the id) or unique (at the id)")
        ->check(CLI::IsMember({"first", "next", "unique"}))
        ->capture_default_str();
    command->add_option(std::string("--") + idName, id, "The id the listing starts from or after");
    command->add_option("--max", walk.maxCount, "At most this many items (0: all)")->capture_default_str();
    command->add_flag("--pragma", walk.pragma, "Ask for pragma strings");
    command->add_flag("--description", walk.description, "Ask for descriptions");
}

} // namespace dmi::cli
