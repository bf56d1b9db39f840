"""`dmi --trace` against a real endpoint mapper and provider started here on free loopback
endpoints: every request and reply of a command's calls, and of the indications a watch
receives, on stderr as records, and nothing of it without the option.

Usage: trace_check.py DMI EPMAPPER PROVIDER
"""

import os
import re
import subprocess
import sys
import time

from harness import Harness

h = Harness(*sys.argv[1:4])
h.env.pop('DMI_TRACE', None)
run, expect, env = h.run, h.expect, h.env
here = os.path.dirname(os.path.abspath(__file__))
LINE = re.compile(r'^trace: (Dmi\w+) (request|reply|failed) \(opnum (\d+)\): (.*)$')


def traced(stderr):
    """(name, what, opnum, parameters) of every trace line, in order."""
    return [m.groups() for m in map(LINE.match, stderr.splitlines()) if m]


def check_calls():
    plain = run('version')
    expect('trace:' not in plain.stderr, 'a trace without --trace: %r' % plain.stderr)
    done = run('--trace', 'version')
    expect(done.stdout == plain.stdout, '--trace changed the output: %r' % done.stdout)
    lines = traced(done.stderr)
    steps = [(name, what, opnum) for name, what, opnum, _ in lines]
    expect(steps == [('DmiRegister', 'request', '0'), ('DmiRegister', 'reply', '0'),
                     ('DmiGetVersion', 'request', '2'), ('DmiGetVersion', 'reply', '2'),
                     ('DmiUnregister', 'request', '1'), ('DmiUnregister', 'reply', '1')],
           'version traced as %s' % steps)
    if len(lines) == 6:
        handle = re.match(r'providerHandle=(\d+), result=0x0000$', lines[1][3])
        expect(handle is not None, 'register reply: %r' % lines[1][3])
        expect(handle and lines[2][3] == 'providerHandle=' + handle.group(1), 'version request: %r' % lines[2][3])
        expect(lines[3][3].startswith('specLevel=DmiString{size=7, body="DMI 2.0"}, description=DmiString{')
               and ', fileTypes=DmiFileTypeList{size=' in lines[3][3] and lines[3][3].endswith('result=0x0000'),
               'version reply: %r' % lines[3][3])

    missing = run('--trace', 'get', '99', '1', '1', code=1)
    replies = [p for name, what, _, p in traced(missing.stderr) if name == 'DmiGetAttribute']
    expect(len(replies) == 2 and re.match(r'providerHandle=\d+, compId=99, groupId=1, attribId=1, keyList=null$',
                                          replies[0]) and replies[1] == 'value=null, result=0x0102',
           'get of a missing component traced as %r' % replies)

    # The endpoint mapper's calls are traced too: the provider's endpoint found by ept_map.
    mapper = [m.groups() for m in map(re.compile(r'^trace: (ept_\w+) (request|reply) \(opnum (\d+)\): (.*)$').match,
                                      done.stderr.splitlines()) if m]
    expect([(name, what) for name, what, _, _ in mapper] == [('ept_map', 'request'), ('ept_map', 'reply')],
           'the mapper calls of version traced as %r' % mapper)
    if len(mapper) == 2:
        expect(mapper[0][3].startswith('object=00000000-0000-0000-0000-000000000000, map_tower=octets[') and ', entry_handle=ept_lookup_handle_t{' in
               mapper[0][3] and mapper[0][3].endswith(', max_towers=1'), 'ept_map request: %r' % mapper[0][3])
        expect(re.search(r', towers=\[octets\[\d+\]=[0-9a-f]+\], result=0x0000$', mapper[1][3]) is not None,
               'ept_map reply: %r' % mapper[1][3])

    refused = run('--trace', '--node', '127.0.0.1[%d]' % h.refused_port(), 'version', code=1)
    failed = [(name, what) for name, what, _, p in traced(refused.stderr) if p.startswith('rpc status ')]
    expect(failed == [('DmiRegister', 'failed')], 'a refused connection traced as %r' % refused.stderr)


def check_indications():
    watcher = subprocess.Popen([h.dmi, '--trace', 'watch', '--count', '1', '--for', '30'], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err = ''
    started = time.time()
    while time.time() - started < 15:
        line = watcher.stderr.readline()
        err += line
        if 'watching' in line or not line:
            break
    comp = run('--json', 'add-component', os.path.join(here, '..', '..', '..', 'examples', 'widget.mif'))
    try:
        out, rest = watcher.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        watcher.kill()
        out, rest = watcher.communicate(timeout=10)
    received = [(what, p) for name, what, _, p in traced(err + rest) if name == 'DmiComponentAdded']
    expect(len(received) == 2 and received[0][0] == 'request' and received[1] == ('reply', 'result=0x0000'),
           'the indication traced as %r' % received)
    if received:
        expect(re.match(r'handle=\d+, sender=DmiNodeAddress\{address=DmiString\{.*\}, '
                        r'info=DmiComponentInfo\{id=\d+, name=DmiString\{size=\d+, body="[^"]*"\}', received[0][1]),
               'indication request: %r' % received[0][1])
    expect(watcher.returncode == 0, 'watch ended with %d: %s' % (watcher.returncode, rest))
    ids = re.findall(r'"compId": *(\d+)', comp.stdout)
    if ids:
        run('delete-component', ids[0])


try:
    h.start()
    check_calls()
    check_indications()
finally:
    h.stop()
h.report()
