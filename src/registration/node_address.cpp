#include "registration/node_address.h"

#include <cstring>
#include <string>

#include "frame/status_translation.h"
#include "platform/bellwort.h"
#include "registration/address_text.h"

namespace dmi::registration {
namespace {

using Text = unsigned char *;

const unsigned char *Bytes(const char *text) { return reinterpret_cast<const unsigned char *>(text); }

// Frees every runtime text it was handed, on every path.
struct RuntimeTexts {
    Text stringBinding = nullptr, protseq = nullptr, networkAddress = nullptr, endpoint = nullptr;
    ~RuntimeTexts() {
        for (Text *t : {&stringBinding, &protseq, &networkAddress, &endpoint})
            if (*t) rpc::RpcStringFreeA(t);
    }
};

} // namespace

bool IsPresent(const DmiString *string) noexcept {
    return string && string->body && string->size != 0 && string->body[0] != '\0';
}

std::string_view TextOf(const DmiString *string) noexcept {
    if (!IsPresent(string)) return {};
    const void *nul = std::memchr(string->body, '\0', string->size);
    std::size_t length = nul ? static_cast<const char *>(nul) - string->body : string->size;
    return {string->body, length};
}

DmiErrorStatus BindingFromNodeAddress(rpc::RPC_BINDING_HANDLE *binding,
                                      const DmiNodeAddress *nodeAddress) noexcept {
    DmiMemDsc temporary = platform::BwMemDescriptor(nullptr);
    if (!IsPresent(nodeAddress->transport)) return DMIERR_RPC_INVALID_ARGUMENT;

    std::string transport;
    std::string addressText;
    try {
        transport = TextOf(nodeAddress->transport);
        addressText = TextOf(nodeAddress->address);
    } catch (...) {
        return DMIERR_OUT_OF_MEMORY;
    }
    char *networkAddress = nullptr;
    char *endpoint = nullptr;
    DmiErrorStatus status =
        ParseAddressText(&networkAddress, &endpoint, addressText.c_str(), temporary);
    if (status != 0) return status;

    Text stringBinding = nullptr;
    status = frame::MapRpcStatus(rpc::RpcStringBindingComposeA(
        nullptr, Bytes(transport.c_str()), Bytes(networkAddress), Bytes(endpoint), nullptr,
        &stringBinding));
    platform::BwFree(networkAddress, temporary);
    platform::BwFree(endpoint, temporary);
    if (status != 0) return status;

    status = frame::MapRpcStatus(rpc::RpcBindingFromStringBindingA(stringBinding, binding));
    rpc::RpcStringFreeA(&stringBinding);
    return status;
}

DmiErrorStatus NodeAddressFromBinding(rpc::RPC_BINDING_HANDLE binding,
                                      DmiNodeAddress **nodeAddress, DmiMemDsc dsc) noexcept {
    RuntimeTexts texts;
    DmiErrorStatus status =
        frame::MapRpcStatus(rpc::RpcBindingToStringBindingA(binding, &texts.stringBinding));
    if (status == 0)
        status = frame::MapRpcStatus(rpc::RpcStringBindingParseA(
            texts.stringBinding, nullptr, &texts.protseq, &texts.networkAddress, &texts.endpoint,
            nullptr));
    char *addressText = nullptr;
    if (status == 0)
        status = FormatAddressText(reinterpret_cast<char *>(texts.networkAddress),
                                   reinterpret_cast<char *>(texts.endpoint), &addressText, dsc);
    if (status == 0)
        *nodeAddress = platform::BwNodeAddressNew(addressText, "DCE",
                                                  reinterpret_cast<char *>(texts.protseq), dsc,
                                                  &status);
    platform::BwFree(addressText, dsc);
    return status;
}

} // namespace dmi::registration
