// The address a provider reaches this station at, for the subscription of a watch.
//
// The listener listens on every address of the station, and DmiGetSubscriptionAddress
// reports one of them (the first IPv4 one); it cannot know which one a given provider can
// reach. The station asks the kernel instead: the local address of a socket connected to the
// provider's address is on the interface and of the family that the station's traffic to
// that provider takes.
#pragma once

#include <string>

#include "session.h"

namespace dmi::cli {

// The address text to subscribe with at the provider of `connection`, for a listener that
// DmiGetSubscriptionAddress reports at `listenerAddress` on `transport`. Throws
// std::invalid_argument when the provider cannot reach the listener on that transport.
std::string SubscriptionAddress(const Connection &connection, const std::string &transport,
                                const std::string &listenerAddress);

} // namespace dmi::cli
