// The wire form of DmiDataUnion, the one union among the DMI records, on the generic engine.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/ndr/engine.h"
#include "wire/records.h"

namespace dmi::ndr {

// DmiDataUnion: `type` in 16 bits, then the selected arm at the arm's own alignment.
template <>
struct Wire<DmiDataUnion> {
    static constexpr std::size_t alignment = 2;
    static constexpr std::size_t minSize = 6;
    static constexpr bool hasPointers = true;
    static constexpr bool hasChecks = true;

    template <class A>
    using ArmWire = Wire<typename std::remove_cvref_t<A>::Type>;

    // Calls `visit(arm)` when `type` selects an arm with pointers; the flat part checked `type`.
    template <class Visit>
    [[gnu::always_inline]] static void WithPointerArm(const DmiDataType &type, Visit visit) {
        const auto raw = RawValue(type);
        ForEach(wire::DataUnionArms::arms, [&](const auto &arm) {
            if constexpr (ArmWire<decltype(arm)>::hasPointers) {
                if (RawValue(arm.type) == raw) visit(arm);
            }
        });
    }
    template <class A>
    static std::size_t ArmAt(std::size_t at) {
        return AlignUp(at + 2, ArmWire<A>::alignment);
    }

    static constexpr std::size_t MaxEnd(std::size_t at) {
        at = AlignUp(at, 2);
        std::size_t most = 0;
        std::apply([&](const auto &...arm) { ((most = std::max(most, ArmWire<decltype(arm)>::MaxEnd(at + 2))), ...); },
                   wire::DataUnionArms::arms);
        return most;
    }

    // The wire form of each arm by type (alignment 0 where the type selects no arm). Every
    // arm is a 32- or 64-bit integer or a full pointer; `bits` masks the value's first octets
    // that the arm sends, none for a pointer, whose id goes in when its referent is reached.
    struct ArmForm {
        std::uint8_t alignment;
        std::uint8_t size;
        bool pointer;
        std::uint64_t bits;
    };
    static constexpr auto kArmForms = [] {
        std::array<ArmForm, 12> forms{};
        ForEach(wire::DataUnionArms::arms, [&](const auto &arm) {
            using W = ArmWire<decltype(arm)>;
            static_assert(W::hasPointers || ((W::minSize == 4 || W::minSize == 8) && !W::hasChecks));
            const std::uint64_t bits = W::hasPointers ? 0 : W::minSize == 4 ? 0xffffffffu : ~std::uint64_t{0};
            forms[arm.type] = {W::alignment, W::minSize, W::hasPointers, bits};
        });
        return forms;
    }();
    [[gnu::always_inline]] static const ArmForm &FormOf(std::size_t raw) {
        if (raw >= kArmForms.size() || kArmForms[raw].alignment == 0) Refuse(rpc::RPC_S_INVALID_TAG);
        return kArmForms[raw];
    }

    // The types whose arm is a pointer, as bits: a test with no load, where `type` may be any.
    static constexpr std::uint64_t kPointerTypes = [] {
        std::uint64_t types = 0;
        for (std::size_t raw = 0; raw < kArmForms.size(); ++raw) types |= std::uint64_t{kArmForms[raw].pointer} << raw;
        return types;
    }();
    template <class Raw>
    [[gnu::always_inline]] static bool SelectsPointer(Raw raw) {
        const auto bit = static_cast<std::make_unsigned_t<Raw>>(raw);
        return bit < kArmForms.size() && ((kPointerTypes >> bit) & 1) != 0;
    }

    [[gnu::always_inline]] static std::size_t End(std::size_t at, const DmiDataUnion &u) {
        const ArmForm &form = FormOf(static_cast<std::size_t>(RawValue(u.type)));
        return AlignUp(at + 2, form.alignment) + form.size;
    }
    static void Check(const DmiDataUnion &u) { End(0, u); }
    // As Get reads it: the first octets of the value, or the zero of a pointer's id. The
    // value is stored as 64 bits, masked to the arm's: a 32-bit arm's extra octets are zeros
    // within the flat part's largest extent, which the encoder has zeroed already, and any
    // member after the union is stored after it.
    template <Pass P>
    static std::size_t Flat(const Encoder &e, std::size_t at, const DmiDataUnion &u) {
        if constexpr (!Writes(P)) {
            return End(at, u);
        } else {
            const auto raw = RawValue(u.type);
            const ArmForm &form = FormOf(static_cast<std::size_t>(raw));
            e.Put<P>(at, static_cast<std::uint16_t>(raw));
            const std::size_t armAt = AlignUp(at + 2, form.alignment);
            std::uint64_t bits;
            std::memcpy(&bits, &u.value, sizeof bits);
            if constexpr (P == Pass::Write) {
                e.Put<P>(armAt, bits & form.bits);
            } else if (!form.pointer) {
                if (form.size == 4) {
                    e.Put<P>(armAt, static_cast<std::uint32_t>(bits));
                } else {
                    e.Put<P>(armAt, bits);
                }
            }
            return armAt + form.size;
        }
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &e, std::size_t at, std::size_t frontier, const DmiDataUnion &u) {
        if (!SelectsPointer(RawValue(u.type))) return frontier;
        WithPointerArm(u.type, [&](const auto &arm) {
            frontier = ArmWire<decltype(arm)>::template Deferred<P>(e, ArmAt<decltype(arm)>(at), frontier,
                                                                    u.value.*arm.pointer);
        });
        return frontier;
    }

    // By the arm's form rather than its member: an integer arm's octets are the first ones
    // of the value whichever member it is, and a pointer stays null until its referent is read.
    [[gnu::always_inline]] static void Get(NdrStream &s, std::size_t at, DmiDataUnion &u) {
        const std::uint16_t raw = s.LoadU16(at);
        const ArmForm &form = FormOf(raw);
        u.type = static_cast<DmiDataType>(raw);
        std::memset(&u.value, 0, sizeof u.value);
        if (form.pointer) return;
        const std::size_t armAt = AlignUp(at + 2, form.alignment);
        if (form.size == 4) {
            const std::uint32_t bits = s.LoadU32(armAt);
            std::memcpy(&u.value, &bits, sizeof bits);
        } else {
            const std::uint64_t bits = s.LoadU64(armAt);
            std::memcpy(&u.value, &bits, sizeof bits);
        }
    }
    [[gnu::always_inline]] static void GetDeferred(NdrStream &s, std::size_t at, DmiDataUnion &u) {
        WithPointerArm(u.type, [&](const auto &arm) {
            ArmWire<decltype(arm)>::GetDeferred(s, ArmAt<decltype(arm)>(at), u.value.*arm.pointer);
        });
    }
};

} // namespace dmi::ndr
