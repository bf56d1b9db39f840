"""The browser over several nodes: three real providers on loopback ports of their own, a
port that refuses and ports that never answer. Tables with a NODE column, JSON lines with a
node member, the failures told per node and summed up, the exit status, node lists from a
file, `dmi inventory` in JSON and CSV, and dead nodes that wait out their timeouts together.

Usage: fleet_check.py DMI EPMAPPER PROVIDER
"""

import csv
import io
import json
import os
import sys
import time

from harness import Harness

h = Harness(*sys.argv[1:4])
run, expect = h.run, h.expect
here = os.path.dirname(os.path.abspath(__file__))


def nodes_args(nodes):
    return [arg for node in nodes for arg in ('--node', node)]


def json_lines(done):
    try:
        return [json.loads(line) for line in done.stdout.splitlines()]
    except ValueError:
        h.failures.append('not JSON lines: %r' % done.stdout)
        return []


def summary(done):
    lines = done.stderr.strip().split('\n')
    return lines[-1] if lines else ''


def check_fan_out(live, dead):
    """Every command form on live and dead nodes together, and a single node left as it was."""
    everyone = live + [dead]
    added = json_lines(run('--json', *nodes_args(live), 'add-component', os.path.join(here, 'shelf.mif')))
    expect(sorted(line.get('node') for line in added) == sorted(live), 'add-component on all: %r' % added)
    comps = {line['node']: str(line['compId']) for line in added if 'compId' in line}
    comp = comps.get(live[0])
    expect(len(set(comps.values())) == 1, 'the shelf has one id on every node: %r' % comps)
    run('--node', live[0], 'add-row', comp, '2', '1=7', '2=top, "left"')

    done = run(*nodes_args(everyone), 'components', code=1)
    header = done.stdout.split('\n')[0].split()
    expect(header[:2] == ['NODE', 'ID'], 'table header: %r' % done.stdout)
    for node in live:
        expect(any(l.startswith(node) and 'Test Shelf' in l for l in done.stdout.split('\n')),
               'no shelf row of %s: %r' % (node, done.stdout))
    expect(dead not in done.stdout, 'a dead node has rows: %r' % done.stdout)
    expect('dmi: %s: DmiRemoteRegister failed: DMIERR_SP_INACTIVE (0x0211)' % dead in done.stderr,
           'the dead node is not told: %r' % done.stderr)
    expect(summary(done) == 'dmi: 1 of %d nodes failed: %s (DMIERR_SP_INACTIVE)' % (len(everyone), dead),
           'summary: %r' % done.stderr)
    expect('cause:' not in done.stderr, 'a fan-out diagnoses a failed registration: %r' % done.stderr)

    ok = run(*nodes_args(live), 'components')
    expect(ok.stderr == '', 'all nodes succeeded, yet: %r' % ok.stderr)

    # JSON: objects get the node, other items become its "value"; columns differ by node.
    for args, check in [
        (['groups', comp], lambda l: l.get('name') in ('ComponentID', 'Shelves', 'Sensor')),
        (['languages', comp], lambda l: l.get('value') == 'en|US|iso8859-1'),
        (['get', comp, '1', '1'], lambda l: l.get('value') == 'Nobody' and l.get('name') == 'Manufacturer'),
    ]:
        lines = json_lines(run('--json', *nodes_args(everyone), *args, code=1))
        expect(set(l.get('node') for l in lines) == set(live) and all(check(l) for l in lines),
               '--json %s: %r' % (' '.join(args), lines))
    rows = run(*nodes_args(live), 'rows', comp, '2', '--all').stdout.split('\n')
    expect(rows[0].split() == ['NODE', 'Slot', 'Label'] and len([r for r in rows[2:] if r]) == 1 and
           rows[2].startswith(live[0]), 'rows of a table on one node only: %r' % rows)
    text = run(*nodes_args(live), 'get', comp, '1', '1').stdout.split('\n')
    expect(text[:len(live)] == ['%s  Nobody' % n for n in live], 'text by node: %r' % text)

    listed = h.path('one.nodes')
    open(listed, 'w').write('# one node\n\n%s\n' % live[0])
    for form in [[], ['--json']]:
        expect(run(*form, '--node', live[0], 'groups', comp).stdout ==
               run(*form, '--nodes', listed, 'groups', comp).stdout,
               'one node from a list prints otherwise than --node %s' % form)
    return comp


def check_node_lists(live, dead):
    listed = h.path('fleet.nodes')
    open(listed, 'w').write('# the fleet\n%s\n\n   %s   # rack 2\n\t\n%s\n' % (live[1], live[2], dead))
    done = run('--json', '--node', live[0], '--nodes', listed, 'version', code=1)
    expect([l.get('node') for l in json_lines(done)] == live, 'nodes from --node and a list, in order: %r'
           % done.stdout)
    expect(summary(done).startswith('dmi: 1 of 4 nodes failed: '), 'summary of a list: %r' % done.stderr)
    empty = h.path('empty.nodes')
    open(empty, 'w').write('# nobody\n\n')
    for args, said in [(['--nodes', empty], 'names no node'), (['--nodes', h.path('absent')], 'absent'),
                       (['--parallel', '0', '--node', live[0], '--node', live[1]], '--parallel')]:
        done = run(*args, 'version', code=2)
        expect(said in done.stderr, '%s: %r' % (args, done.stderr))


