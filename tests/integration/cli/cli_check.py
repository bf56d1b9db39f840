"""The dmi browser as a user meets it, against a real endpoint mapper and provider started
here on free loopback endpoints: help for every command, tables and JSON, exit codes and
one-line failures, MIF errors, keys, empty results, and watching indications.

Usage: cli_check.py DMI EPMAPPER PROVIDER
"""

import json
import os
import re
import subprocess
import sys
import time

from harness import Harness

h = Harness(*sys.argv[1:4])
run, expect, env, work, as_json = h.run, h.expect, h.env, h.work, h.json
here = os.path.dirname(os.path.abspath(__file__))


def check_commands():
    commands = ['version', 'config', 'transports', 'components', 'languages', 'classes', 'groups',
                'attributes', 'tree', 'add-component', 'add-language', 'add-group', 'delete-component',
                'delete-language', 'delete-group', 'get', 'set', 'rows', 'set-row', 'add-row', 'delete-row',
                'inventory', 'watch', 'help']
    top = run('--help')
    page = open(os.path.join(here, '..', '..', '..', 'docs', 'man', 'dmi.1')).read().replace('\\-', '-')
    options = set(re.findall(r'(--[a-z][a-z-]*)', top.stdout))
    for command in commands:
        expect(command in top.stdout, 'top-level help does not list ' + command)
        expect(command in page, 'the manual page does not describe ' + command)
        usage = run(command, '--help').stdout
        expect('Usage' in usage, command + ' --help shows no usage')
        options |= set(re.findall(r'(--[a-z][a-z-]*)', usage))
        expect('Usage' in run('help', command).stdout, 'help %s shows no usage' % command)
    for option in sorted(options):
        expect(option in page, 'the manual page does not list ' + option)
    expect('LANGUAGE' in run('help', 'config', 'set').stdout, 'help config set does not show its argument')

    for args, said in [(['compnents'], "did you mean 'components'?"), (['config', 'gte'], "did you mean 'get'?"),
                       (['help', 'rws'], "did you mean 'rows'?"), (['--json', 'xyzzy'], "unknown command 'xyzzy'")]:
        done = run(*args, code=2)
        expect(said in done.stderr, 'dmi %s: %r does not say %r' % (' '.join(args), done.stderr, said))

    version = run('--version').stdout
    expect(version.startswith('dmi ') and 'DMI 2.0' in version and 'libdmiclient' in version,
           '--version: %r' % version)


def check_failures():
    components = as_json('components') or []
    expect([c['id'] for c in components][:1] == [1], 'component 1 is not listed first: %s' % components)
    expect('DMI Service Provider' in run('components').stdout, 'the table lacks the provider component')
    expect(run('--transport', 'ncalrpc', '--node', '', 'get', '1', '1', '2').stdout.strip() != '',
           'the local socket gives no value')
    value = as_json('get', '1', '1', '1') or {}
    expect(value.get('type') == 'string', 'a string attribute comes back as %s' % value)

    for args, code, status in [
        (['get', '99', '1', '1'], 1, 'DMIERR_COMPONENT_NOT_FOUND (0x0102)'),
        (['set', '1', '1', '2', 'x'], 1, '(0x0106)'),
        (['--transport', 'carrier_pigeon', 'version'], 1, '(0x0502)'),
        (['get', 'one', '1', '1'], 2, 'one'),
        (['rows', '1', '2', '--key', 'nonsense'], 2, 'is not ID=VALUE'),
        (['--timeout', '0', 'version'], 2, '--timeout'),
    ]:
        done = run(*args, code=code)
        lines = done.stderr.strip().split('\n')
        expect(status in done.stderr, 'dmi %s: %r does not name %s' % (' '.join(args), done.stderr, status))
        if code == 1:
            expect(len(lines) == 1 and lines[0].startswith('dmi: '), 'not one line: %r' % done.stderr)

    bad = os.path.join(work, 'bad.mif')
    with open(bad, 'w') as f:
        f.write('Start Component\n  Name = "Broken"\n  Start Group\n    Name = "G"\n')
    done = run('add-component', bad, code=1)
    expect('line ' in done.stderr, 'the MIF errors lack their lines: %r' % done.stderr)


