"""Attribute values as Python types, and back into the library's records.

counter, counter64, gauge, integer and integer64 are int; an octet string is bytes; a
display string is str; a date is a DmiDate. A value to write carries its type when the
caller says it (Typed), or takes the type the provider describes for the attribute."""

import ctypes
import datetime
import enum
import re

from . import _records as r


class DataType(enum.IntEnum):
    """The data types of DMI attributes (DmiDataType)."""
    COUNTER = 1
    COUNTER64 = 2
    GAUGE = 3
    INTEGER = 5
    INTEGER64 = 6
    OCTETSTRING = 7
    DISPLAYSTRING = 8
    DATE = 11


class RequestMode(enum.IntEnum):
    UNIQUE = 0
    FIRST = 1
    NEXT = 2


class SetMode(enum.IntEnum):
    SET = 0
    RESERVE = 1
    RELEASE = 2


_INTEGERS = {DataType.COUNTER: ('counter', 0, 2**32 - 1), DataType.COUNTER64: ('counter64', 0, 2**64 - 1),
             DataType.GAUGE: ('gauge', 0, 2**32 - 1), DataType.INTEGER: ('integer', -2**31, 2**31 - 1),
             DataType.INTEGER64: ('integer64', -2**63, 2**63 - 1)}
_DATE_TEXT = re.compile(r'^(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)\.(\d{6})([+-])(\d{3})$')


class DmiDate:
    """A DMI date: its 25 characters, yyyymmddhhmmss.uuuuuu+ooo (ooo: minutes from UTC).

    .text is what the provider sent; .datetime the aware datetime it stands for, or None when
    the date is unknown or has '*' in its fields."""

    __slots__ = ('text',)

    def __init__(self, text):
        if len(text) > 25:
            raise ValueError('a DMI date has 25 characters: %r' % text)
        self.text = text

    @classmethod
    def from_datetime(cls, moment):
        """The date of an aware datetime (a naive one is taken as UTC)."""
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=datetime.timezone.utc)
        minutes = int(moment.utcoffset().total_seconds() // 60)
        return cls(moment.strftime('%Y%m%d%H%M%S.%f') + ('+' if minutes >= 0 else '-') + '%03d' % abs(minutes))

    @property
    def datetime(self):
        m = _DATE_TEXT.match(self.text)
        if not m:
            return None
        year, month, day, hour, minute, second, micro, sign, offset = m.groups()
        zone = datetime.timezone(datetime.timedelta(minutes=int(offset) * (1 if sign == '+' else -1)))
        try:
            return datetime.datetime(int(year), int(month), int(day), int(hour), int(minute), int(second),
                                     int(micro), zone)
        except ValueError:
            return None

    def __eq__(self, other):
        return isinstance(other, DmiDate) and other.text == self.text

    def __hash__(self):
        return hash(self.text)

    def __repr__(self):
        return 'DmiDate(%r)' % self.text


class Typed:
    """A value with the DMI type to send it as: Typed(DataType.GAUGE, 7)."""

    __slots__ = ('type', 'value')

    def __init__(self, type, value):
        self.type = DataType(type)
        self.value = value

    def __repr__(self):
        return 'Typed(%s, %r)' % (self.type.name, self.value)


def text(p):
    """The Python text of a DmiString (null: None), up to its first NUL as the CLI reads it."""
    if not p:
        return None
    s = p.contents
    if not s.body or s.size == 0:
        return ''
    return ctypes.string_at(s.body, s.size).split(b'\0', 1)[0].decode('utf-8', 'surrogateescape')


def octets(p):
    if not p or not p.contents.body:
        return b''
    return ctypes.string_at(p.contents.body, p.contents.size)


def to_python(u):
    """The Python value of a DmiDataUnion; an unknown type gives None."""
    kind = u.type
    if kind in _INTEGERS:
        return getattr(u.value, _INTEGERS[kind][0])
    if kind == DataType.OCTETSTRING:
        return octets(u.value.octetString)
    if kind == DataType.DISPLAYSTRING:
        return text(u.value.displayString)
    if kind == DataType.DATE:
        if not u.value.date:
            return None
        return DmiDate(ctypes.string_at(ctypes.addressof(u.value.date.contents), 25).decode('ascii', 'replace'))
    return None


class Keep:
    """Holds the ctypes objects an input record points into until the call is over."""

    def __init__(self):
        self.objects = []

    def hold(self, obj):
        self.objects.append(obj)
        return obj

    def string(self, value):
        """A DmiString of str (UTF-8) or bytes; None stays a null pointer."""
        if value is None:
            return None
        data = value.encode('utf-8', 'surrogateescape') if isinstance(value, str) else bytes(value)
        buffer = self.hold(ctypes.create_string_buffer(data, len(data) or 1))
        return ctypes.pointer(self.hold(r.DmiString(len(data), ctypes.cast(buffer, ctypes.POINTER(ctypes.c_char)))))


def fill_union(u, kind, value, keep):
    """Writes `value` as type `kind` into the DmiDataUnion `u`; ValueError or TypeError when it
    does not fit the type."""
    kind = DataType(kind)
    u.type = kind
    if kind in _INTEGERS:
        field, low, high = _INTEGERS[kind]
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise ValueError('%r is not a %s value' % (value, kind.name.lower()))
        setattr(u.value, field, value)
    elif kind in (DataType.OCTETSTRING, DataType.DISPLAYSTRING):
        if not isinstance(value, (str, bytes, bytearray)):
            raise TypeError('%r is not a string' % (value,))
        u.value.octetString = keep.string(value)
    else:
        stamp = keep.hold(r.DmiTimestamp(_date(value).text.encode('ascii').ljust(28, b' ')))
        u.value.date = ctypes.pointer(stamp)


def _date(value):
    """A DmiDate of a DmiDate, an aware or naive datetime, or its 25 characters."""
    if isinstance(value, DmiDate):
        return value
    if isinstance(value, datetime.datetime):
        return DmiDate.from_datetime(value)
    if isinstance(value, str):
        return DmiDate(value)
    raise TypeError('%r is not a date' % (value,))


def attribute_values(items, types, keep):
    """A DmiAttributeValues of {id: value} (None: a null pointer); a value's type is its
    Typed's, else types[id], the provider's description."""
    if items is None:
        return None
    items = dict(items)
    array = keep.hold((r.DmiAttributeData * max(len(items), 1))())
    for slot, (attribute, value) in zip(array, items.items()):
        slot.id = attribute
        if isinstance(value, Typed):
            kind, value = value.type, value.value
        elif attribute in types:
            kind = types[attribute]
        else:
            raise ValueError('no type known for attribute %d: give it as Typed(type, value)' % attribute)
        fill_union(slot.data, kind, value, keep)
    return ctypes.pointer(keep.hold(r.DmiAttributeValues(len(items), array)))


def values_dict(p):
    """{id: value} of a DmiAttributeValues pointer; {} for null."""
    if not p or not p.contents.list:
        return {}
    s = p.contents
    return {s.list[i].id: to_python(s.list[i].data) for i in range(s.size)}


def typed_dict(p):
    """{id: Typed(type, value)} of a DmiAttributeValues pointer, to send back as it came."""
    if not p or not p.contents.list:
        return {}
    s = p.contents
    return {s.list[i].id: Typed(s.list[i].data.type, to_python(s.list[i].data)) for i in range(s.size)}
