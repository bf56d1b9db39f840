"""Frees a reply of the library: every object reached from the record, each once however many
of its pointers share one object (a provider may send one object for several pointers; the
library then gives one allocation). The walk notes every address first and frees at the end,
so no object is read after it was freed."""

from ctypes import cast, c_void_p

from ._library import free
from . import _records as r

_STRINGS = (7, 8)  # MIF_OCTETSTRING, MIF_DISPLAYSTRING
_DATE = 11


class _Sweep:
    def __init__(self):
        self.seen = set()
        self.order = []

    def reach(self, pointer):
        """True when `pointer` is new (and now noted); nothing behind it is read."""
        address = cast(pointer, c_void_p).value
        if not address or address in self.seen:
            return False
        self.seen.add(address)
        self.order.append(address)
        return True

    def record(self, pointer):
        """The record behind `pointer` when it is new (and now noted), else None."""
        return pointer.contents if self.reach(pointer) else None

    def finish(self):
        for address in self.order:
            free(address)

    def string(self, p):
        s = self.record(p)
        if s:
            self.reach(s.body)

    def strings(self, p):
        s = self.record(p)
        if s and self.reach(s.list):
            for i in range(s.size):
                self.string(s.list[i])

    def union(self, u):
        if u.type in _STRINGS:
            self.string(u.value.octetString)
        elif u.type == _DATE:
            self.reach(u.value.date)

    def values(self, p):
        s = self.record(p)
        if s and self.reach(s.list):
            for i in range(s.size):
                self.union(s.list[i].data)

    def ids(self, p):
        s = self.record(p)
        if s:
            self.reach(s.list)

    def data_union(self, p):
        u = self.record(p)
        if u:
            self.union(u)

    def items(self, p, fields, more=None):
        """A list of records whose `fields` are strings; `more(sweep, item)` for the rest."""
        s = self.record(p)
        if not (s and self.reach(s.list)):
            return
        for i in range(s.size):
            item = s.list[i]
            for field in fields:
                self.string(getattr(item, field))
            if more:
                more(self, item)

    def components(self, p):
        self.items(p, ('name', 'pragma', 'description'))

    def groups(self, p):
        self.items(p, ('name', 'pragma', 'className', 'description'), lambda s, g: s.ids(g.keyList))

    def attributes(self, p):
        self.items(p, ('name', 'pragma', 'description'), _Sweep._enums)

    def _enums(self, info):
        e = self.record(info.enumList)
        if e and self.reach(e.list):
            for i in range(e.size):
                self.string(e.list[i].name)

    def class_names(self, p):
        self.items(p, ('className',))

    def rows(self, p):
        self.items(p, ('className',), lambda s, row: (s.values(row.keyList), s.values(row.values)))

    def file_types(self, p):
        self.ids(p)


def release(walk, pointer):
    """Frees the reply at `pointer` (null is ignored) with the walk named for its type, e.g.
    release('components', p) for a DmiComponentList."""
    sweep = _Sweep()
    getattr(sweep, walk)(pointer)
    sweep.finish()


# The walk that frees each type of out record.
WALKS = {
    r.DmiString: 'string', r.DmiStringList: 'strings', r.DmiDataUnion: 'data_union',
    r.DmiComponentList: 'components', r.DmiGroupList: 'groups', r.DmiAttributeList: 'attributes',
    r.DmiClassNameList: 'class_names', r.DmiMultiRowData: 'rows', r.DmiFileTypeList: 'file_types',
}
