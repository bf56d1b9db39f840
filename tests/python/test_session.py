"""Sessions against a real dmi-provider: listings, values of every type, rows, errors."""

import os
import socket

import pytest

import dmiclient

STOCK = 2
BOLT = {1: 5, 2: 'bolt', 3: 2**40, 4: 7, 5: b'\x00\x01', 6: dmiclient.DmiDate('20260101120000.000000+060'), 7: -5}
NUT = {1: 3, 2: 'nut', 3: 1, 4: 2, 5: b'', 6: dmiclient.DmiDate('20260101120000.000000+000'), 7: 2**62}
WASHER = {1: 5, 2: 'washer', 3: 0, 4: 0, 5: b'\xff' * 8, 6: dmiclient.DmiDate('20260101120000.000000-030'), 7: 0}


def test_listings(session, inventory):
    components = list(session.components())
    assert (components[0].id, components[0].name) == (1, 'DMI Service Provider')
    assert inventory in [c.id for c in components]
    assert list(session.components(page=1)) == components, 'paging with DMI_NEXT sees every component once'
    assert session.component(inventory).name == 'Test Inventory'
    groups = list(session.groups(inventory))
    assert [(g.id, g.class_name, g.keys) for g in groups] == [(1, 'DMTF|ComponentID|001', ()),
                                                              (STOCK, 'TEST|Stock|001', (1, 2))]
    assert list(session.groups(inventory, page=1)) == groups
    assert [(a.id, a.type) for a in session.attributes(inventory, STOCK, page=3)] == [
        (1, dmiclient.DataType.INTEGER), (2, dmiclient.DataType.DISPLAYSTRING), (3, dmiclient.DataType.COUNTER64),
        (4, dmiclient.DataType.GAUGE), (5, dmiclient.DataType.OCTETSTRING), (6, dmiclient.DataType.DATE),
        (7, dmiclient.DataType.INTEGER64)]
    assert [(c.id, c.class_name) for c in session.class_names(inventory)] == [(1, 'DMTF|ComponentID|001'),
                                                                                (STOCK, 'TEST|Stock|001')]
    assert session.languages(inventory) == ['en|US|iso8859-1']
    assert [c.id for c in session.components_by_class('TEST|Stock|001')] == [inventory]
    assert session.version()[0] == 'DMI 2.0'


def test_rows_by_key_and_walked_in_order(session, inventory):
    for row in (BOLT, NUT, WASHER):
        session.add_row(inventory, STOCK, row)
    walked = list(session.rows(inventory, STOCK))
    assert [r.values for r in walked] == [NUT, BOLT, WASHER], 'every type comes back as it was written'
    assert walked[1].keys == {1: 5, 2: 'bolt'}
    assert [r.keys for r in session.rows(inventory, STOCK, after={1: 5, 2: 'bolt'})] == [{1: 5, 2: 'washer'}]
    assert session.row(inventory, STOCK, {1: 5, 2: 'washer'}, ids=[3, 5]).values == {3: 0, 5: b'\xff' * 8}

    session.set(inventory, STOCK, 4, 9, keys={1: 5, 2: 'bolt'})
    session.set(inventory, STOCK, 3, dmiclient.Typed(dmiclient.DataType.COUNTER64, 2**63), keys={1: 3, 2: 'nut'})
    assert session.get(inventory, STOCK, 4, keys={1: 5, 2: 'bolt'}) == 9
    assert session.get(inventory, STOCK, 3, keys={1: 3, 2: 'nut'}) == 2**63
    session.set_row(inventory, STOCK, {3: 11, 7: -1}, keys={1: 5, 2: 'washer'})
    assert session.row(inventory, STOCK, {1: 5, 2: 'washer'}, ids=[3, 7]).values == {3: 11, 7: -1}

    session.delete_row(inventory, STOCK, {1: 5, 2: 'bolt'})
    assert [r.keys[2] for r in session.rows(inventory, STOCK)] == ['nut', 'washer']


def test_a_table_without_rows_walks_empty(session, inventory):
    assert list(session.rows(inventory, STOCK)) == []


@pytest.mark.parametrize('call, status', [
    (lambda s, c: s.get(c, 9, 1), 'DMIERR_GROUP_NOT_FOUND'),
    (lambda s, c: s.get(c, STOCK, 4, keys={1: 1, 2: 'none'}), 'DMIERR_ROW_NOT_FOUND'),
    (lambda s, c: s.row(c, STOCK, {1: 1}), 'DMIERR_ILLEGAL_KEYS'),
    (lambda s, c: s.component(c + 1000), 'DMIERR_COMPONENT_NOT_FOUND'),
    (lambda s, c: s.set(c, 1, 1, 'x'), 'DMIERR_ILLEGAL_TO_SET'),
    (lambda s, c: (s.add_row(c, STOCK, NUT), s.set(c, STOCK, 5, b'x' * 9, keys={1: 3, 2: 'nut'})),
     'DMIERR_VALUE_EXCEEDS_MAXSIZE'),
    (lambda s, c: s.set(c, STOCK, 99, 1, keys={1: 1, 2: 'x'}), 'DMIERR_ATTRIBUTE_NOT_FOUND'),
])
def test_failures_carry_their_status(session, inventory, call, status):
    with pytest.raises(dmiclient.DmiError) as failure:
        call(session, inventory)
    assert failure.value.name == status
    assert failure.value.status == next(k for k, v in dmiclient.errors.STATUSES.items() if v[0] == status)


def test_wrong_values_are_refused_before_the_call(session, inventory):
    with pytest.raises(ValueError):
        session.set(inventory, STOCK, 4, -1, keys={1: 5, 2: 'bolt'})  # a gauge
    with pytest.raises(ValueError):
        session.add_row(inventory, STOCK, {1: 1, 2: 'x', 99: 1})  # no type known for 99


def test_a_refused_mif_gives_its_errors(session):
    with pytest.raises(dmiclient.DmiError) as failure:
        session.add_component('Start Component\n  Name = "Broken"\n  Start Group\nEnd Component\n')
    assert failure.value.name == 'DMIERR_BAD_SCHEMA_DESCRIPTION_FILE'
    assert failure.value.errors and all(isinstance(e, str) for e in failure.value.errors)


def test_registration_failures_and_closed_sessions(provider):
    with socket.socket() as refusing:
        refusing.bind(('127.0.0.1', 0))
        with pytest.raises(dmiclient.DmiError) as failure:
            dmiclient.Session('127.0.0.1[%d]' % refusing.getsockname()[1])
    assert failure.value.name == 'DMIERR_SP_INACTIVE'
    with dmiclient.Session(provider.address) as session:
        session.language = 'en|US|iso8859-1'
        assert session.language == 'en|US|iso8859-1'
    with pytest.raises(ValueError):
        list(session.components())
    session.close()  # a second close does nothing


def test_local_socket_sessions(provider):
    with dmiclient.Session('', 'ncalrpc') as session:
        assert session.get(1, 1, 2) == 'dmiclient reference service provider'
