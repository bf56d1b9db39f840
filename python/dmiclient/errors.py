"""DmiError: a failed call, with the DMI status it failed with and the status's name."""

import os

try:
    from ._statuses import STATUSES
except ImportError:  # the source tree: read the header next to it
    from ._header import parse as _parse
    _HEADER = os.path.join(os.path.dirname(__file__), '..', '..', 'include', 'dmi', 'dmi.h')
    with open(os.environ.get('DMICLIENT_HEADER', _HEADER)) as _file:
        STATUSES = _parse(_file.read())
    del _file


def status_name(status):
    """'DMIERR_ROW_NOT_FOUND' for 0x010A; None for a value no status has."""
    known = STATUSES.get(status)
    return known[0] if known else None


def status_description(status):
    """What the status means in a few words; None for a value no status has."""
    known = STATUSES.get(status)
    return known[1] if known else None


def succeeded(status):
    """True for success, success with a note (more data, default language) included."""
    return status <= 0x0002


class DmiError(Exception):
    """A call that failed: .status is the DMI status number, .name its name
    ('DMIERR_ROW_NOT_FOUND', or None for a value outside the table), .call the function."""

    def __init__(self, call, status):
        self.call = call
        self.status = status
        self.name = status_name(status)
        self.description = status_description(status)
        super().__init__('%s failed: %s (0x%04X): %s' % (call, self.name or 'unknown status', status,
                                                         self.description or 'not a DMI status'))


def check(call, status):
    """Raises DmiError unless the status is a success."""
    if not succeeded(status):
        raise DmiError(call, status)
    return status
