// String bindings: "[object@]protseq:address[endpoint,option=value,...]". Compose escapes
// every character that delimits a part with a backslash and parse removes the escapes, so
// no part can reach into another.
#pragma once

#include <string>
#include <string_view>

#include "platform/dce/status.h"

namespace dmi::rpc {

struct StringBindingParts {
    std::string objectUuid;
    std::string protseq;
    std::string networkAddress;
    std::string endpoint;
    std::string options; // "name=value,name=value", unescaped
};

std::string ComposeStringBinding(const StringBindingParts &parts);
// RPC_S_INVALID_STRING_BINDING when the text is not a string binding.
RpcStatus ParseStringBinding(std::string_view text, StringBindingParts &parts);

} // namespace dmi::rpc
