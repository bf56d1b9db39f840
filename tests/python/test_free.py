"""The walk that frees replies: every object once, shared objects included, nothing else."""

import ctypes
from ctypes import POINTER, addressof, pointer

import pytest

from dmiclient import _free
from dmiclient import _records as r


def address(obj):
    return addressof(obj)


def string(text, objects):
    body = ctypes.create_string_buffer(text)
    s = r.DmiString(len(text), ctypes.cast(body, POINTER(ctypes.c_char)))
    objects += [s, body]
    return pointer(s)


def components_sharing_a_name(objects):
    """Two components whose names are one DmiString, as a provider may send them."""
    name = string(b'shared', objects)
    array = (r.DmiComponentInfo * 2)(r.DmiComponentInfo(1, name), r.DmiComponentInfo(2, name, string(b'p', objects)))
    top = r.DmiComponentList(2, array)
    objects += [array, top]
    return 'components', pointer(top)


def row_whose_keys_are_its_values(objects):
    """A row whose key list and value list are one DmiAttributeValues, with a string and a date."""
    data = (r.DmiAttributeData * 2)()
    data[0].id, data[0].data.type = 1, 8
    data[0].data.value.displayString = string(b'bolt', objects)
    stamp = r.DmiTimestamp(b'20260101120000.000000+000'.ljust(28))
    data[1].id, data[1].data.type = 2, 11
    data[1].data.value.date = pointer(stamp)
    values = r.DmiAttributeValues(2, data)
    rows = (r.DmiRowData * 1)(r.DmiRowData(5, 2, None, pointer(values), pointer(values)))
    top = r.DmiMultiRowData(1, rows)
    objects += [data, stamp, values, rows, top]
    return 'rows', pointer(top)


def attributes_sharing_an_enum_list(objects):
    enums = (r.DmiEnumInfo * 1)(r.DmiEnumInfo(string(b'on', objects), 1))
    enum_list = r.DmiEnumList(1, enums)
    array = (r.DmiAttributeInfo * 2)()
    for i in range(2):
        array[i].id, array[i].name, array[i].enumList = i + 1, string(b'a%d' % i, objects), pointer(enum_list)
    top = r.DmiAttributeList(2, array)
    objects += [enums, enum_list, array, top]
    return 'attributes', pointer(top)


@pytest.mark.parametrize('build', [components_sharing_a_name, row_whose_keys_are_its_values,
                                   attributes_sharing_an_enum_list])
def test_every_object_is_freed_once(build, monkeypatch):
    freed = []
    monkeypatch.setattr(_free, 'free', freed.append)
    objects = []
    walk, top = build(objects)
    _free.release(walk, top)
    assert len(freed) == len(set(freed)), 'an object freed twice'
    assert set(freed) == {address(o) for o in objects}
    assert freed[0] == address(top.contents), 'the record is freed after it was read'  # noted first


def test_null_and_empty_replies(monkeypatch):
    freed = []
    monkeypatch.setattr(_free, 'free', freed.append)
    _free.release('groups', POINTER(r.DmiGroupList)())
    assert freed == []
    empty = r.DmiStringList(3, None)  # a count with no array: nothing past the record is read
    _free.release('strings', pointer(empty))
    assert freed == [address(empty)]
