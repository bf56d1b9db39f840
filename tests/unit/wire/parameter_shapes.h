// Parameter lists as values, for test programs that decode and re-encode whole messages
// (the impacket peer, the fuzzers): each shape holds its value, decodes into it, encodes
// from it and prints it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "wire/parameters.h"
#include "wire/printer.h"

namespace dmi::wire::testing {

template <class T>
struct Ref {
    T value{};
    void Get(NdrStream &s) { GetRef(s, value); }
    void Put(NdrStream &s) const { PutRef(s, &value); }
    std::string Text() const { return ToText(value); }
};
template <class T>
struct Full {
    const T *value = nullptr;
    void Get(NdrStream &s) { value = GetFull<T>(s); }
    void Put(NdrStream &s) const { PutFull(s, value); }
    std::string Text() const { return ToText(value); }
};
template <class T>
struct Out {
    T *value = nullptr;
    void Get(NdrStream &s) { GetOut(s, &value); }
    void Put(NdrStream &s) const { PutFull(s, value); }
    std::string Text() const { return ToText(value); }
};
template <class T>
struct Scalar {
    T value{};
    void Get(NdrStream &s) { value = GetScalar<T>(s); }
    void Put(NdrStream &s) const { PutScalar(s, value); }
    std::string Text() const { return ToText(value); }
};
struct Status {
    std::uint32_t value = 0;
    void Get(NdrStream &s) { value = GetStatus(s); }
    void Put(NdrStream &s) const { PutStatus(s, value); }
    std::string Text() const { return std::to_string(value); }
};

template <class... P>
void GetAll(NdrStream &s, std::tuple<P...> &params) {
    std::apply([&](auto &...p) { (p.Get(s), ...); }, params);
}

template <class... P>
std::vector<std::uint8_t> EncodeAll(const std::tuple<P...> &params) {
    const auto put = [&](NdrStream &s) { std::apply([&](const auto &...p) { (p.Put(s), ...); }, params); };
    std::vector<std::uint8_t> octets(EncodedBound(put));
    FullPointerTable table;
    octets.resize(Encode(octets, table, put));
    return octets;
}

template <class... P>
std::string TextOf(const std::tuple<P...> &params) {
    std::string text;
    std::apply([&](const auto &...p) { ((text += p.Text() + "; "), ...); }, params);
    return text;
}

} // namespace dmi::wire::testing
