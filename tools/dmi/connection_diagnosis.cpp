#include "connection_diagnosis.h"

#include <algorithm>
#include <cstdlib>

#include "authentication_diagnosis.h"
#include "platform/epm/mapper_client.h"
#include "platform/rpc/settings.h"
#include "platform/rpc/transport.h"
#include "reachability.h"
#include "registration/address_text.h"
#include "session.h"
#include "wire/management_interface.h"

namespace dmi::cli {

// A part the parser leaves null becomes empty, and text it refuses gives a node with both parts
// empty. The parser's strings are copied before they are freed.
Node SplitNode(const std::string &text) {
    char *host = nullptr, *endpoint = nullptr;
    Node node;
    if (registration::ParseAddressText(&host, &endpoint, text.c_str(), nullptr) != 0) return node;
    node.host = host ? host : "";
    node.endpoint = endpoint ? endpoint : "";
    std::free(host);
    std::free(endpoint);
    return node;
}

namespace {

using std::chrono::milliseconds;

// Where connections are tried, and what is expected to answer there.
struct Place {
    rpc::Protseq protseq;
    std::string host;                   // as the user wrote it (TCP)
    std::vector<std::string> addresses; // TCP: numeric addresses; local: one socket path
    std::string endpoint;               // TCP port
    std::string what;                   // "the endpoint mapper", "the provider"

