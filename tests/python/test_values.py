"""Values between Python and the library's records, without a provider."""

import datetime

import pytest

import dmiclient
from dmiclient import _records as r
from dmiclient.values import Keep, fill_union, to_python


@pytest.mark.parametrize('kind, value', [
    (dmiclient.DataType.COUNTER, 2**32 - 1), (dmiclient.DataType.COUNTER64, 2**64 - 1),
    (dmiclient.DataType.GAUGE, 0), (dmiclient.DataType.INTEGER, -2**31), (dmiclient.DataType.INTEGER64, -2**63),
    (dmiclient.DataType.OCTETSTRING, b'\x00\xff\x00'), (dmiclient.DataType.DISPLAYSTRING, 'Grüße'),
    (dmiclient.DataType.DATE, dmiclient.DmiDate('20260102030405.000006-120')),
])
def test_each_type_goes_into_a_record_and_back(kind, value):
    union = r.DmiDataUnion()
    fill_union(union, kind, value, Keep())
    assert union.type == kind
    assert to_python(union) == value


@pytest.mark.parametrize('kind, value, fault', [
    (dmiclient.DataType.COUNTER, -1, ValueError), (dmiclient.DataType.GAUGE, 2**32, ValueError),
    (dmiclient.DataType.INTEGER, 2**31, ValueError), (dmiclient.DataType.INTEGER, True, ValueError),
    (dmiclient.DataType.INTEGER, '5', ValueError), (dmiclient.DataType.DISPLAYSTRING, 5, TypeError),
    (dmiclient.DataType.DATE, 'x' * 26, ValueError), (dmiclient.DataType.DATE, 'é', ValueError),
    (dmiclient.DataType.DATE, None, TypeError), (42, 1, ValueError),
])
def test_values_that_do_not_fit_are_refused(kind, value, fault):
    with pytest.raises(fault):
        fill_union(r.DmiDataUnion(), kind, value, Keep())


def test_dates():
    date = dmiclient.DmiDate('20260102030405.000006-120')
    assert date.datetime == datetime.datetime(2026, 1, 2, 5, 4, 5, 6, datetime.timezone.utc)
    assert dmiclient.DmiDate.from_datetime(date.datetime) == date
    assert dmiclient.DmiDate.from_datetime(datetime.datetime(2026, 1, 2, 5, 4, 5, 6)) == \
        dmiclient.DmiDate('20260102050405.000006+000')
    for unknown in ('', '2026****030405.000000+000', '20261302030405.000000+000'):
        assert dmiclient.DmiDate(unknown).datetime is None


def test_status_names_are_the_headers():
    assert (dmiclient.status_name(0x010A), dmiclient.status_name(0x0800)) == ('DMIERR_ROW_NOT_FOUND',
                                                                              'DMIERR_CFE_NO_RPC_CLIENTS_LOADED')
    assert dmiclient.status_name(0x7777) is None
    error = dmiclient.DmiError('DmiGetAttribute', 0x0100)
    assert (error.status, error.name, error.description) == (0x0100, 'DMIERR_ATTRIBUTE_NOT_FOUND',
                                                             'no such attribute')
    assert 'DmiGetAttribute' in str(error) and '0x0100' in str(error)
