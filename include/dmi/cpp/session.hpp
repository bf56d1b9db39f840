// dmi::Session: one registration with a provider, and every management call made through it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dmi/cpp/paging.hpp"

namespace dmi {

/// What a listing asks for: where it starts and how much of each element it returns.
struct Listing {
    DmiRequestMode mode = DMI_FIRST; ///< DMI_UNIQUE: `id` itself; DMI_FIRST; DMI_NEXT: after `id`
    DmiId id = 0;                    ///< the element DMI_UNIQUE or DMI_NEXT refers to
    DmiUnsigned maxCount = 0;        ///< at most this many (0: as many as the provider gives)
    bool pragma = false;             ///< return each element's pragma
    bool description = false;        ///< return each element's description
};

/// How a paged walk asks: `pageSize` elements a call, pragmas and descriptions if wanted.
struct Walk {
    DmiUnsigned pageSize = 64;  ///< elements a call (0: all in one call)
    bool pragma = false;        ///< return each element's pragma
    bool description = false;   ///< return each element's description
};

/// One file of a component, group or language to add.
struct File {
    DmiFileType type = DMI_MIF_FILE_DATA; ///< what `data` holds
    std::string_view data;                ///< the file's text, or its name
};

/// One row to read with GetMultiple.
struct RowRequest {
    DmiId compId = 0;                 ///< the component
    DmiId groupId = 0;                ///< the group
    DmiRequestMode mode = DMI_UNIQUE; ///< the row with `keys`, the first, or the one after `keys`
    std::vector<Datum> keys;          ///< the row's keys (none for a scalar group or DMI_FIRST)
    std::vector<DmiId> ids;           ///< the attributes to read (none: all)
};

/// One row to write: its keys and the values to set (or, to add a row, all of them).
struct RowWrite {
    DmiId compId = 0;          ///< the component
    DmiId groupId = 0;         ///< the group
    std::vector<Datum> keys;   ///< the row's keys (none for a scalar group)
    std::vector<Datum> values; ///< the values
};

/// The provider's DMI version, its description and the file types it takes.
struct Version {
    std::string level;                  ///< e.g. "V2.0"
    std::string description;            ///< the provider's own words
    std::vector<DmiFileType> fileTypes; ///< what AddComponent and the others take
};

/// A registration with one provider, registered by the constructor and unregistered by the
/// destructor; movable, not copyable. Every method makes the one C call it is named after and
/// throws dmi::Error when that call fails. Methods may be called from several threads at once.
class Session {
public:
    /// Registers with the provider at `address` ("host", "host[endpoint]", or "[name]" for
    /// ncalrpc) over `transport`; throws dmi::Error when DmiRemoteRegister fails.
    explicit Session(std::string address, std::string transport = "ncacn_ip_tcp", std::string rpc = "DCE")
        : address_(std::move(address)), transport_(std::move(transport)), rpc_(std::move(rpc)) {
        Register();
    }
    /// Unregisters; a failure to is not told.
    ~Session() {
        if (handle_) DmiUnregister(handle_);
    }
    /// Takes over a registration made through the C interface (DmiRemoteRegister with this
    /// address, transport and RPC type), to unregister it at its end and Renew it as its own.
    static Session Adopt(DmiHandle handle, std::string address, std::string transport = "ncacn_ip_tcp",
                         std::string rpc = "DCE") {
        Session session;
        session.address_ = std::move(address);
        session.transport_ = std::move(transport);
        session.rpc_ = std::move(rpc);
        session.handle_ = handle;
        return session;
    }
    /// Takes over `other`'s registration; `other` is left without one.
    Session(Session &&other) noexcept
        : address_(std::move(other.address_)), transport_(std::move(other.transport_)),
          rpc_(std::move(other.rpc_)), handle_(std::exchange(other.handle_, nullptr)) {}
    /// Unregisters this session's registration, then takes over `other`'s.
    Session &operator=(Session &&other) noexcept {
        if (this != &other) {
            Session gone(std::move(*this));
            address_ = std::move(other.address_);
            transport_ = std::move(other.transport_);
            rpc_ = std::move(other.rpc_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// The C handle, for calls this layer does not cover; null once moved from.
    DmiHandle handle() const noexcept { return handle_; }
    /// The provider's address as given.
    const std::string &address() const noexcept { return address_; }
    /// The transport as given.
    const std::string &transport() const noexcept { return transport_; }
    /// Ends this registration (whatever DmiUnregister says) and registers again, as after the
    /// provider restarted; throws dmi::Error, leaving the session without one, when that fails.
    void Renew() {
        if (handle_) DmiUnregister(std::exchange(handle_, nullptr));
        Register();
    }

    /// DmiGetVersion.
    Version GetVersion() const {
        detail::Reply<DmiString> level, description;
        detail::Reply<DmiFileTypeList> types;
        DmiErrorStatus status = DmiGetVersion(handle_, level.slot(), description.slot(), types.slot());
        level.Take(), description.Take(), types.Take();
        detail::Check("DmiGetVersion", status);
        Version v{std::string(detail::Text(level.get())), std::string(detail::Text(description.get())), {}};
        if (const DmiFileTypeList *t = types.get(); t && t->list) v.fileTypes.assign(t->list, t->list + t->size);
        return v;
    }
    /// DmiGetConfig: the session's language.
    std::string GetConfig() const {
        detail::Reply<DmiString> language;
        DmiErrorStatus status = DmiGetConfig(handle_, language.slot());
        language.Take();
        detail::Check("DmiGetConfig", status);
        return std::string(detail::Text(language.get()));
    }
    /// DmiSetConfig: sets the session's language.
    void SetConfig(std::string_view language) const {
        DmiString text = detail::StringOf(language);
        detail::Check("DmiSetConfig", DmiSetConfig(handle_, &text));
    }

    /// DmiListComponents: one page of components.
    ComponentList ListComponents(const Listing &l = {}) const {
        return Call<ComponentList>("DmiListComponents", [&](auto slot) {
            return DmiListComponents(handle_, l.mode, l.maxCount, l.pragma, l.description, l.id, slot);
        });
    }
    /// DmiListComponentsByClass: one page of the components with a group of `className`
    /// ("body|name|version", the version optional) and, if given, a row with `keys`.
    ComponentList ListComponentsByClass(std::string_view className, const std::vector<Datum> &keys = {},
                                        const Listing &l = {}) const {
        DmiString name = detail::StringOf(className);
        detail::Values keyList(keys);
        return Call<ComponentList>("DmiListComponentsByClass", [&](auto slot) {
            return DmiListComponentsByClass(handle_, l.mode, l.maxCount, l.pragma, l.description, l.id, &name,
                                            keyList.get(), slot);
        });
    }
    /// DmiListLanguages: the languages of component `compId`.
    TextList ListLanguages(DmiId compId, DmiUnsigned maxCount = 0) const {
        return Call<TextList>("DmiListLanguages",
                              [&](auto slot) { return DmiListLanguages(handle_, maxCount, compId, slot); });
    }
    /// DmiListClassNames: the class of every group of component `compId`.
    ClassNameList ListClassNames(DmiId compId, DmiUnsigned maxCount = 0) const {
        return Call<ClassNameList>("DmiListClassNames",
                                   [&](auto slot) { return DmiListClassNames(handle_, maxCount, compId, slot); });
    }
    /// DmiListGroups: one page of the groups of component `compId`.
    GroupList ListGroups(DmiId compId, const Listing &l = {}) const {
        return Call<GroupList>("DmiListGroups", [&](auto slot) {
            return DmiListGroups(handle_, l.mode, l.maxCount, l.pragma, l.description, compId, l.id, slot);
        });
    }
    /// DmiListAttributes: one page of the attributes of a group.
    AttributeList ListAttributes(DmiId compId, DmiId groupId, const Listing &l = {}) const {
        return Call<AttributeList>("DmiListAttributes", [&](auto slot) {
            return DmiListAttributes(handle_, l.mode, l.maxCount, l.pragma, l.description, compId, groupId, l.id,
                                     slot);
        });
    }

    /// Every component, fetched `w.pageSize` at a time.
    Paged<ComponentList> Components(Walk w = {}) const {
        return Pages<ComponentList>(w, DMIERR_COMPONENT_NOT_FOUND,
                                    [this](const Listing &l) { return ListComponents(l); });
    }
    /// Every group of component `compId`, fetched `w.pageSize` at a time.
    Paged<GroupList> Groups(DmiId compId, Walk w = {}) const {
        return Pages<GroupList>(w, DMIERR_GROUP_NOT_FOUND,
                                [this, compId](const Listing &l) { return ListGroups(compId, l); });
    }
    /// Every attribute of a group, fetched `w.pageSize` at a time.
    Paged<AttributeList> Attributes(DmiId compId, DmiId groupId, Walk w = {}) const {
        return Pages<AttributeList>(w, DMIERR_ATTRIBUTE_NOT_FOUND, [this, compId, groupId](const Listing &l) {
            return ListAttributes(compId, groupId, l);
        });
    }
    /// Every row of a table in key order, one DmiGetMultiple a row, with the attributes `ids`
    /// (none: all). A scalar group gives its one row, as does a table whose rows come without
    /// their keys (there is nothing to ask for the next one with).
    Paged<RowList> Rows(DmiId compId, DmiId groupId, std::vector<DmiId> ids = {}) const {
        return Paged<RowList>(
            [this, compId, groupId, ids](const Row *last) {
                if (last && last->keys().empty()) return RowList();
                RowRequest r{compId, groupId, last ? DMI_NEXT : DMI_FIRST, {}, ids};
                if (last)
                    for (const Datum &d : last->keys()) r.keys.push_back(d);
                return NotFoundIsEmpty<RowList>(DMIERR_ROW_NOT_FOUND, [&] { return GetMultiple({r}); });
            },
            1);
    }
    /// The row of a table with `keys` (none for a scalar group), with the attributes `ids`
    /// (none: all); throws dmi::Error (DMIERR_ROW_NOT_FOUND) when there is no such row.
    RowList GetRow(DmiId compId, DmiId groupId, std::vector<Datum> keys, std::vector<DmiId> ids = {}) const {
        RowRequest r{compId, groupId, DMI_UNIQUE, std::move(keys), std::move(ids)};
        return GetMultiple({r});
    }

    /// DmiAddComponent: the new component's id; a refused MIF throws dmi::Error with the
    /// provider's errors as its details.
    DmiId AddComponent(const std::vector<File> &files) const {
        DmiId id = 0;
        AddFiles("DmiAddComponent", files, [&](DmiFileDataList *l, DmiStringList **errors) {
            return DmiAddComponent(handle_, l, &id, errors);
        });
        return id;
    }
    /// DmiAddLanguage: adds a language mapping to component `compId`.
    void AddLanguage(const std::vector<File> &files, DmiId compId) const {
        AddFiles("DmiAddLanguage", files, [&](DmiFileDataList *l, DmiStringList **errors) {
            return DmiAddLanguage(handle_, l, compId, errors);
        });
    }
    /// DmiAddGroup: the new group's id in component `compId`.
    DmiId AddGroup(const std::vector<File> &files, DmiId compId) const {
        DmiId id = 0;
        AddFiles("DmiAddGroup", files, [&](DmiFileDataList *l, DmiStringList **errors) {
            return DmiAddGroup(handle_, l, compId, &id, errors);
        });
        return id;
    }
    /// DmiDeleteComponent.
    void DeleteComponent(DmiId compId) const {
        detail::Check("DmiDeleteComponent", DmiDeleteComponent(handle_, compId));
    }
    /// DmiDeleteLanguage: removes `language` ("en|US|iso8859-1") from component `compId`.
    void DeleteLanguage(std::string_view language, DmiId compId) const {
        DmiString text = detail::StringOf(language);
        detail::Check("DmiDeleteLanguage", DmiDeleteLanguage(handle_, &text, compId));
    }
    /// DmiDeleteGroup.
    void DeleteGroup(DmiId compId, DmiId groupId) const {
        detail::Check("DmiDeleteGroup", DmiDeleteGroup(handle_, compId, groupId));
    }
    /// DmiAddRow: adds a row of `row.values` (its keys among them) to a table.
    void AddRow(const RowWrite &row) const { WithRow("DmiAddRow", row, DmiAddRow); }
    /// DmiDeleteRow: removes the row with `row.keys`.
    void DeleteRow(const RowWrite &row) const { WithRow("DmiDeleteRow", row, DmiDeleteRow); }

    /// DmiGetAttribute: one attribute's value, of the row with `keys` in a table (none for a
    /// scalar group).
    AttributeValue GetAttribute(DmiId compId, DmiId groupId, DmiId attribId, const std::vector<Datum> &keys = {}) const {
        detail::Values keyList(keys);
        return Call<AttributeValue>("DmiGetAttribute", [&](auto slot) {
            return DmiGetAttribute(handle_, compId, groupId, attribId, keyList.get(), slot);
        });
    }
    /// DmiSetAttribute: writes one attribute (`mode`: set, or reserve and release for a
    /// two-step write).
    void SetAttribute(DmiId compId, DmiId groupId, DmiId attribId, const Value &value,
                      const std::vector<Datum> &keys = {}, DmiSetMode mode = DMI_SET) const {
        detail::Values keyList(keys);
        detail::Values one;
        one.Add({attribId, value});
        detail::Check("DmiSetAttribute",
                      DmiSetAttribute(handle_, compId, groupId, attribId, keyList.get(), mode, one.front()));
    }
    /// DmiGetMultiple: the rows `requests` ask for, in their order.
    RowList GetMultiple(const std::vector<RowRequest> &requests) const {
        std::vector<detail::Values> keys(requests.size());
        std::vector<DmiIdList> ids(requests.size());
        std::vector<DmiRowRequest> list;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const RowRequest &r = requests[i];
            for (const Datum &d : r.keys) keys[i].Add(d);
            ids[i] = {static_cast<DmiUnsigned>(r.ids.size()), const_cast<DmiId *>(r.ids.data())};
            list.push_back({r.compId, r.groupId, r.mode, keys[i].get(), r.ids.empty() ? nullptr : &ids[i]});
        }
        DmiMultiRowRequest request{static_cast<DmiUnsigned>(list.size()), list.data()};
        return Call<RowList>("DmiGetMultiple", [&](auto slot) { return DmiGetMultiple(handle_, &request, slot); });
    }
    /// DmiSetMultiple: writes the values of several rows at once.
    void SetMultiple(const std::vector<RowWrite> &rows, DmiSetMode mode = DMI_SET) const {
        std::vector<detail::Values> keys(rows.size()), values(rows.size());
        std::vector<DmiRowData> list;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            for (const Datum &d : rows[i].keys) keys[i].Add(d);
            for (const Datum &d : rows[i].values) values[i].Add(d);
            list.push_back({rows[i].compId, rows[i].groupId, nullptr, keys[i].get(), values[i].get()});
        }
        DmiMultiRowData data{static_cast<DmiUnsigned>(list.size()), list.data()};
        detail::Check("DmiSetMultiple", DmiSetMultiple(handle_, mode, &data));
    }

private:
    Session() = default;

    void Register() {
        DmiString a = detail::StringOf(address_), r = detail::StringOf(rpc_), t = detail::StringOf(transport_);
        DmiNodeAddress node{&a, &r, &t};
        DmiHandle handle = nullptr;
        detail::Check("DmiRemoteRegister", DmiRemoteRegister(&handle, &node));
        handle_ = handle;
    }

    template <class Result, class Invoke>
    static Result Call(const char *name, Invoke invoke) {
        detail::Reply<std::remove_const_t<std::remove_pointer_t<decltype(std::declval<Result>().get())>>> reply;
        DmiErrorStatus status = invoke(reply.slot());
        reply.Take(); // whatever the status: a reply written before a failure is freed too
        detail::Check(name, status);
        return Result(std::move(reply));
    }

    template <class Result, class Invoke>
    static Result NotFoundIsEmpty(DmiErrorStatus notFound, Invoke invoke) {
        try {
            return invoke();
        } catch (const Error &e) {
            if (e.status() != notFound) throw;
            return Result();
        }
    }

    template <class Result, class List>
    static Paged<Result> Pages(const Walk &w, DmiErrorStatus notFound, List list) {
        using View = std::decay_t<decltype(*std::declval<const Result &>().begin())>;
        return Paged<Result>(
            [w, notFound, list](const View *last) {
                Listing l{last ? DMI_NEXT : DMI_FIRST, last ? last->id() : 0, w.pageSize, w.pragma, w.description};
                return NotFoundIsEmpty<Result>(notFound, [&] { return list(l); });
            },
            w.pageSize);
    }

    template <class Invoke>
    static void AddFiles(const char *name, const std::vector<File> &files, Invoke invoke) {
        std::vector<DmiString> data;
        std::vector<DmiFileDataInfo> list;
        data.reserve(files.size());
        for (const File &f : files) list.push_back({f.type, &data.emplace_back(detail::StringOf(f.data))});
        DmiFileDataList fileData{static_cast<DmiUnsigned>(list.size()), list.data()};
        detail::Reply<DmiStringList> errors;
        DmiErrorStatus status = invoke(&fileData, errors.slot());
        errors.Take();
        if (DmiSucceeded(status)) return;
        std::vector<std::string> details;
        for (Text t : TextList(std::move(errors))) details.emplace_back(t.view());
        throw Error(name, status, std::move(details));
    }

    template <class Function>
    void WithRow(const char *name, const RowWrite &row, Function function) const {
        detail::Values keys(row.keys), values(row.values);
        DmiRowData data{row.compId, row.groupId, nullptr, keys.get(), values.get()};
        detail::Check(name, function(handle_, &data));
    }

    std::string address_, transport_, rpc_;
    DmiHandle handle_ = nullptr;
};

} // namespace dmi
