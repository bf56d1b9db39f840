"""Cross-checks our NDR octets against impacket's NDR encoder, an implementation we did not
write. The DMI records are declared here with impacket's classes from the wire layouts alone.

For every case: (1) impacket, with referent ids numbered by our rule, must produce what our
encoder produces; (2) impacket's own octets, with random referent ids and its non-zero fill,
must decode in our decoder and come back re-encoded as the same canonical octets.

Usage: impacket_ndr_check.py PEER, where PEER is the wire_peer program: `PEER encode CASE`
prints our octets in hex; `PEER reencode CASE` reads hex and prints our re-encoding.
"""

import subprocess
import sys

from impacket.dcerpc.v5.ndr import (NDRCALL, NDRPOINTER, NDRPOINTERNULL, NDRSTRUCT, NDRUNION, NULL,
                                    NDRUniConformantArray, NDRHYPER, NDRLONG, NDRUHYPER, NDRULONG,
                                    NDRUSHORT, NDRUSMALL)

import random

import impacket.dcerpc.v5.ndr as _impacket_ndr


class _DistinctReferentIds:
    """impacket draws each referent id at random from 1 to 65535, so two pointers of one
    message now and then get the same id, which makes them one object on the wire. Ids
    drawn through this never repeat within a run, so every message means what it was built
    to mean."""

    def __init__(self):
        self.used = set()

    def randint(self, low, high):
        if len(self.used) > (high - low) // 2:
            self.used.clear()
        while True:
            value = random.randint(low, high)
            if value not in self.used:
                self.used.add(value)
                return value

    def __getattr__(self, name):
        return getattr(random, name)


_impacket_ndr.random = _DistinctReferentIds()


# ---------------------------------------------------------------- the records


class Chars(NDRUniConformantArray):
    item = 'c'


class PChars(NDRPOINTER):
    referent = (('Data', Chars),)


class DmiString(NDRSTRUCT):
    structure = (('size', NDRULONG), ('body', PChars))


class PDmiString(NDRPOINTER):
    referent = (('Data', DmiString),)


class StringArray(NDRUniConformantArray):
    item = PDmiString


class PStringArray(NDRPOINTER):
    referent = (('Data', StringArray),)


class DmiStringList(NDRSTRUCT):
    structure = (('size', NDRULONG), ('list', PStringArray))


class PDmiStringList(NDRPOINTER):
    referent = (('Data', DmiStringList),)


class IdArray(NDRUniConformantArray):
    item = '<L'


class PIdArray(NDRPOINTER):
    referent = (('Data', IdArray),)


class DmiIdList(NDRSTRUCT):
    structure = (('size', NDRULONG), ('list', PIdArray))


class PDmiIdList(NDRPOINTER):
    referent = (('Data', DmiIdList),)


class DmiTimestamp(NDRSTRUCT):
    """28 characters, alignment 1, no count."""
    structure = (('chars', ':'),)

    def getDataLen(self, data, offset=0):
        return 28

    def getAlignment(self):
        return 1


class PDmiTimestamp(NDRPOINTER):
    referent = (('Data', DmiTimestamp),)


class DmiDataUnion(NDRUNION):
    commonHdr = (('tag', NDRUSHORT),)
    union = {
        1: ('counter', NDRULONG),
        2: ('counter64', NDRUHYPER),
        3: ('gauge', NDRULONG),
        5: ('integer', NDRLONG),
        6: ('integer64', NDRHYPER),
        7: ('octetString', PDmiString),
        8: ('displayString', PDmiString),
        11: ('date', PDmiTimestamp),
    }


class PDmiDataUnion(NDRPOINTER):
    referent = (('Data', DmiDataUnion),)


class DmiAttributeData(NDRSTRUCT):
    structure = (('id', NDRULONG), ('data', DmiDataUnion))

    # Aligned to 8 whatever its arm, inside arrays too.
    def getAlignment(self):
        return 8


class AttributeDataArray(NDRUniConformantArray):
    item = DmiAttributeData


class PAttributeDataArray(NDRPOINTER):
    referent = (('Data', AttributeDataArray),)


class DmiAttributeValues(NDRSTRUCT):
    structure = (('size', NDRULONG), ('list', PAttributeDataArray))


class PDmiAttributeValues(NDRPOINTER):
    referent = (('Data', DmiAttributeValues),)


def counted_list(element):
    """The counted-list shape: size, then a full pointer to the array of `element`."""
    array = type('Array', (NDRUniConformantArray,), {'item': element})
    parray = type('PArray', (NDRPOINTER,), {'referent': (('Data', array),)})
    record = type('List', (NDRSTRUCT,), {'structure': (('size', NDRULONG), ('list', parray))})
    precord = type('PList', (NDRPOINTER,), {'referent': (('Data', record),)})
    return record, precord