def check_inventory(live, dead, comp):
    done = run(*nodes_args(live + [dead]), 'inventory', code=1)
    records = {r.get('node'): r for r in json_lines(done)}
    expect(list(records) == live + [dead], 'one record a node, in order: %r' % list(records))
    error = records.get(dead, {}).get('error', {})
    expect(error.get('status') == 'DMIERR_SP_INACTIVE' and error.get('code') == 0x0211 and
           'components' not in records.get(dead, {}), 'a dead node\'s record: %r' % records.get(dead))
    expect(summary(done) == 'dmi: 1 of 4 nodes failed: %s (DMIERR_SP_INACTIVE)' % dead, 'summary: %r' % done.stderr)
    for node in live:
        shelf = [c for c in records.get(node, {}).get('components', []) if c.get('name') == 'Test Shelf']
        groups = {g['name']: g for g in (shelf[0].get('groups', []) if shelf else [])}
        expect(groups.get('ComponentID', {}).get('rows') ==
               [[{'id': 1, 'name': 'Manufacturer', 'type': 'string', 'value': 'Nobody'}]],
               'scalar group of %s: %r' % (node, groups.get('ComponentID')))
        expect(groups.get('Sensor', {}).get('rows') == [], 'a group without values: %r' % groups.get('Sensor'))
        table = groups.get('Shelves', {})
        expected = [[{'id': 1, 'name': 'Slot', 'type': 'integer', 'value': 7},
                     {'id': 2, 'name': 'Label', 'type': 'string', 'value': 'top, "left"'}]] if node == live[0] else []
        expect(table.get('keys') == [1] and table.get('rows') == expected, 'table of %s: %r' % (node, table))

    done = run(*nodes_args([live[0], dead]), 'inventory', '--format', 'csv', code=1)
    lines = list(csv.DictReader(io.StringIO(done.stdout)))
    expect(lines and list(lines[0]) == ['node', 'error', 'component', 'componentName', 'group', 'groupName',
                                        'className', 'row', 'attribute', 'attributeName', 'type', 'value'],
           'CSV header: %r' % done.stdout[:200])
    label = [l for l in lines if l['component'] == comp and l['group'] == '2' and l['attribute'] == '2']
    expect(len(label) == 1 and label[0]['value'] == 'top, "left"' and label[0]['row'] == '0' and
           label[0]['attributeName'] == 'Label', 'CSV value with a comma and quotes: %r' % label)
    dead_lines = [l for l in lines if l['node'] == dead]
    expect(len(dead_lines) == 1 and 'DMIERR_SP_INACTIVE' in dead_lines[0]['error'] and
           not dead_lines[0]['component'], 'CSV line of a dead node: %r' % dead_lines)
    expect(all(l['node'] in (live[0], dead) for l in lines), 'CSV nodes: %r' % set(l['node'] for l in lines))

    one = json_lines(run('--node', live[0], 'inventory'))
    expect(len(one) == 1 and one[0].get('node') == live[0] and one[0].get('components'), 'one node: %r' % one)


def check_dead_nodes_wait_together(live):
    """Ten nodes that never answer cost one timeout, not ten; --parallel bounds how many wait."""
    silent = ['127.0.0.1[%d]' % h.silent_port() for _ in range(10)]
    timeout = 1.5
    started = time.monotonic()
    done = run('--timeout', str(int(timeout * 1000)), *nodes_args(silent[:5] + live + silent[5:]), 'inventory',
               code=1, timeout=120)
    took = time.monotonic() - started
    records = json_lines(done)
    expect(len([r for r in records if 'error' in r]) == 10 and len([r for r in records if 'components' in r]) == 3,
           'inventory of 10 silent and 3 live nodes: %r' % [r.get('node') for r in records])
    expect(summary(done).startswith('dmi: 10 of 13 nodes failed: '), 'summary: %r' % done.stderr)
    expect(timeout * 0.9 <= took < 3 * timeout, 'ten dead nodes took %.1f s with a timeout of %.1f s' % (took, timeout))
    print('inventory of 3 live and 10 silent nodes, timeout %.1f s: %.2f s' % (timeout, took))

    started = time.monotonic()
    run('--timeout', '700', '--parallel', '2', *nodes_args(silent[:4]), 'version', code=1, timeout=60)
    took = time.monotonic() - started
    expect(2 * 0.7 * 0.9 <= took < 3 * 2 * 0.7, 'four dead nodes two at a time took %.1f s' % took)


try:
    live = [h.start_lone_provider('p%d' % i) for i in range(3)]
    dead = '127.0.0.1[%d]' % h.refused_port()
    comp = check_fan_out(live, dead)
    check_node_lists(live, dead)
    check_inventory(live, dead, comp)
    check_dead_nodes_wait_together(live)
finally:
    h.stop()
h.report()
