"""Reads the status table of include/dmi/dmi.h: each status's value, name and meaning.

Run as a program it writes the module _statuses.py that the build puts into the package:
    python3 _header.py include/dmi/dmi.h _statuses.py
"""

import re
import sys

_VALUE = re.compile(r'^#define\s+(DMIERR_\w+)\s+0x([0-9A-Fa-f]+)u?\s*$', re.M)
_MEANING = re.compile(r'X\((DMIERR_\w+),\s*"((?:[^"\\]|\\.)*)"\)')


def parse(text):
    """{status: (name, meaning)} for every status of DMI_STATUS_TABLE in the header text."""
    values = {name: int(number, 16) for name, number in _VALUE.findall(text)}
    table = {}
    for name, meaning in _MEANING.findall(text):
        if name not in values:
            raise ValueError('%s is in DMI_STATUS_TABLE without a value' % name)
        table[values[name]] = (name, meaning)
    if not table:
        raise ValueError('no DMI_STATUS_TABLE in the header')
    return table


def module_text(table):
    lines = ['"""Written by the build from include/dmi/dmi.h: each status with its name and meaning."""',
             '', 'STATUSES = {']
    lines += ['    0x%04X: (%r, %r),' % (value, name, meaning) for value, (name, meaning) in sorted(table.items())]
    return '\n'.join(lines + ['}', ''])


if __name__ == '__main__':
    with open(sys.argv[1]) as header:
        text = module_text(parse(header.read()))
    with open(sys.argv[2], 'w') as module:
        module.write(text)