class DmiComponentInfo(NDRSTRUCT):
    structure = (('id', NDRULONG), ('name', PDmiString), ('pragma', PDmiString),
                 ('description', PDmiString), ('exactMatch', NDRUSMALL))


class DmiGroupInfo(NDRSTRUCT):
    structure = (('id', NDRULONG), ('name', PDmiString), ('pragma', PDmiString),
                 ('className', PDmiString), ('description', PDmiString), ('keyList', PDmiIdList))


class DmiEnumInfo(NDRSTRUCT):
    structure = (('name', PDmiString), ('value', NDRLONG))


DmiEnumList, PDmiEnumList = counted_list(DmiEnumInfo)


class DmiAttributeInfo(NDRSTRUCT):
    structure = (('id', NDRULONG), ('name', PDmiString), ('pragma', PDmiString),
                 ('description', PDmiString), ('storage', NDRUSHORT), ('access', NDRUSHORT),
                 ('type', NDRUSHORT), ('maxSize', NDRULONG), ('enumList', PDmiEnumList))


class DmiFileDataInfo(NDRSTRUCT):
    structure = (('fileType', NDRUSHORT), ('fileData', PDmiString))


class DmiRowData(NDRSTRUCT):
    structure = (('compId', NDRULONG), ('groupId', NDRULONG), ('className', PDmiString),
                 ('keyList', PDmiAttributeValues), ('values', PDmiAttributeValues))


class DmiRowRequest(NDRSTRUCT):
    structure = (('compId', NDRULONG), ('groupId', NDRULONG), ('requestMode', NDRUSHORT),
                 ('keyList', PDmiAttributeValues), ('ids', PDmiIdList))


class DmiNodeAddress(NDRSTRUCT):
    structure = (('address', PDmiString), ('rpc', PDmiString), ('transport', PDmiString))


DmiComponentList, PDmiComponentList = counted_list(DmiComponentInfo)
DmiGroupList, PDmiGroupList = counted_list(DmiGroupInfo)
DmiAttributeList, PDmiAttributeList = counted_list(DmiAttributeInfo)
DmiFileDataList, PDmiFileDataList = counted_list(DmiFileDataInfo)
DmiMultiRowRequest, PDmiMultiRowRequest = counted_list(DmiRowRequest)

# ---------------------------------------------------------------- building values


def string(text):
    s = DmiString()
    if text is None:
        s['size'] = 0
        s['body'] = NULL
    else:
        s['size'] = len(text)
        s['body'] = text
    return s


def pstring(text):
    """A full pointer to a DmiString, or null for None."""
    if text is None:
        return NULL
    p = PDmiString()
    p['Data'] = string(text)
    return p


def set_list(record, items, array_field='list'):
    record['size'] = len(items)
    record[array_field] = items
    return record


def id_list(ids):
    return set_list(DmiIdList(), ids)


def attribute_data(ident, tag, value):
    d = DmiAttributeData()
    d['id'] = ident
    d['data']['tag'] = tag
    arm = DmiDataUnion.union[tag][0]
    if tag in (7, 8):
        d['data'][arm] = string(value)
    elif tag == 11:
        t = DmiTimestamp()
        t['chars'] = value
        d['data'][arm] = t
    else:
        d['data'][arm] = value
    return d


def values(*entries):
    return set_list(DmiAttributeValues(), [attribute_data(*e) for e in entries])


STAMP = b'19961231235959.000000-300   '


def component(ident, name, pragma, description, exact):
    c = DmiComponentInfo()
    c['id'] = ident
    c['name'] = pstring(name) if name is None else string(name)
    c['pragma'] = NULL if pragma is None else string(pragma)
    c['description'] = NULL if description is None else string(description)
    c['exactMatch'] = exact
    return c


def optional(record, field, value):
    record[field] = NULL if value is None else value


def group(ident, name, class_name, keys):
    g = DmiGroupInfo()
    g['id'] = ident
    g['name'] = string(name)
    g['pragma'] = NULL
    g['className'] = string(class_name)
    g['description'] = string(b'')
    optional(g, 'keyList', None if keys is None else id_list(keys))
    return g


def attribute(ident, name, kind, enums):
    a = DmiAttributeInfo()
    a['id'] = ident
    a['name'] = string(name)
    a['pragma'] = NULL
    a['description'] = string(b'the ' + name)
    a['storage'] = 1
    a['access'] = 2
    a['type'] = kind
    a['maxSize'] = 64
    if enums is None:
        a['enumList'] = NULL
    else:
        items = []
        for enum_name, value in enums:
            e = DmiEnumInfo()
            e['name'] = string(enum_name)
            e['value'] = value
            items.append(e)
        a['enumList'] = set_list(DmiEnumList(), items)
    return a


