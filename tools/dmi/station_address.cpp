#include "station_address.h"

#include <strings.h>

#include <stdexcept>

#include "connection_diagnosis.h"
#include "dmi/cpp/station_address.hpp"

namespace dmi::cli {

using detail::FacingAddress;
using detail::IsThisStation;
using detail::ListensEverywhere;

std::string SubscriptionAddress(const Connection &connection, const std::string &transport,
                                const std::string &listenerAddress) {
    const bool providerLocal = strcasecmp(connection.transport.c_str(), "ncalrpc") == 0;
    const std::string host = providerLocal ? std::string() : SplitNode(connection.node).host;
    if (strcasecmp(transport.c_str(), "ncalrpc") == 0) {
        if (!providerLocal && !IsThisStation(host))
            throw std::invalid_argument("--listen ncalrpc: the provider at " + NodeText(connection) +
                                        " is on another host, which cannot reach this station's local socket; "
                                        "listen on ncacn_ip_tcp");
        return listenerAddress;
    }
    if (strcasecmp(transport.c_str(), "ncacn_ip_tcp") != 0) return listenerAddress;
    const Node listener = SplitNode(listenerAddress);
    if (ListensEverywhere()) return FacingAddress(host).local + "[" + listener.endpoint + "]";
    // DMI_RPC_TCP_LISTEN keeps the listener on one address: only that one can be given.
    if (FacingAddress(listener.host).loopback && !IsThisStation(host))
        throw std::invalid_argument("the listener is on loopback alone (DMI_RPC_TCP_LISTEN), which the provider at " +
                                    NodeText(connection) + " on another host cannot reach");
    return listenerAddress;
}

} // namespace dmi::cli
