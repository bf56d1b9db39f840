"""What the calls return, as plain Python objects copied out of the library's replies."""

from dataclasses import dataclass, field

from .values import DataType, text, values_dict


@dataclass(frozen=True)
class Component:
    id: int
    name: str
    pragma: str = None
    description: str = None


@dataclass(frozen=True)
class Group:
    id: int
    name: str
    class_name: str
    pragma: str = None
    description: str = None
    keys: tuple = ()  # the ids of the key attributes; empty for a group without keys


@dataclass(frozen=True)
class Attribute:
    id: int
    name: str
    type: int  # a DataType, or the provider's number when it is none of them
    access: int
    storage: int
    max_size: int
    pragma: str = None
    description: str = None
    enums: dict = field(default_factory=dict)  # {name: value}


@dataclass(frozen=True)
class ClassName:
    id: int  # the group's id
    class_name: str


@dataclass(frozen=True)
class Row:
    comp_id: int
    group_id: int
    keys: dict  # {attribute id: value}
    values: dict
    class_name: str = None


def _items(p):
    if not p or not p.contents.list:
        return []
    return [p.contents.list[i] for i in range(p.contents.size)]


def component(c):
    return Component(c.id, text(c.name), text(c.pragma), text(c.description))


def components(p):
    return [component(c) for c in _items(p)]


def group(g):
    keys = tuple(g.keyList.contents.list[k] for k in range(g.keyList.contents.size)) \
        if g.keyList and g.keyList.contents.list else ()
    return Group(g.id, text(g.name), text(g.className), text(g.pragma), text(g.description), keys)


def groups(p):
    return [group(g) for g in _items(p)]


def _type(number):
    try:
        return DataType(number)
    except ValueError:
        return number


def attributes(p):
    out = []
    for a in _items(p):
        enums = {text(e.name): e.value for e in _items(a.enumList)}
        out.append(Attribute(a.id, text(a.name), _type(a.type), a.access, a.storage, a.maxSize,
                             text(a.pragma), text(a.description), enums))
    return out


def class_names(p):
    return [ClassName(c.id, text(c.className)) for c in _items(p)]


def strings(p):
    return [text(s) for s in _items(p)]


def row(d):
    return Row(d.compId, d.groupId, values_dict(d.keyList), values_dict(d.values), text(d.className))


def rows(p):
    return [row(d) for d in _items(p)]
