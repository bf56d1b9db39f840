"""The dmi browser as a user meets it, against a real endpoint mapper and provider started
here on free loopback endpoints: help for every command, tables and JSON, exit codes and
one-line failures, MIF errors, and watching indications.

Usage: cli_check.py DMI EPMAPPER PROVIDER
"""

import json
import os
import subprocess
import sys
import tempfile
import time

dmi, epmapper, provider = sys.argv[1:4]
work = tempfile.mkdtemp(prefix='dmi-cli-test-')
env = dict(os.environ, DMI_RPC_LOCAL_DIR=os.path.join(work, 'rpc'), DMI_RPC_TCP_LISTEN='loopback')
failures = []


def wait_for(path):
    for _ in range(100):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return open(path).read().strip()
        time.sleep(0.1)
    raise SystemExit('timed out waiting for ' + path)


def run(*args, code=0, stdin=None):
    done = subprocess.run([dmi] + list(args), capture_output=True, text=True, env=env, timeout=60, input=stdin)
    if done.returncode != code:
        failures.append('dmi %s: exit %d, expected %d\n%s%s' % (' '.join(args), done.returncode, code,
                                                                 done.stdout, done.stderr))
    return done


def expect(condition, what):
    if not condition:
        failures.append(what)


daemons = [subprocess.Popen([epmapper, '--port', '0', '--listen', 'loopback', '--port-file',
                             os.path.join(work, 'ep.port'), '--log-level', 'warning'], env=env)]
try:
    env['DMI_RPC_EPMAPPER_PORT'] = wait_for(os.path.join(work, 'ep.port'))
    daemons.append(subprocess.Popen([provider, '--port', '0', '--listen', 'loopback', '--port-file',
                                     os.path.join(work, 'provider.port'), '--endpoint-mapper', 'require',
                                     '--log-level', 'warning'], env=env))
    wait_for(os.path.join(work, 'provider.port'))

    commands = ['version', 'config', 'transports', 'components', 'languages', 'classes', 'groups',
                'attributes', 'tree', 'add-component', 'add-language', 'add-group', 'delete-component',
                'delete-language', 'delete-group', 'get', 'set', 'rows', 'set-row', 'add-row', 'delete-row',
                'watch']
    top = run('--help')
    for command in commands:
        expect(command in top.stdout, 'top-level help does not list ' + command)
        expect('Usage' in run(command, '--help').stdout, command + ' --help shows no usage')

    components = json.loads(run('--json', 'components').stdout)
    expect([c['id'] for c in components][:1] == [1], 'component 1 is not listed first: %s' % components)
    expect('DMI Service Provider' in run('components').stdout, 'the table lacks the provider component')
    expect(run('--transport', 'ncalrpc', '--node', '', 'get', '1', '1', '2').stdout.strip() != '',
           'the local socket gives no value')
    value = json.loads(run('--json', 'get', '1', '1', '1').stdout)
    expect(value['type'] == 'string', 'a string attribute comes back as %s' % value)

    for args, code, status in [
        (['get', '99', '1', '1'], 1, 'DMIERR_COMPONENT_NOT_FOUND (0x0102)'),
        (['set', '1', '1', '2', 'x'], 1, '(0x0106)'),
        (['--node', '127.0.0.1[1]', 'version'], 1, 'DMIERR_SP_INACTIVE (0x0211)'),
        (['--transport', 'carrier_pigeon', 'version'], 1, '(0x0502)'),
        (['get', 'one', '1', '1'], 2, 'one'),
        (['rows', '1', '2', '--key', 'nonsense'], 2, 'is not ID=VALUE'),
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

    watcher = subprocess.Popen([dmi, '--json', 'watch', '--count', '2', '--for', '30'], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.time()
    while time.time() - started < 15:
        line = watcher.stderr.readline()
        if 'watching' in line or not line:
            break
    mif = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'examples', 'widget.mif')
    added = run('--json', 'add-component', mif)
    comp = json.loads(added.stdout)['compId']
    run('delete-component', str(comp))
    out, err = watcher.communicate(timeout=60)
    kinds = [json.loads(line)['indication'] for line in out.strip().split('\n') if line]
    expect(kinds == ['component-added', 'component-deleted'], 'watch saw %s; %s' % (kinds, err))
    expect(watcher.returncode == 0, 'watch ended with %d: %s' % (watcher.returncode, err))
finally:
    for d in reversed(daemons):
        d.terminate()
        d.wait(timeout=30)

for f in failures:
    print('FAIL ' + f)
print('%d problems' % len(failures))
sys.exit(1 if failures else 0)