def row_request(comp, grp, mode, keys, ids):
    r = DmiRowRequest()
    r['compId'] = comp
    r['groupId'] = grp
    r['requestMode'] = mode
    optional(r, 'keyList', keys)
    optional(r, 'ids', None if ids is None else id_list(ids))
    return r


def node_address(address, rpc, transport):
    n = DmiNodeAddress()
    for field, text in (('address', address), ('rpc', rpc), ('transport', transport)):
        n[field] = NULL if text is None else string(text)
    return n


def call(*params):
    """An NDRCALL whose fields are `params`: (kind, value) with kind one of u32, u16, u8,
    status, a record class (a reference parameter, in place) or a pointer class (full)."""
    fields = []
    for i, (kind, _) in enumerate(params):
        cls = {'u32': NDRULONG, 'u16': NDRUSHORT, 'u8': NDRUSMALL, 'status': NDRULONG}.get(kind, kind)
        fields.append(('p%d' % i, cls))
    message = type('Call', (NDRCALL,), {'structure': tuple(fields)})()
    for i, (kind, value) in enumerate(params):
        message['p%d' % i] = value
    return message


def pointer_to(cls, record):
    # impacket writes the nested referents of a top-level pointer whose id is 0, so a null
    # parameter is impacket's NULL instead.
    if record is None:
        return NULL
    p = cls(topLevel=True)
    p['Data'] = record
    return p


CASES = {
    'string': lambda: call((DmiString, string(b'hello'))),
    'string_list': lambda: call((PDmiStringList, pointer_to(PDmiStringList, set_list(
        DmiStringList(), [pstring(b'en'), pstring(None), NULL, pstring(b'fr_FR')])))),
    'attribute_values': lambda: call((PDmiAttributeValues, pointer_to(PDmiAttributeValues, values(
        (1, 1, 7), (2, 2, 0x8877665544332211), (3, 3, 42), (4, 5, -5), (5, 6, -0x1122334455667788),
        (6, 7, b'\x00\xff\x10'), (7, 8, b'text'), (8, 11, STAMP))))),
    'component_list': lambda: call((PDmiComponentList, pointer_to(PDmiComponentList, set_list(
        DmiComponentList(), [component(1, b'Comp', b'P', None, 1),
                             component(2, b'C2', None, b'desc', 0)])))),
    'group_list': lambda: call((PDmiGroupList, pointer_to(PDmiGroupList, set_list(
        DmiGroupList(), [group(10, b'Grp', b'DMTF|Cls|001', [1, 2, 3]),
                         group(11, b'G2', b'DMTF|Other|002', None)])))),
    'attribute_list': lambda: call((PDmiAttributeList, pointer_to(PDmiAttributeList, set_list(
        DmiAttributeList(), [attribute(1, b'state', 5, [(b'on', 1), (b'off', 0)]),
                             attribute(2, b'name', 8, None)])))),
    'row_data': lambda: call((DmiRowData, (lambda r: (
        r.__setitem__('compId', 3), r.__setitem__('groupId', 4),
        r.__setitem__('className', string(b'Cls')),
        r.__setitem__('keyList', values((1, 5, 99))),
        r.__setitem__('values', values((2, 8, b'v'), (3, 2, 7))), r)[-1])(DmiRowData()))),
    'multi_row_request': lambda: call((DmiMultiRowRequest, set_list(DmiMultiRowRequest(), [
        row_request(3, 4, 1, values((1, 3, 5)), [2, 3]),
        row_request(3, 5, 2, None, None)]))),
    'date_reply': lambda: call((PDmiDataUnion, pointer_to(PDmiDataUnion, (
        lambda u: (u.__setitem__('tag', 11), u.__setitem__('date', (
            lambda t: (t.__setitem__('chars', STAMP), t)[-1])(DmiTimestamp())), u)[-1])(DmiDataUnion()))),
        ('status', 0)),
    'get_attribute_request': lambda: call(('u32', 7), ('u32', 1), ('u32', 2), ('u32', 3), (
        PDmiAttributeValues, pointer_to(PDmiAttributeValues, values((1, 5, 10), (2, 8, b'ab'))))),
    'set_attribute_request': lambda: call(('u32', 5), ('u32', 1), ('u32', 2), ('u32', 3), (
        PDmiAttributeValues, pointer_to(PDmiAttributeValues, None)), ('u16', 1), (
        DmiDataUnion, (lambda u: (u.__setitem__('tag', 2), u.__setitem__('counter64', 0x0102030405060708),
                                  u)[-1])(DmiDataUnion(topLevel=True)))),
    'add_component_request': lambda: call(('u32', 9), (DmiFileDataList, set_list(DmiFileDataList(), [
        (lambda f: (f.__setitem__('fileType', 3), f.__setitem__('fileData', string(b'START COMPONENT')),
                    f)[-1])(DmiFileDataInfo())]))),
    'component_deleted': lambda: call(('u32', 3), (DmiNodeAddress, node_address(
        b'10.0.0.1[1234]', b'DCE', b'ncacn_ip_tcp')), ('u32', 12)),
    'subscription_notice': lambda: call(('u32', 3), (DmiNodeAddress, node_address(
        b'host', None, b'ncalrpc')), ('u8', 1), (DmiRowData, (lambda r: (
            r.__setitem__('compId', 1), r.__setitem__('groupId', 2), r.__setitem__('className', NULL),
            r.__setitem__('keyList', NULL), r.__setitem__('values', values((1, 1, 1))), r)[-1])(DmiRowData()))),
}