    std::string Text() const {
        if (protseq == rpc::Protseq::Local) return addresses.front();
        return (host.empty() ? std::string("this host") : host) + " port " + endpoint;
    }
};

struct Reached {
    std::vector<ConnectAttempt> attempts;
    const ConnectAttempt *connected() const {
        auto it = std::find_if(attempts.begin(), attempts.end(),
                               [](const ConnectAttempt &a) { return a.outcome == ConnectAttempt::Connected; });
        return it == attempts.end() ? nullptr : &*it;
    }
    // What went wrong, the worst of the tries first: a refusal says most.
    ConnectAttempt::Outcome failure() const {
        // One refusal among several silences settles the answer: NoAnswer, then Refused gives
        // Refused. NoAnswer is what remains when none of the three is found, so the result means
        // something only after connected() gave null.
        for (auto outcome : {ConnectAttempt::Refused, ConnectAttempt::Denied, ConnectAttempt::Unreachable})
            for (const ConnectAttempt &a : attempts)
                if (a.outcome == outcome) return outcome;
        return ConnectAttempt::NoAnswer;
    }
    std::string Outcomes() const {
        if (attempts.size() == 1) return attempts.front().Describe();
        std::string text;
        for (const ConnectAttempt &a : attempts) text += (text.empty() ? "" : "; ") + a.address + ": " + a.Describe();
        return text;
    }
};

// The shorter limit rules, since a connect cannot usefully outlast the call it serves: 10 s to
// connect and 3 s to call give 3 s. A call timeout of 0 means there is none. The limit applies to
// each address anew.
milliseconds ConnectTimeout() {
    rpc::Settings s = rpc::SettingsFromEnvironment();
    return s.callTimeout.count() > 0 ? std::min(s.connectTimeout, s.callTimeout) : s.connectTimeout;
}

// Tries the addresses in order, as the runtime does, until one connects.
Reached Reach(const Place &place, const StepReport &step) {
    Reached reached;
    for (const std::string &address : place.addresses) {
        step("connecting to " + (place.protseq == rpc::Protseq::Tcp ? address + " port " + place.endpoint : address) +
             " (" + place.what + ")");
        reached.attempts.push_back(place.protseq == rpc::Protseq::Tcp
                                       ? TryTcp(address, place.endpoint, ConnectTimeout())
                                       : TryLocal(address));
        const ConnectAttempt &last = reached.attempts.back();
        step("  " + last.Describe());
        if (last.outcome == ConnectAttempt::Connected) break;
    }
    return reached;
}

std::string Unreached(const Place &place, const Reached &reached) {
    std::string where = place.Text() + ": " + reached.Outcomes();
    switch (reached.failure()) {
    case ConnectAttempt::Refused: return "nothing listens for " + place.what + " at " + where;
    case ConnectAttempt::NoAnswer:
        return (place.host.empty() ? std::string("this host") : place.host) + " does not answer on port " +
               place.endpoint + " (" + place.what + "): " + reached.Outcomes();
    default: return place.what + " at " + place.Text() + " cannot be reached: " + reached.Outcomes();
    }
}

// Something took the connection and did not serve the registration.
std::string Unserved(const Place &place) {
    return place.what + " at " + place.Text() + " accepts connections, but the registration with it failed";
}

// The mapper answered and named the provider's endpoint: is anything there?
std::string CheckNamedEndpoint(Place provider, const std::string &mapper, const StepReport &step) {
    Reached reached = Reach(provider, step);
    if (reached.connected()) return Unserved(provider);
    // A place that denies access may well have a provider behind it, so it must not be reported as
    // one that stopped.
    if (reached.failure() == ConnectAttempt::Denied)
        return "the endpoint mapper at " + mapper + " names " + provider.Text() + " for " + provider.what + ", but " +
               reached.Outcomes();
    return "the endpoint mapper at " + mapper + " names " + provider.Text() + " for " + provider.what +
           ", but nothing answers there (" + reached.Outcomes() + "): a provider that stopped without unregistering?";
}

std::string AskMapper(const Place &mapper, const std::string &address, Place provider, const StepReport &step) {
    rpc::BindingAddress at;
    at.protseq = mapper.protseq;
    // The address that just connected goes to the lookup, not the host name, which may stand for
    // several addresses of which some did not answer.
    at.host = address;
    step("asking the endpoint mapper for the DMI management interface");
    std::string endpoint;
    rpc::Deadline deadline = rpc::Deadline::After(rpc::SettingsFromEnvironment().callTimeout);
    rpc::RpcStatus status = rpc::epm::ResolveEndpoint(at, wire::kManagementInterface, deadline, endpoint);
    if (status == rpc::EPT_S_NOT_REGISTERED)
        return "the endpoint mapper at " + mapper.Text() + " has no DMI service provider registered";
    if (status != rpc::RPC_S_OK)
        return "the endpoint mapper at " + mapper.Text() + " did not answer the lookup (RPC status " +
               std::to_string(status) + ")";
    step("  the provider's endpoint: " + endpoint);
    bool local = provider.protseq == rpc::Protseq::Local;
    // A local endpoint is a file name in the socket directory, while a TCP one is a port, to be
    // tried at the address where the mapper answered.
    provider.addresses = {local ? rpc::SettingsFromEnvironment().localDirectory + "/" + endpoint : address};
    provider.endpoint = endpoint;
    return CheckNamedEndpoint(provider, mapper.Text(), step);
}

std::string Diagnose(rpc::Protseq protseq, const Node &node, const StepReport &step) {
    Place provider{protseq, node.host, {}, node.endpoint, "the provider"};
    Place mapper{protseq, node.host, {}, rpc::epm::MapperTcpPort(), "the endpoint mapper"};
    // Checked before any name is resolved or connection tried, so a mistyped port is not blamed on
    // the network.
    if (!node.endpoint.empty() && rpc::CheckEndpoint(protseq, node.endpoint) != rpc::RPC_S_OK)
        return "'" + node.endpoint + "' is not an endpoint of " + std::string(rpc::ProtseqName(protseq)) +
               (protseq == rpc::Protseq::Tcp ? " (a port number, 1 to 65535)" : "");
    if (protseq == rpc::Protseq::Local) {
        std::string directory = rpc::SettingsFromEnvironment().localDirectory;
        // Without an endpoint this path is only the directory, but then the mapper is tried first
        // and AskMapper replaces it.
        provider.addresses = {directory + "/" + node.endpoint};
        mapper.addresses = {directory + "/" + rpc::epm::MapperSocketName()};
    } else {
        step("resolving " + (node.host.empty() ? std::string("this host") : "'" + node.host + "'"));
        NameLookup lookup = ResolveHost(node.host);
        if (lookup.addresses.empty()) return "the name '" + node.host + "' does not resolve: " + lookup.error;
        std::string list;
        for (const std::string &a : lookup.addresses) list += (list.empty() ? "" : ", ") + a;
        step("  " + list);
        provider.addresses = mapper.addresses = lookup.addresses;
    }
    Place &first = node.endpoint.empty() ? mapper : provider;
    Reached reached = Reach(first, step);
    const ConnectAttempt *connected = reached.connected();
    if (!connected) return Unreached(first, reached);
    if (!node.endpoint.empty()) return Unserved(provider);
    return AskMapper(mapper, connected->address, provider, step);
}

// A port moves into brackets and an IPv6 address out of them: "[::1]:4000" gives ::1[4000],
// "[::1]" gives ::1 and "box:4000" gives box[4000]. Text in other forms gets an empty hint.
std::string NodeFormHint(const std::string &node) {
    const std::string form = "the node is written host[port]";
    if (!node.empty() && node.front() == '[') {
        std::size_t close = node.find(']');
        // Without a closing bracket the address comes out empty and the colon test below returns,
        // so `close` is a real position by the time `rest` is cut from it.
        std::string address = node.substr(1, close == std::string::npos ? 0 : close - 1);
        if (address.find(':') == std::string::npos) return ""; // "[port]": this host's port
        std::string rest = node.substr(close + 1);
        std::string port = rest.size() > 1 && rest.front() == ':' ? "[" + rest.substr(1) + "]" : "";
        return form + ", an IPv6 address without brackets: " + address + port;
    }
    std::size_t colon = node.find(':');
    // Exactly one colon with at least one digit and nothing else after it; a bare IPv6 address
    // such as ::1 has two colons and gets no hint.
    bool hostColonPort = colon != std::string::npos && colon == node.rfind(':') && colon + 1 < node.size() &&
                         node.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    if (!hostColonPort) return "";
    return form + ": " + node.substr(0, colon) + "[" + node.substr(colon + 1) + "]";
}

// The range test relies on the numeric order of the RPC failure codes: a code placed between these
// two counts as not reached.
bool NotReached(DmiErrorStatus status) {
    return status == DMIERR_SP_INACTIVE || (status >= DMIERR_RPC_CALL_FAILED && status <= DMIERR_RPC_SERVER_TOO_BUSY);
}

} // namespace

std::vector<std::string> DiagnoseConnection(const Connection &connection, DmiErrorStatus status,
                                            const StepReport &step) {
    std::vector<std::string> lines;
    std::optional<rpc::Protseq> protseq = rpc::ProtseqFromName(connection.transport);
    if (std::optional<std::string> cause = DiagnoseAuthentication(connection, status, step))
        lines.push_back("cause: " + *cause);
    else if (protseq && NotReached(status)) lines.push_back("cause: " + Diagnose(*protseq, SplitNode(connection.node), step));
    std::string hint = protseq == rpc::Protseq::Tcp ? NodeFormHint(connection.node) : "";
    if (!hint.empty())
        lines.push_back("hint: " + hint);
    return lines;
}

} // namespace dmi::cli
