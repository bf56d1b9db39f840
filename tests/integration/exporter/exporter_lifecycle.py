"""dmi-exporter on this host's loopback, asked over HTTP as Prometheus would: requests it
cannot serve are refused with 400 and a reason, a dead target probes as a failure within its
timeout, a target's registration and subscription are given up once it goes unprobed, the
targets held are bounded, and a start that cannot work says why.

Usage: exporter_lifecycle.py EXPORTER EPMAPPER PROVIDER DMI CONFIG
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'hosts'))
from netns import Hosts, wait_for_file  # noqa: E402

exporter, epmapper, provider, dmi, config = sys.argv[1:6]
IDLE = 2
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
    return condition


def get(port, path, **params):
    """(HTTP status, body) of a GET."""
    url = 'http://127.0.0.1:%d%s' % (port, path)
    if params:
        url += '?' + urllib.parse.urlencode(params)
    try:
        with urllib.request.urlopen(url, timeout=20) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def sample(text, name, labels=''):
    """The value of the series `name{labels}` in an exposition, None when absent."""
    match = re.search(r'^%s%s (\S+)$' % (re.escape(name), re.escape('{%s}' % labels) if labels else ''), text, re.M)
    return float(match.group(1)) if match else None


def closed_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def refusals(port):
    for params, said in (({}, 'no target'), ({'target': '127.0.0.1', 'module': 'nope'}, "unknown module 'nope'"),
                         ({'target': 'a b'}, 'space'), ({'target': 'h' * 600}, 'longer than')):
        status, body = get(port, '/probe', **params)
        expect(status == 400 and said in body, 'probe %r: %d %r, not 400 saying %r' % (params, status, body, said))
    status, body = get(port, '/')
    expect(status == 200 and '/metrics' in body, 'the landing page: %d %r' % (status, body[:200]))


def probes(port, node):
    status, body = get(port, '/probe', target=node, module='identity')
    expect(status == 200 and sample(body, 'dmi_probe_success') == 1,
           'the live provider does not probe as a success: %d %s' % (status, body[:500]))
    info = re.search(r'^dmi_componentid_info\{component="1",(.*)\} 1$', body, re.M)
    expect(info and 'manufacturer="dmiclient project"' in info.group(1) and 'installation="' in info.group(1),
           'the identity module does not give component 1 its info series: %s' % body[:1500])
    dead = '127.0.0.1[%d]' % closed_port()
    started = time.time()
    status, body = get(port, '/probe', target=dead)
    took = time.time() - started
    expect(status == 200 and sample(body, 'dmi_probe_success') == 0 and took < 5,
           'a dead target: %d after %.1f s: %s' % (status, took, body[:300]))
    # --targets.max 2: a third target is refused, its failure counted by that cause.
    status, body = get(port, '/probe', target='127.0.0.1[%d]' % closed_port())
    expect(sample(body, 'dmi_probe_success') == 0, 'a target past the bound probes as a success: %s' % body[:300])
    _, own = get(port, '/metrics')
    expect(sample(own, 'dmi_exporter_probe_failures_total', 'cause="too_many_targets"') == 1,
           'the target past the bound is not counted as too_many_targets: %s' % own)
    expect(sample(own, 'dmi_exporter_probes_total', 'module="default"') == 2,
           'probes are not counted by module: %s' % own)


def figures_until(port, condition, seconds):
    deadline = time.time() + seconds
    while True:
        _, own = get(port, '/metrics')
        if condition(own) or time.time() > deadline:
            return own
        time.sleep(0.2)


def reclaims(port, node, station):
    held = figures_until(port, lambda t: sample(t, 'dmi_exporter_registrations', 'purpose="subscription"') == 1, 10)
    expect(sample(held, 'dmi_exporter_registrations', 'purpose="subscription"') == 1,
           'no subscription at the live target: %s' % held)
    rows = station.run([dmi, '--json', '--node', node, 'rows', '1', '2', '--all'])
    expect(rows.returncode == 0 and len(json.loads(rows.stdout or '[]')) == 1,
           'the provider does not hold the subscription row: %s%s' % (rows.stdout, rows.stderr))
    idle = figures_until(port, lambda t: sample(t, 'dmi_exporter_targets') == 0 and
                         sample(t, 'dmi_exporter_registrations', 'purpose="subscription"') == 0, IDLE + 10)
    for what in ('dmi_exporter_targets', ):
        expect(sample(idle, what) == 0, 'targets still held after %d s idle: %s' % (IDLE, idle))
    for purpose in ('probe', 'subscription'):
        expect(sample(idle, 'dmi_exporter_registrations', 'purpose="%s"' % purpose) == 0,
               '%s registrations still held after %d s idle: %s' % (purpose, IDLE, idle))
    rows = station.run([dmi, '--json', '--node', node, 'rows', '1', '2', '--all'])
    expect(rows.returncode == 0 and json.loads(rows.stdout or '[]') == [],
           'the idle target keeps the subscription row: %s%s' % (rows.stdout, rows.stderr))


def refused_starts(station, work):
    bad = os.path.join(work, 'bad.yml')
    with open(bad, 'w') as f:
        f.write('modules:\n  m:\n    groups:\n      - group: x\n')
    done = station.run([exporter, '--config.file', bad, '--web.listen-address', '127.0.0.1:0'])
    expect(done.returncode == 1 and 'bad.yml: line 4: group is not an id' in done.stderr,
           'a bad configuration: exit %d %r' % (done.returncode, done.stderr))
    lonely = dict(station.env, DMI_RPC_LOCAL_DIR=tempfile.mkdtemp(dir=work))
    lonely.pop('DMI_RPC_EPMAPPER_PORT', None)
    done = station.run([exporter, '--config.file', config, '--web.listen-address', '127.0.0.1:0'], env=lonely)
    expect(done.returncode == 1 and 'dmi-epmapper' in done.stderr and '--no-indications' in done.stderr,
           'a start without endpoint mapper: exit %d %r' % (done.returncode, done.stderr))


def scenario():
    with Hosts() as hosts:
        station = hosts.local('station')
        station.start_epmapper(epmapper)
        _, provider_port = station.start_provider(provider)
        node = '127.0.0.1[%d]' % provider_port
        port_file = os.path.join(station.dir, 'exporter.port')
        running = station.popen([exporter, '--config.file', config, '--web.listen-address', '127.0.0.1:0', '--web.port-file',
                       port_file, '--targets.idle', str(IDLE), '--targets.max', '2', '--subscription.check', '1',
                       '--dmi.timeout', '2000'])
        port = int(wait_for_file(port_file))
        refusals(port)
        probes(port, node)
        reclaims(port, node, station)
        refused_starts(station, hosts.work)
        running.send_signal(signal.SIGTERM)
        expect(running.wait(timeout=30) == 0, 'the exporter stopped with %d' % running.returncode)


try:
    scenario()
except Exception as e:  # noqa: BLE001 - reported as a failure with the rest
    failures.append('%r' % e)

for f in failures:
    print('FAIL ' + f)
print('%d problems' % len(failures))
sys.exit(1 if failures else 0)