# ---------------------------------------------------------------- referent ids by our rule


def is_pointer(x):
    return isinstance(x, (NDRPOINTER, NDRPOINTERNULL))


def children(x):
    """The members of a constructed value in order (struct fields, union arm, array items)."""
    if isinstance(x, NDRUniConformantArray):
        return [e for e in x.fields['Data'] if not isinstance(e, (int, bytes, str))]
    if isinstance(x, (NDRSTRUCT, NDRUNION)) and not is_pointer(x):
        return [x.fields[name] for name, _ in x.commonHdr + x.structure
                if hasattr(x.fields[name], 'fields')]
    return []


def flat_pointers(x):
    """The full pointers standing in the flat part of x, in order."""
    if is_pointer(x):
        return [x]
    found = []
    if not isinstance(x, NDRUniConformantArray):
        for child in children(x):
            found += flat_pointers(child)
    return found


def referent_of(p):
    return p.fields['Data']


def number_referents(x, next_id, top_level_pointer=False):
    """Gives ids as referents are reached, depth first: a referent's own flat pointers are
    numbered as each of their referents is reached in turn."""
    pointers = [x] if top_level_pointer else (
        sum((flat_pointers(e) for e in children(x)), []) if isinstance(x, NDRUniConformantArray)
        else flat_pointers(x) if not is_pointer(x) else [])
    for p in pointers:
        if isinstance(p, NDRPOINTERNULL) or p.fields.get('ReferentID') == 0:
            continue
        p.fields['ReferentID'] = next_id[0]
        next_id[0] += 1
        target = referent_of(p)
        if hasattr(target, 'fields'):
            number_referents(target, next_id)
    return next_id


def number_call(message):
    next_id = [1]
    for name, _ in message.commonHdr + message.structure:
        field = message.fields[name]
        if is_pointer(field):
            number_referents(field, next_id, top_level_pointer=True)
        elif hasattr(field, 'fields'):
            number_referents(field, next_id)


# ---------------------------------------------------------------- the check


def run(peer, mode, case, stdin=''):
    done = subprocess.run([peer, mode, case], input=stdin, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError('%s %s failed: %s%s' % (mode, case, done.stdout, done.stderr))
    return bytes.fromhex(done.stdout.strip())


def reread(build, octets):
    """What impacket decodes from `octets`, encoded again by impacket (so fill is its own)."""
    message = build()
    message.fromString(octets)
    return message.getData()


def main():
    peer = sys.argv[1]
    failures = 0
    for case, build in CASES.items():
        canonical_message = build()
        number_call(canonical_message)
        canonical = canonical_message.getData()
        # impacket reads our octets back into the same values: re-encoding them by impacket
        # must give its canonical octets again.
        ours = run(peer, 'encode', case)
        problems = []
        if len(ours) != len(canonical):
            problems.append('length %d, impacket %d' % (len(ours), len(canonical)))
        else:
            try:
                if reread(build, ours) != reread(build, canonical):
                    problems.append('impacket reads other values from our octets')
            except Exception as unreadable:  # impacket raises plain Exception on bad data
                problems.append('impacket cannot read our octets: %s' % unreadable)
        # Octet by octet, except where impacket writes its fill and we write zero.
        mismatched = [i for i, (a, b) in enumerate(zip(ours, canonical)) if a != b and not (a == 0 and b >= 0xaa)]
        if mismatched:
            problems.append('octets differ at %s' % mismatched[:8])
        # impacket's octets with random ids and non-zero fill, through our decoder.
        random_ids = build().getData()
        try:
            if run(peer, 'reencode', case, random_ids.hex()) != ours:
                problems.append('our decoder misread impacket octets')
        except AssertionError as refused:
            problems.append(str(refused).strip())
        if problems:
            failures += 1
            print('FAIL %s: %s\n  ours     %s\n  impacket %s' % (case, '; '.join(problems), ours.hex(), canonical.hex()))
        else:
            print('ok   %s (%d octets)' % (case, len(ours)))
    print('%d of %d cases agree with impacket' % (len(CASES) - failures, len(CASES)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
