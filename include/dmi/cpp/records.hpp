// The records of replies: owned, freed whole once (shared objects included) by the helpers of
// dmi_util.h, and read through light views whose strings point into them.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "dmi/cpp/values.hpp"

namespace dmi {

/// Frees a record the library returned, with every object it points to, each once however
/// many pointers share it (the helpers of dmi_util.h); null is ignored. For programs that
/// make some C calls themselves beside this layer.
inline void FreeReply(DmiString *p) { DmiFreeString(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiStringList *p) { DmiFreeStringList(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiDataUnion *p) { DmiFreeDataUnion(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiAttributeValues *p) { DmiFreeAttributeValues(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiAttributeList *p) { DmiFreeAttributeList(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiComponentList *p) { DmiFreeComponentList(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiGroupList *p) { DmiFreeGroupList(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiClassNameList *p) { DmiFreeClassNameList(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiMultiRowData *p) { DmiFreeMultiRowData(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiFileTypeList *p) { DmiFreeFileTypeList(p); }
/// \copydoc FreeReply(DmiString *)
inline void FreeReply(DmiNodeAddress *p) { DmiFreeNodeAddress(p); }

namespace detail {

struct ReplyDeleter {
    template <class Record>
    void operator()(Record *p) const {
        FreeReply(p);
    }
};

// The record a call writes into `*slot()`, owned from then on.
template <class Record>
class Reply {
public:
    Record **slot() {
        record_.reset();
        raw_ = nullptr;
        return &raw_;
    }
    void Take() { record_.reset(std::exchange(raw_, nullptr)); }
    const Record *get() const { return record_.get(); }

private:
    std::unique_ptr<Record, ReplyDeleter> record_;
    Record *raw_ = nullptr;
};

template <class View, class Record>
View ViewOf(const Record &r) {
    if constexpr (std::is_same_v<View, Datum>)
        return DatumOf(r);
    else
        return View(r);
}

} // namespace detail

/// A contiguous run of C records seen as views: `View(record)` for each, made when read.
/// Valid while the reply that holds the records lives.
template <class Record, class View>
class ArrayView {
public:
    /// A random-access iterator yielding views by value.
    class iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag; ///< for std::ranges
        using iterator_category = std::input_iterator_tag;        ///< yields values, not references
        using value_type = View;                                  ///< the view of one record
        using difference_type = std::ptrdiff_t;                   ///< distance between two

        iterator() = default;
        /// At `at`.
        explicit iterator(const Record *at) : at_(at) {}
        /// The view of the record here.
        View operator*() const { return detail::ViewOf<View>(*at_); }
        /// The view `n` records on.
        View operator[](difference_type n) const { return detail::ViewOf<View>(at_[n]); }
        /// One on.
        iterator &operator++() { return ++at_, *this; }
        /// One on, giving the old place.
        iterator operator++(int) { return iterator(at_++); }
        /// One back.
        iterator &operator--() { return --at_, *this; }
        /// One back, giving the old place.
        iterator operator--(int) { return iterator(at_--); }
        /// `n` on.
        iterator &operator+=(difference_type n) { return at_ += n, *this; }
        /// `n` back.
        iterator &operator-=(difference_type n) { return at_ -= n, *this; }
        /// `n` on.
        friend iterator operator+(iterator i, difference_type n) { return i += n; }
        /// `n` on.
        friend iterator operator+(difference_type n, iterator i) { return i += n; }
        /// `n` back.
        friend iterator operator-(iterator i, difference_type n) { return i -= n; }
        /// How many records from `b` to `a`.
        friend difference_type operator-(iterator a, iterator b) { return a.at_ - b.at_; }
        /// Ordered by place.
        friend auto operator<=>(const iterator &, const iterator &) = default;

    private:
        const Record *at_ = nullptr;
    };

    ArrayView() = default;
    /// `size` records at `records` (null when size is 0).
    ArrayView(const Record *records, std::size_t size) : records_(records), size_(records ? size : 0) {}
    /// The first.
    iterator begin() const { return iterator(records_); }
    /// Past the last.
    iterator end() const { return iterator(records_ + size_); }
    /// How many.
    std::size_t size() const { return size_; }
    /// True when there are none.
    bool empty() const { return size_ == 0; }
    /// The view of record `i`; std::out_of_range past the end.
    View operator[](std::size_t i) const {
        if (i >= size_) throw std::out_of_range("dmi: index past the end of a reply's list");
        return detail::ViewOf<View>(records_[i]);
    }

private:
    const Record *records_ = nullptr;
    std::size_t size_ = 0;
};

/// The keys or the values of a row, each as a Datum.
class Data : public ArrayView<DmiAttributeData, Datum> {
public:
    Data() = default;
    /// The list of a reply; null for none.
    explicit Data(const DmiAttributeValues *values)
        : ArrayView(values ? values->list : nullptr, values ? values->size : 0) {}
    /// The value of attribute `id`; nullopt when the list has none.
    std::optional<Value> find(DmiId id) const {
        for (const Datum &d : *this)
            if (d.id == id) return d.value;
        return std::nullopt;
    }
    /// The value of attribute `id`; std::out_of_range when the list has none.
    Value at(DmiId id) const {
        if (auto v = find(id)) return *v;
        throw std::out_of_range("dmi: no attribute " + std::to_string(id) + " in the row");
    }
};

/// One component of a listing.
class Component {
public:
    /// The view of a record of a reply.
    explicit Component(const DmiComponentInfo &c) : c_(&c) {}
    DmiId id() const { return c_->id; }                                              ///< its id
    std::string_view name() const { return detail::Text(c_->name); }                 ///< its name
    std::string_view pragma() const { return detail::Text(c_->pragma); }             ///< when asked for
    std::string_view description() const { return detail::Text(c_->description); }  ///< when asked for
    bool exactMatch() const { return c_->exactMatch != 0; } ///< by class: the keys matched exactly

private:
    const DmiComponentInfo *c_;
};

/// One group of a listing.
class Group {
public:
    /// The view of a record of a reply.
    explicit Group(const DmiGroupInfo &g) : g_(&g) {}
    DmiId id() const { return g_->id; }                                             ///< its id
    std::string_view name() const { return detail::Text(g_->name); }                ///< its name
    std::string_view pragma() const { return detail::Text(g_->pragma); }            ///< when asked for
    std::string_view className() const { return detail::Text(g_->className); }      ///< "Defining body|Name|Version"
    std::string_view description() const { return detail::Text(g_->description); }  ///< when asked for
    /// The ids of its key attributes; empty for a scalar group, or a table keyed by the whole row.
    std::span<const DmiId> keys() const {
        if (!g_->keyList || !g_->keyList->list) return {};
        return {g_->keyList->list, g_->keyList->size};
    }

private:
    const DmiGroupInfo *g_;
};

/// One name and value of an attribute's enumeration.
class EnumItem {
public:
    /// The view of a record of a reply.
    explicit EnumItem(const DmiEnumInfo &e) : e_(&e) {}
    std::string_view name() const { return detail::Text(e_->name); } ///< the name
    DmiInteger value() const { return e_->value; }                   ///< the value

private:
    const DmiEnumInfo *e_;
};

/// One attribute of a listing.
class Attribute {
public:
    /// The view of a record of a reply.
    explicit Attribute(const DmiAttributeInfo &a) : a_(&a) {}
    DmiId id() const { return a_->id; }                                             ///< its id
    std::string_view name() const { return detail::Text(a_->name); }                ///< its name
    std::string_view pragma() const { return detail::Text(a_->pragma); }            ///< when asked for
    std::string_view description() const { return detail::Text(a_->description); }  ///< when asked for
    DmiStorageType storage() const { return a_->storage; }                          ///< common or specific
    DmiAccessMode access() const { return a_->access; }                             ///< read, write or both
    DmiDataType type() const { return a_->type; }                                   ///< its data type
    DmiUnsigned maxSize() const { return a_->maxSize; }                             ///< of a string
    /// Its enumeration; empty when it has none.
    ArrayView<DmiEnumInfo, EnumItem> enumeration() const {
        if (!a_->enumList) return {};
        return {a_->enumList->list, a_->enumList->size};
    }

private:
    const DmiAttributeInfo *a_;
};

/// One group of a class-name listing.
class ClassName {
public:
    /// The view of a record of a reply.
    explicit ClassName(const DmiClassNameInfo &c) : c_(&c) {}
    DmiId id() const { return c_->id; }                                          ///< the group's id
    std::string_view className() const { return detail::Text(c_->className); }  ///< its class

private:
    const DmiClassNameInfo *c_;
};

/// One row: its group, its keys and the values read.
class Row {
public:
    /// The view of a record of a reply.
    explicit Row(const DmiRowData &r) : r_(&r) {}
    DmiId compId() const { return r_->compId; }                                 ///< the component
    DmiId groupId() const { return r_->groupId; }                               ///< the group
    std::string_view className() const { return detail::Text(r_->className); } ///< the group's class
    Data keys() const { return Data(r_->keyList); }                             ///< the row's keys
    Data values() const { return Data(r_->values); }                            ///< the values read
    /// The value of attribute `id`; nullopt when the row holds none.
    std::optional<Value> find(DmiId id) const { return values().find(id); }
    /// The value of attribute `id`; std::out_of_range when the row holds none.
    Value operator[](DmiId id) const { return values().at(id); }

private:
    const DmiRowData *r_;
};

/// A string of a list, seen as text.
class Text {
public:
    /// The view of an element of a reply's list.
    explicit Text(DmiString *const &s) : text_(detail::Text(s)) {}
    std::string_view view() const { return text_; } ///< the characters
    operator std::string_view() const { return text_; } ///< the characters

private:
    std::string_view text_;
};

/// A whole reply of the library, owned and freed once, iterable as views of its elements.
template <class Record, class Element, class View>
class List {
public:
    List() = default;
    /// What the library wrote into the slot; owned from now on.
    explicit List(detail::Reply<Record> reply) : reply_(std::move(reply)) {}
    /// The first element.
    auto begin() const { return elements().begin(); }
    /// Past the last.
    auto end() const { return elements().end(); }
    /// How many elements.
    std::size_t size() const { return elements().size(); }
    /// True when there are none.
    bool empty() const { return size() == 0; }
    /// Element `i`; std::out_of_range past the end.
    View operator[](std::size_t i) const { return elements()[i]; }
    /// The C record, for what this layer does not cover; null when the reply held none.
    const Record *get() const { return reply_.get(); }

private:
    ArrayView<Element, View> elements() const {
        const Record *r = reply_.get();
        return r ? ArrayView<Element, View>(r->list, r->size) : ArrayView<Element, View>();
    }
    detail::Reply<Record> reply_;
};

/// The value DmiGetAttribute returned, owned; its strings live as long as it.
class AttributeValue {
public:
    AttributeValue() = default;
    /// What the library wrote into the slot; owned from now on.
    explicit AttributeValue(detail::Reply<DmiDataUnion> reply) : reply_(std::move(reply)) {}
    /// The value; throws dmi::Error when the reply held none.
    Value value() const {
        if (!reply_.get()) throw Error("DmiGetAttribute (no value in the reply)", DMIERR_ILL_FORMED_COMMAND);
        return detail::ValueOf(*reply_.get());
    }
    /// The value.
    Value operator*() const { return value(); }
    /// The C record; null when the reply held none.
    const DmiDataUnion *get() const { return reply_.get(); }

private:
    detail::Reply<DmiDataUnion> reply_;
};

/// The components of a listing.
using ComponentList = List<DmiComponentList, DmiComponentInfo, Component>;
/// The groups of a listing.
using GroupList = List<DmiGroupList, DmiGroupInfo, Group>;
/// The attributes of a listing.
using AttributeList = List<DmiAttributeList, DmiAttributeInfo, Attribute>;
/// The class names of a component's groups.
using ClassNameList = List<DmiClassNameList, DmiClassNameInfo, ClassName>;
/// The rows read.
using RowList = List<DmiMultiRowData, DmiRowData, Row>;
/// Texts: languages, a refused MIF's errors, transports.
using TextList = List<DmiStringList, DmiString *, Text>;

} // namespace dmi
