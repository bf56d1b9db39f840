// Parameter lists as values, for test programs that decode and re-encode whole messages
// (the impacket peer, the fuzzers): the slots that the stubs themselves use (Travel, in
// platform/ndr/parameters.h), taken from an operation table or named one by one.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "platform/ndr/parameters.h"
#include "wire/printer.h"

namespace dmi::wire::testing {

template <class T>
using Ref = Travel<InRef<"", T>>;
template <class T>
using Full = Travel<InOptional<"", T>>;
template <class T>
using Out = Travel<OutRecord<"", T>>;
template <class T>
using Scalar = Travel<In<"", T>>;
using Status = ResultTravel;

// The request of an operation as its server stub decodes it, and its reply as the client's
// does: the reply's slots, then the result.
template <class Op>
using RequestOf = Slots<typename Op::RequestParameters>;
template <class Op>
using ReplyOf = decltype(std::tuple_cat(std::declval<Slots<typename Op::ReplyParameters>>(), std::tuple<Status>{}));

template <class... P>
std::vector<std::uint8_t> EncodeAll(const std::tuple<P...> &params) {
    const auto put = [&](NdrStream &s) { PutAll(s, params); };
    std::vector<std::uint8_t> octets(EncodedBound(put));
    FullPointerTable table;
    octets.resize(Encode(octets, table, put));
    return octets;
}

template <class... P>
std::string TextOf(const std::tuple<P...> &params) {
    std::string text;
    std::apply([&](const auto &...p) { ((text += ToText(p.value) + "; "), ...); }, params);
    return text;
}

} // namespace dmi::wire::testing
