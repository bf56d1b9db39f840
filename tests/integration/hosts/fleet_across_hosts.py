"""The browser over many hosts, each a network namespace with its endpoint mapper on port 135
and a provider, reached by their bare addresses from a station of their own; and addresses
routed to a host that drops what is not its own, so that their connects get no answer at
all. Dead hosts must wait out their timeouts together: twenty cost about one.

Usage: fleet_across_hosts.py DMI EPMAPPER PROVIDER
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import Hosts, skip_unless_root, wait_for_file  # noqa: E402

dmi, epmapper, provider = sys.argv[1:4]
skip_unless_root('fleet_across_hosts')
failures = []
TIMEOUT_MS = 1500


def expect(condition, what):
    if not condition:
        failures.append(what)


def start_host(far):
    """An endpoint mapper on the usual port, and a provider registered with it."""
    port_file = os.path.join(far.dir, 'epmapper.port')
    far.popen([epmapper, '--port', '135', '--listen', '*', '--port-file', port_file, '--log-level', 'warning'])
    far.env['DMI_RPC_EPMAPPER_PORT'] = wait_for_file(port_file)
    far.start_provider(provider)


def nodes_args(nodes):
    return [arg for node in nodes for arg in ('--node', node)]


with Hosts() as hosts:
    station = hosts.host('station')
    live = []
    for n in range(1, 4):
        far = hosts.host('p%d' % n)
        hosts.link(station, ['10.64.%d.1/24' % n], far, ['10.64.%d.2/24' % n])
        start_host(far)
        live.append('10.64.%d.2' % n)
    # p1 does not forward: what the station sends it for these addresses is dropped unanswered.
    station.run(['ip', 'route', 'add', '10.64.9.0/24', 'via', '10.64.1.2'])
    silent = ['10.64.9.%d' % n for n in range(1, 21)]

    done = station.run([dmi, *nodes_args(live), 'components'])
    expect(done.returncode == 0 and done.stdout.startswith('NODE ') and
           all(any(l.startswith(node + ' ') for l in done.stdout.split('\n')) for node in live),
           'components of three hosts (exit %d): %s%s' % (done.returncode, done.stdout, done.stderr))

    nodes = silent[:10] + live + silent[10:]
    started = time.monotonic()
    done = station.run([dmi, '--timeout', str(TIMEOUT_MS), *nodes_args(nodes), 'inventory'], timeout=120)
    took = time.monotonic() - started
    records = [json.loads(line) for line in done.stdout.splitlines()]
    expect([r.get('node') for r in records] == nodes, 'one record a host, in order: %r' % records)
    expect(all('error' in r for r in records if r.get('node') in silent) and
           all(r.get('components') for r in records if r.get('node') in live),
           'inventory records: %s' % done.stdout[:2000])
    last = done.stderr.strip().split('\n')[-1]
    expect(done.returncode == 1 and last.startswith('dmi: 20 of 23 nodes failed: 10.64.9.1 ('),
           'exit %d, summary %r' % (done.returncode, last))
    limit = TIMEOUT_MS / 1000.0
    expect(0.9 * limit <= took < 3 * limit, '20 silent hosts took %.1f s with a timeout of %.1f s' % (took, limit))
    print('inventory of 3 hosts and 20 that do not answer, timeout %.1f s: %.2f s' % (limit, took))

for f in failures:
    print('FAIL ' + f)
print('%d problems' % len(failures))
sys.exit(1 if failures else 0)
