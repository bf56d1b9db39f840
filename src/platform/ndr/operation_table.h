// An interface as an IDL compiler would give it: for each operation its opnum, its name and
// the parameters of its request and of its reply, in wire order, each as a kind (In, InRef,
// InOptional, InUnique, InArray, Out, OutRef, OutRecord, OutArray) of a C type. Nothing here knows a record or how a kind travels:
// parameters.h gives every kind its wire form, and the stubs, the dispatch and the call
// printer are derived from the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/ndr/conformant_array.h"

namespace dmi::ndr {

// A name given as a template argument: In<"compId", u32>.
template <std::size_t N>
struct Name {
    char text[N]{};
    constexpr Name(const char (&chars)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = chars[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The kinds of parameter. `Argument` is what a stub takes and a manager routine receives.
template <Name N, class T>
struct Kind {
    using Type = T;
    static constexpr std::string_view name = N.view();
};
// A value sent as it is: an integer, an enumeration, a boolean.
template <Name N, class T>
struct In : Kind<N, T> {
    using Argument = T;
};
// A reference: the record sent whole in place; never null.
template <Name N, class T>
struct InRef : Kind<N, T> {
    using Argument = T *;
};
// A full pointer: null, or a referent id and the record.
template <Name N, class T>
struct InOptional : Kind<N, T> {
    using Argument = T *;
};
// A unique pointer: null, or an id that is never an alias and the record.
template <Name N, class T>
struct InUnique : Kind<N, T> {
    using Argument = T *;
};
// An array in place after its count: the count, then a conformant array of as many.
template <Name N, class T>
struct InArray : Kind<N, T> {
    using Argument = ConformantArray<const T>;
};
// A value the callee stores in the caller's slot.
template <Name N, class T>
struct Out : Kind<N, T> {
    using Argument = T *;
};
// A record the callee stores whole, in place, in the caller's slot. After an InRef of the
// same record in the request it is an in-out parameter, such as a context handle.
template <Name N, class T>
struct OutRef : Kind<N, T> {
    using Argument = T *;
};
// An array the callee fills in place after its count: the count, then a conformant varying
// array whose maximum is the room the caller offered.
template <Name N, class T>
struct OutArray : Kind<N, T> {
    using Argument = VaryingArray<T> *;
};
// A record the callee makes, returned through the caller's slot as a full pointer.
template <Name N, class T>
struct OutRecord : Kind<N, T> {
    using Argument = T **;
};

template <class... P>
struct Parameters {
    using Arguments = std::tuple<typename P::Argument...>;
    static constexpr std::size_t size = sizeof...(P);
};
template <class... P>
struct Request : Parameters<P...> {};
template <class... P>
struct Reply : Parameters<P...> {};

// One operation. Its reply ends with the 32-bit result that the stub returns.
template <auto Opnum, Name N, class RequestShape, class ReplyShape>
struct Operation {
    static constexpr std::uint16_t opnum = static_cast<std::uint16_t>(Opnum);
    static constexpr std::string_view name = N.view();
    using RequestParameters = RequestShape;
    using ReplyParameters = ReplyShape;
};

// The operations of one interface, listed in opnum order from 0.
template <class... Ops>
struct OperationTable {
    static constexpr std::size_t size = sizeof...(Ops);
    static_assert(
        [] {
            std::uint16_t expected = 0;
            return ((Ops::opnum == expected++) && ...);
        }(),
        "operations are listed by opnum, from 0, without gaps");

    template <std::uint16_t Opnum>
    using At = std::tuple_element_t<Opnum, std::tuple<Ops...>>;

    // Calls `visit.template operator()<Op>()` for every operation, in opnum order.
    template <class Visit>
    static constexpr void ForEach(Visit &&visit) {
        (visit.template operator()<Ops>(), ...);
    }
    // `Make<Op...>` for the whole table: an array of stubs, a list of shapes.
    template <template <class...> class Make>
    using Apply = Make<Ops...>;
};

// The argument list of a stub or routine: the request's arguments, then the reply's.
template <class Op>
using ArgumentsOf = decltype(std::tuple_cat(std::declval<typename Op::RequestParameters::Arguments>(),
                                            std::declval<typename Op::ReplyParameters::Arguments>()));

// The function type of an operation's routine, whose first parameter is `Context`:
// u32(Context, the request's arguments..., the reply's arguments...).
template <class Op, class Context, class Arguments = ArgumentsOf<Op>>
struct RoutineType;
template <class Op, class Context, class... A>
struct RoutineType<Op, Context, std::tuple<A...>> {
    using Type = std::uint32_t(Context, A...);
};
template <class Op, class Context>
using Routine = typename RoutineType<Op, Context>::Type;

} // namespace dmi::ndr
