#include "provider/serving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/epm/ep_registration.h"
#include "platform/epm/mapper_client.h"
#include "platform/rpc/authn_words.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"

namespace dmi::provider {
namespace {

const unsigned char *Text(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.c_str()); }

} // namespace

bool Serving::Start(rpc::RPC_IF_HANDLE interface) {
    interface_ = interface;
    const unsigned maxCalls = options_.maxCalls;
    if (options_.tcpPort != "none") {
        if (rpc::RPC_STATUS s = rpc::RpcServerUseProtseqEpA(Text("ncacn_ip_tcp"), maxCalls, Text(options_.tcpPort), nullptr);
            s != rpc::RPC_S_OK) {
            log_(LogLevel::kError, "cannot listen on TCP port " + options_.tcpPort + ": status " + std::to_string(s));
            return false;
        }
    }
    if (options_.socketName != "none") {
        if (rpc::RPC_STATUS s = rpc::RpcServerUseProtseqEpA(Text("ncalrpc"), maxCalls, Text(options_.socketName), nullptr);
            s != rpc::RPC_S_OK) {
            log_(LogLevel::kError, "cannot listen on the local socket " + options_.socketName + ": status " +
                                       std::to_string(s) + " (is another provider using that name?)");
            return false;
        }
        // Local users reach the provider as they reach it on loopback; the socket's mode
        // is not where access is decided.
        ::chmod((rpc::CurrentSettings().localDirectory + "/" + options_.socketName).c_str(), 0666);
    }
    if (rpc::RPC_STATUS s = rpc::RpcServerRegisterIf(interface, nullptr, nullptr); s != rpc::RPC_S_OK) {
        log_(LogLevel::kError, "cannot register the management interface: status " + std::to_string(s));
        return false;
    }
    if (rpc::RPC_STATUS s = rpc::RpcServerInqBindings(&bindings_); s != rpc::RPC_S_OK) {
        log_(LogLevel::kError, "cannot list the server's bindings: status " + std::to_string(s));
        return false;
    }
    for (std::uint32_t i = 0; i < bindings_->Count; ++i) addresses_.push_back(bindings_->BindingH[i]->binding->address());
    UseSecurity();
    if (rpc::RPC_STATUS s = rpc::RpcServerListen(1, maxCalls, 1); s != rpc::RPC_S_OK) {
        log_(LogLevel::kError, "cannot listen: status " + std::to_string(s));
        return false;
    }
    listening_ = true;
    return options_.endpointMapper == MapperUse::kOff || RegisterWithMapper();
}

// Every connection may authenticate; TCP callers below the provider's level are refused by
// the runtime, and the local socket's callers are known by their uid.
void Serving::UseSecurity() {
    rpc::ProcessServer().SetSecurity(rpc::ServerSecurity{mechanism_, options_.authnRequired, false, true});
    const char *fromEnvironment = std::getenv("KRB5_KTNAME");
    const std::string named = !options_.keytab.empty() ? options_.keytab : fromEnvironment ? fromEnvironment : "";
    const std::string keys = named.empty() ? "the system's keytab" : named;
    const std::string level = options_.authnRequired == rpc::AuthnLevel::None
                                  ? "unauthenticated TCP callers are served as anonymous"
                                  : std::string("TCP callers must authenticate at ") +
                                        rpc::AuthnLevelName(options_.authnRequired) + " or above";
    log_(LogLevel::kInfo, "accepting Kerberos, NTLM and SPNEGO with the keys of " + keys + "; " + level +
                              "; local socket callers are known by their uid");
    // A keytab named but not there refuses every Kerberos caller at the bind, where nothing is logged.
    const bool file = named.rfind("FILE:", 0) == 0 || (!named.empty() && named.find(':') == std::string::npos);
    const std::string path = named.rfind("FILE:", 0) == 0 ? named.substr(5) : named;
    if (file && ::access(path.c_str(), R_OK) != 0)
        log_(LogLevel::kWarning, "the keytab " + path + " cannot be read (" + std::strerror(errno) +
                                     "): Kerberos callers will be refused");
}

bool Serving::RegisterWithMapper() {
    rpc::epm::SetKeptRegistrationReport([this](rpc::RPC_STATUS s, const std::string &text) {
        log_(s == rpc::RPC_S_OK ? LogLevel::kInfo : LogLevel::kWarning, text);
    });
    const unsigned char annotation[] = "DMI service provider";
    const bool required = options_.endpointMapper == MapperUse::kRequire;
    rpc::RPC_STATUS s = rpc::epm::RegisterBindings(interface_, bindings_, nullptr, annotation,
                                                   required ? rpc::epm::KeepWhen::Registered : rpc::epm::KeepWhen::Always);
    if (s == rpc::RPC_S_OK) {
        mapped_ = true;
        log_(LogLevel::kInfo, "registered with the endpoint mapper");
        return true;
    }
    const std::string reason = "no endpoint mapper took the registration (status " + std::to_string(s) + "): " +
                               rpc::epm::LastMapperFailureText();
    if (required || s != rpc::EPT_S_CANT_PERFORM_OP) {
        log_(required ? LogLevel::kError : LogLevel::kInfo, reason + (required ? "" : "; clients must name the endpoint"));
        return !required;
    }
    mapped_ = true; // kept: registered once a mapper starts
    log_(LogLevel::kInfo, reason + "; registering once one starts, until then clients must name the endpoint");
    return true;
}

Serving::~Serving() {
    if (mapped_) rpc::RpcEpUnregister(interface_, bindings_, nullptr);
    rpc::epm::SetKeptRegistrationReport(nullptr);
    if (listening_) {
        rpc::RpcMgmtStopServerListening(nullptr);
        rpc::RpcMgmtWaitServerListen();
    }
    if (interface_) rpc::RpcServerUnregisterIf(interface_, nullptr, 1);
    if (bindings_) rpc::RpcBindingVectorFree(&bindings_);
}

std::string Serving::AddressOn(rpc::Protseq protseq) const {
    for (const rpc::BindingAddress &a : addresses_) {
        if (a.protseq != protseq) continue;
        if (protseq == rpc::Protseq::Local) return "[" + a.endpoint + "]";
        // An address that stands for every interface names no one; peers want a host.
        std::string host = a.host;
        if (host.empty() || host == "0.0.0.0" || host == "::") {
            char name[256] = {};
            host = ::gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
        }
        return host + "[" + a.endpoint + "]";
    }
    return {};
}

std::string Serving::TcpPort() const {
    for (const rpc::BindingAddress &a : addresses_)
        if (a.protseq == rpc::Protseq::Tcp) return a.endpoint;
    return {};
}

std::string Serving::Describe() const {
    std::string text;
    for (const rpc::BindingAddress &a : addresses_)
        text += (text.empty() ? "" : ", ") + std::string(rpc::ProtseqName(a.protseq)) + ":" + a.host + "[" + a.endpoint + "]";
    return text;
}

} // namespace dmi::provider
