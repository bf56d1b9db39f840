"""Session: one registration with a DMI service provider and the calls made through it."""

import ctypes
from ctypes import POINTER, byref

from . import _records as r
from . import records
from ._free import WALKS, release
from ._library import lib
from .errors import DmiError, check
from .values import Keep, RequestMode, SetMode, Typed, attribute_values, fill_union, to_python, typed_dict

ROW_NOT_FOUND = 0x010A
_PAST_THE_END = {0x0100, 0x0102, 0x0104, ROW_NOT_FOUND}  # what a NEXT past the last item answers
MIF_FILE_DATA = 3


def call_with_reply(call, record, convert, *arguments):
    """Calls `call` with an out record of type `record` last, and returns convert(pointer);
    the reply is freed in every case (the provider's records arrive whatever its status)."""
    slot = POINTER(record)()
    try:
        status = getattr(lib, call)(*arguments, byref(slot))
        check(call, status)
        return convert(slot)
    finally:
        release(WALKS[record], slot)


class Session:
    """A registration with the provider at `address` ('host' or 'host[port]', the endpoint
    mapper supplying the port when it is not given) over `transport` ('ncacn_ip_tcp' or
    'ncalrpc'). A context manager: the registration ends at the end of the with block, or at
    close()."""

    def __init__(self, address='127.0.0.1', transport='ncacn_ip_tcp'):
        self.address, self.transport = address, transport
        self._types = {}
        keep = Keep()
        node = r.DmiNodeAddress(keep.string(address), keep.string('DCE'), keep.string(transport))
        handle = r.Handle()
        check('DmiRemoteRegister', lib.DmiRemoteRegister(byref(handle), byref(node)))
        self._handle = handle

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()

    def __del__(self):
        # A session never closed ends its registration when it goes.
        if getattr(self, '_handle', None):
            lib.DmiUnregister(self._handle)
            self._handle = None

    def close(self):
        """Ends the registration; a second close does nothing."""
        handle, self._handle = self._handle, None
        if handle:
            check('DmiUnregister', lib.DmiUnregister(handle))

    @property
    def handle(self):
        if not self._handle:
            raise ValueError('the session is closed')
        return self._handle

    def _reply(self, call, record, convert, *arguments):
        return call_with_reply(call, record, convert, self.handle, *arguments)

    # ---------------------------------------------------------------- the provider

    def version(self):
        """(DMI level, description, [file types]) of the provider."""
        level, description, types = POINTER(r.DmiString)(), POINTER(r.DmiString)(), POINTER(r.DmiFileTypeList)()
        try:
            check('DmiGetVersion', lib.DmiGetVersion(self.handle, byref(level), byref(description), byref(types)))
            kinds = [types.contents.list[i] for i in range(types.contents.size)] if types and types.contents.list else []
            return records.text(level), records.text(description), kinds
        finally:
            release('string', level)
            release('string', description)
            release('file_types', types)

    @property
    def language(self):
        """The session's language string; assign to change it."""
        return self._reply('DmiGetConfig', r.DmiString, records.text)

    @language.setter
    def language(self, value):
        keep = Keep()
        check('DmiSetConfig', lib.DmiSetConfig(self.handle, keep.string(value)))

    # ---------------------------------------------------------------- listing

    def _walk(self, fetch, page):
        """Every item of a listing, `page` at a time (0: all in one call), asking for the
        next page after the last id seen (DMI_NEXT)."""
        if page == 0:
            yield from fetch(RequestMode.FIRST, 0, 0)
            return
        mode, after = RequestMode.FIRST, 0
        while True:
            try:
                items = fetch(mode, page, after)
            except DmiError as e:
                if mode == RequestMode.NEXT and e.status in _PAST_THE_END:
                    return
                raise
            yield from items
            if len(items) < page:
                return
            mode, after = RequestMode.NEXT, items[-1].id

    def components(self, page=0, pragma=False, description=False):
        """The provider's components (a generator of Component), `page` a call (0: all at once)."""
        return self._walk(lambda mode, count, after: self._reply(
            'DmiListComponents', r.DmiComponentList, records.components, mode, count, pragma, description,
            after), page)

    def component(self, comp_id, pragma=True, description=True):
        """The Component with this id; DmiError DMIERR_COMPONENT_NOT_FOUND when there is none."""
        found = self._reply('DmiListComponents', r.DmiComponentList, records.components, RequestMode.UNIQUE, 1,
                            pragma, description, comp_id)
        if not found:
            raise DmiError('DmiListComponents', 0x0102)
        return found[0]

    def components_by_class(self, class_name, keys=None, pragma=False, description=False):
        """The components having a group of this class (and, with keys {id: Typed}, that row)."""
        keep = Keep()
        return self._reply('DmiListComponentsByClass', r.DmiComponentList, records.components, RequestMode.FIRST,
                           0, pragma, description, 0, keep.string(class_name), attribute_values(keys, {}, keep))

    def groups(self, comp_id, page=0, pragma=False, description=False):
        """The groups of a component (a generator of Group)."""
        return self._walk(lambda mode, count, after: self._reply(
            'DmiListGroups', r.DmiGroupList, records.groups, mode, count, pragma, description, comp_id,
            after), page)

    def attributes(self, comp_id, group_id, page=0, pragma=False, description=False):
        """The attributes of a group (a generator of Attribute)."""
        return self._walk(lambda mode, count, after: self._reply(
            'DmiListAttributes', r.DmiAttributeList, records.attributes, mode, count, pragma, description,
            comp_id, group_id, after), page)

    def class_names(self, comp_id):
        """The ClassName (group id and class string) of every group of a component."""
        return self._reply('DmiListClassNames', r.DmiClassNameList, records.class_names, 0, comp_id)

    def languages(self, comp_id):
        """The language strings a component is described in."""
        return self._reply('DmiListLanguages', r.DmiStringList, records.strings, 0, comp_id)

    def attribute_types(self, comp_id, group_id):
        """{attribute id: DataType} of a group, as the provider describes it (read once)."""
        key = (comp_id, group_id)
        if key not in self._types:
            self._types[key] = {a.id: a.type for a in self.attributes(comp_id, group_id)}
        return self._types[key]

    # ---------------------------------------------------------------- values

    def _keys(self, comp_id, group_id, keys, keep):
        if not keys:
            return None
        return attribute_values(keys, self.attribute_types(comp_id, group_id), keep)

    def get(self, comp_id, group_id, attribute_id, keys=None):
        """The value of an attribute (of the row with these keys {id: value} in a table)."""
        keep = Keep()
        return self._reply('DmiGetAttribute', r.DmiDataUnion, lambda p: to_python(p.contents) if p else None,
                           comp_id, group_id, attribute_id, self._keys(comp_id, group_id, keys, keep))

    def set(self, comp_id, group_id, attribute_id, value, keys=None, mode=SetMode.SET):
        """Writes an attribute; the value's type is the attribute's unless given as Typed."""
        keep = Keep()
        union = r.DmiDataUnion()
        kind = value.type if isinstance(value, Typed) else self.attribute_types(comp_id, group_id).get(attribute_id)
        if kind is None:
            raise DmiError('DmiListAttributes', 0x0100)
        fill_union(union, kind, value.value if isinstance(value, Typed) else value, keep)
        check('DmiSetAttribute', lib.DmiSetAttribute(self.handle, comp_id, group_id, attribute_id,
                                                     self._keys(comp_id, group_id, keys, keep), mode,
                                                     byref(union)))

    # ---------------------------------------------------------------- rows

    def _get_rows(self, comp_id, group_id, mode, keys, ids, keep):
        id_list = None
        if ids:
            array = keep.hold((r.Id * len(ids))(*ids))
            id_list = ctypes.pointer(keep.hold(r.DmiIdList(len(ids), array)))
        request = r.DmiRowRequest(comp_id, group_id, mode, keys, id_list)
        requests = r.DmiMultiRowRequest(1, ctypes.pointer(request))
        return self._reply('DmiGetMultiple', r.DmiMultiRowData,
                           lambda p: (records.rows(p), [typed_dict(d.keyList) for d in records._items(p)]),
                           byref(requests))

    def row(self, comp_id, group_id, keys=None, ids=None):
        """The Row with these keys {id: value} (only attributes `ids` when given)."""
        keep = Keep()
        found, _ = self._get_rows(comp_id, group_id, RequestMode.UNIQUE, self._keys(comp_id, group_id, keys, keep),
                                  ids, keep)
        if not found:
            raise DmiError('DmiGetMultiple', ROW_NOT_FOUND)
        return found[0]

    def rows(self, comp_id, group_id, ids=None, after=None):
        """Every row of a table from the first (or after the row with keys `after`), a
        generator of Row asking for one row a call (DMI_NEXT from the keys of the last)."""
        keep = Keep()
        mode = RequestMode.NEXT if after else RequestMode.FIRST
        keys = self._keys(comp_id, group_id, after, keep)
        while True:
            try:
                found, next_keys = self._get_rows(comp_id, group_id, mode, keys, ids, keep)
            except DmiError as e:
                if e.status == ROW_NOT_FOUND:
                    return
                raise
            if not found:
                return
            yield found[0]
            if not next_keys[0]:
                return
            keep = Keep()
            keys, mode = attribute_values(next_keys[0], {}, keep), RequestMode.NEXT

    def _row_data(self, comp_id, group_id, keys, values, keep):
        types = self.attribute_types(comp_id, group_id)
        return r.DmiRowData(comp_id, group_id, None, self._keys(comp_id, group_id, keys, keep),
                            attribute_values(values, types, keep))

    def set_row(self, comp_id, group_id, values, keys=None, mode=SetMode.SET):
        """Writes several attributes {id: value} of one row at once."""
        keep = Keep()
        row = self._row_data(comp_id, group_id, keys, values, keep)
        check('DmiSetMultiple', lib.DmiSetMultiple(self.handle, mode, byref(r.DmiMultiRowData(1, ctypes.pointer(row)))))

    def add_row(self, comp_id, group_id, values):
        """Adds a row {id: value} (keys included) to a table."""
        keep = Keep()
        check('DmiAddRow', lib.DmiAddRow(self.handle, byref(self._row_data(comp_id, group_id, None, values, keep))))

    def delete_row(self, comp_id, group_id, keys):
        """Deletes the row with these keys {id: value} from a table."""
        keep = Keep()
        check('DmiDeleteRow', lib.DmiDeleteRow(self.handle, byref(self._row_data(comp_id, group_id, keys, None, keep))))

    # ---------------------------------------------------------------- components

    def add_component(self, mif):
        """Installs a component from MIF text (str or bytes); its id. A refused MIF raises
        DmiError whose .errors lists the provider's messages."""
        keep = Keep()
        info = r.DmiFileDataInfo(MIF_FILE_DATA, keep.string(mif))
        files = r.DmiFileDataList(1, ctypes.pointer(info))
        comp_id = r.Id()
        errors = POINTER(r.DmiStringList)()
        try:
            status = lib.DmiAddComponent(self.handle, byref(files), byref(comp_id), byref(errors))
            messages = records.strings(errors)
        finally:
            release('strings', errors)
        try:
            check('DmiAddComponent', status)
        except DmiError as e:
            e.errors = messages
            raise
        return comp_id.value

    def delete_component(self, comp_id):
        check('DmiDeleteComponent', lib.DmiDeleteComponent(self.handle, comp_id))

    def subscribe(self, listener, **options):
        """A Subscription of `listener` at this provider; see Subscription for the options."""
        from .subscription import Subscription
        return Subscription(self, listener, **options)