def check_rows_and_json(node):
    mif = os.path.join(here, 'shelf.mif')
    comp = str((as_json('add-component', mif) or {}).get('compId'))

    # An empty table, a class nobody holds and a group without values are empty results.
    for args, table_head in [(['rows', comp, '2'], 'Slot'), (['rows', comp, '2', '--all'], 'Slot'),
                             (['rows', comp, '3'], 'Reading'), (['components', '--class', 'TEST|None|001'], 'ID')]:
        done = run(*args)
        expect(done.stdout.split() [:1] == [table_head], 'dmi %s: %r' % (' '.join(args), done.stdout))
        expect(as_json(*args) == [], 'dmi --json %s is not []' % ' '.join(args))
    said = run('rows', comp, '3').stderr.strip().split('\n')
    expect(said == ['dmi: group 3 of component %s has no values on this machine' % comp],
           'a group without values: %r' % said)

    for slot, label in [('1', 'first'), ('2', 'second'), ('3', 'third')]:
        run('add-row', comp, '2', '1=' + slot, '2=' + label)
    # A key names its row in every mode that uses one.
    for args, labels in [(['rows', comp, '2', '--key', '1=2'], ['second']),
                         (['rows', comp, '2', '--key', '1=2', '--mode', 'unique'], ['second']),
                         (['rows', comp, '2', '--key', '1=2', '--mode', 'next'], ['third']),
                         (['rows', comp, '2'], ['first']),
                         (['rows', comp, '2', '--all'], ['first', 'second', 'third']),
                         (['rows', comp, '2', '--key', '1=3', '--mode', 'next'], [])]:
        got = [r['values']['2']['value'] for r in as_json(*args) or []]
        expect(got == labels, 'dmi %s gave %s' % (' '.join(args), got))
    expect(run('get', comp, '2', '2', '--key', '1=3').stdout.strip() == 'third', 'get --key 1=3 is not row 3')
    for args in [['--key', '1=2', '--mode', 'first'], ['--key', '1=2', '--all']]:
        done = run('rows', comp, '2', *args, code=2)
        expect('--key' in done.stderr, 'rows %s: %r' % (' '.join(args), done.stderr))
    expect('--class' in run('components', '--key', '1=2', code=2).stderr, 'components --key without --class')
    run('rows', comp, '2', '--key', '1=9', code=1)

    # JSON names each attribute and the node of everything it prints.
    row = (as_json('rows', comp, '2', '--key', '1=2') or [{}])[0]
    expect(row.get('node') == node and row['values']['2'].get('name') == 'Label' and
           row['values']['2'].get('id') == 2 and row['keys']['1'].get('name') == 'Slot', 'rows JSON: %s' % row)
    value = as_json('get', comp, '2', '2', '--key', '1=2')
    expect(value == {'node': node, 'compId': int(comp), 'groupId': 2, 'id': 2, 'name': 'Label', 'type': 'string',
                     'value': 'second'}, 'get JSON: %s' % value)
    done = as_json('set', comp, '2', '2', 'fourth', '--key', '1=2') or {}
    expect(done.get('node') == node and done.get('name') == 'Label' and done['value']['value'] == 'fourth',
           'set JSON: %s' % done)
    attributes = as_json('attributes', comp, '2') or []
    expect([(a.get('node'), a['id'], a['name']) for a in attributes] == [(node, 1, 'Slot'), (node, 2, 'Label')],
           'attributes JSON: %s' % attributes)
    tree = [c for c in as_json('tree') or [] if str(c['id']) == comp]
    expect(tree and tree[0].get('node') == node, 'tree JSON has no node: %s' % tree)
    run('delete-component', comp)


def check_watch():
    watcher = subprocess.Popen([h.dmi, '--json', 'watch', '--count', '2', '--for', '30'], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.time()
    while time.time() - started < 15:
        line = watcher.stderr.readline()
        if 'watching' in line or not line:
            break
    mif = os.path.join(here, '..', '..', '..', 'examples', 'widget.mif')
    comp = (as_json('add-component', mif) or {}).get('compId')
    run('delete-component', str(comp))
    out, err = watcher.communicate(timeout=60)
    kinds = [json.loads(line)['indication'] for line in out.strip().split('\n') if line]
    expect(kinds == ['component-added', 'component-deleted'], 'watch saw %s; %s' % (kinds, err))
    expect(watcher.returncode == 0, 'watch ended with %d: %s' % (watcher.returncode, err))


try:
    h.start()
    check_commands()
    check_failures()
    check_rows_and_json(env.get('DMI_NODE', '127.0.0.1'))
    check_watch()
finally:
    h.stop()
h.report()
