// What the GSS-API mechanism's tests share: one real realm per test program, and a client
// and a server context of GssMechanism that pass their tokens to each other in memory.
#pragma once

#include <memory>
#include <string>

#include "kdc_fixture.h"
#include "platform/rpc/gss_security.h"

namespace dmi::rpc::test {

inline dmi::test::KdcFixture &Realm() {
    static dmi::test::KdcFixture kdc;
    return kdc;
}

inline const std::string &AliceCache() {
    static const std::string ccache = Realm().Kinit("alice");
    return ccache;
}

inline const char *kService = "host/localhost";

struct Handshake {
    std::unique_ptr<SecurityContext> client, server;
    int legs = 0;              // tokens that went from one side to the other
    SecurityFailure failure;   // the first failure, of either side
    bool serverFailed = false;
};

inline Handshake Authenticate(AuthnType type, AuthnLevel level, const std::string &principal = kService,
                              SecurityMechanism *serverMechanism = nullptr) {
    Handshake h;
    GssMechanism clientMechanism, defaultServer(Realm().ServiceKeytab());
    SecurityMechanism &server = serverMechanism ? *serverMechanism : defaultServer;
    h.client = clientMechanism.Initiate({type, level, principal}, h.failure);
    if (!h.client) return h;
    h.server = server.Accept(type, h.failure);
    if (!h.server) return h;
    Octets token;
    bool done[2] = {false, false};
    for (int turn = 0; turn < 8; ++turn) {
        bool serverTurn = turn % 2;
        SecurityContext::Leg leg = (serverTurn ? h.server : h.client)->Step(token);
        if (leg.failure) {
            h.failure = leg.failure;
            h.serverFailed = serverTurn;
            return h;
        }
        done[serverTurn] = leg.progress == SecurityContext::Progress::Complete;
        if (leg.out.empty()) break;
        ++h.legs;
        token = std::move(leg.out);
    }
    if (!done[0] || !done[1]) h.failure = {RPC_S_SEC_PKG_ERROR, "the exchange stopped before both sides completed"};
    return h;
}

} // namespace dmi::rpc::test
