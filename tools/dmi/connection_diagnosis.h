// Why a registration failed, found out afterwards by the browser itself: the node's text,
// the name, the endpoint mapper, the provider's endpoint, one step after another.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dmi/dmi.h"

namespace dmi::cli {

struct Connection;

// An address text split the way the library splits it.
struct Node {
    std::string host, endpoint;
};
Node SplitNode(const std::string &text);

// Each step as it is taken ("resolving ...", "connecting to ..."), for --verbose.
using StepReport = std::function<void(const std::string &)>;

// Lines for the user after a registration failed with `status`: the cause, when the status
// says the provider was not reached, then a hint when the node is written in a form the
// address text does not take ("host:port", "[v6]", "[v6]:port").
std::vector<std::string> DiagnoseConnection(const Connection &connection, DmiErrorStatus status,
                                            const StepReport &step);

} // namespace dmi::cli
