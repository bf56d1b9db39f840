"""`dmi watch` from a station to a provider on another host, each host a network namespace:
the station subscribes with the address the provider reaches it at, whatever its other
addresses, and refuses what cannot work with a message that says why.

Usage: watch_across_hosts.py DMI EPMAPPER PROVIDER [EXAMPLE]

EXAMPLE, the C example program, is run from the station as well: it subscribes the same way.
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import Hosts, skip_unless_root  # noqa: E402

dmi, epmapper, provider = sys.argv[1:4]
example = sys.argv[4] if len(sys.argv) > 4 else None
skip_unless_root('watch_across_hosts')
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def watch_one_event(station, node, provider_process, what):
    """Watches until one indication arrives; the provider raises a test event once the
    watch has subscribed. Returns the JSON lines and the watch's exit code."""
    watcher = station.popen([dmi, '--json', '--node', node, 'watch', '--count', '1', '--for', '15'],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.time()
    err = ''
    while time.time() - started < 15:
        line = watcher.stderr.readline()
        err += line
        if 'watching' in line or not line:
            break
    provider_process.send_signal(signal.SIGUSR1)
    out, rest = watcher.communicate(timeout=40)
    err += rest
    lines = [json.loads(line) for line in out.splitlines() if line.strip()]
    events = [line for line in lines if line['indication'] == 'event']
    expect(len(events) == 1, '%s: %d events arrived (exit %d): %s' % (what, len(events), watcher.returncode, err))
    expect(watcher.returncode == 0, '%s: watch ended with %d: %s' % (what, watcher.returncode, err))
    for event in events:
        expect(event.get('node') == node, '%s: the event names node %r, not %r' % (what, event.get('node'), node))
    return err


def ipv6_only_provider():
    with Hosts() as hosts:
        station, far = hosts.host('station'), hosts.host('provider')
        # The station has IPv4 as well; the provider only IPv6.
        hosts.link(station, ['10.61.0.1/24', 'fd00:61::1/64'], far, ['fd00:61::2/64'])
        station.start_epmapper(epmapper)
        process, port = far.start_provider(provider)
        node = 'fd00:61::2[%d]' % port
        err = watch_one_event(station, node, process, 'IPv6-only provider')
        expect('fd00:61::1[' in err, 'the station does not subscribe with its IPv6 address: %s' % err)
        if example:
            done = station.run([example, node])
            expect(done.returncode == 0 and 'component' in done.stdout and 'added' in done.stdout,
                   'the example receives no indication from the IPv6-only provider (exit %d): %s%s'
                   % (done.returncode, done.stdout, done.stderr))

        refused = station.run([dmi, '--node', node, 'watch', '--listen', 'ncalrpc', '--for', '1'])
        expect(refused.returncode == 2 and 'ncalrpc' in refused.stderr and 'another host' in refused.stderr,
               'a local-socket listener for a remote provider is not refused (exit %d): %s'
               % (refused.returncode, refused.stderr))
        loopback = station.run([dmi, '--node', node, 'watch', '--for', '1'],
                               env=dict(station.env, DMI_RPC_TCP_LISTEN='loopback'))
        expect(loopback.returncode == 2 and 'loopback' in loopback.stderr,
               'a loopback-only listener for a remote provider is not refused (exit %d): %s'
               % (loopback.returncode, loopback.stderr))


def second_address_only():
    with Hosts() as hosts:
        station, elsewhere, far = hosts.host('station'), hosts.host('elsewhere'), hosts.host('provider')
        # The first interface of the station leads elsewhere; the provider is behind the second.
        hosts.link(station, ['10.62.1.1/24'], elsewhere, ['10.62.1.2/24'])
        hosts.link(station, ['10.62.2.1/24'], far, ['10.62.2.2/24'])
        station.start_epmapper(epmapper)
        process, port = far.start_provider(provider)
        err = watch_one_event(station, '10.62.2.2[%d]' % port, process, 'provider behind the second address')
        expect('10.62.2.1[' in err, 'the station does not subscribe with its second address: %s' % err)


def no_endpoint_mapper():
    with Hosts() as hosts:
        station, far = hosts.host('station'), hosts.host('provider')
        hosts.link(station, ['10.63.0.1/24'], far, ['10.63.0.2/24'])
        process, port = far.start_provider(provider)
        done = station.run([dmi, '--node', '10.63.0.2[%d]' % port, 'watch', '--for', '1'])
        expect(done.returncode == 1 and 'dmi-epmapper' in done.stderr,
               'a station without endpoint mapper is not told to start one (exit %d): %s'
               % (done.returncode, done.stderr))


for scenario in (ipv6_only_provider, second_address_only, no_endpoint_mapper):
    try:
        scenario()
    except Exception as e:  # one broken scenario must not hide the others
        failures.append('%s: %r' % (scenario.__name__, e))

for f in failures:
    print('FAIL ' + f)
print('%d problems' % len(failures))
sys.exit(1 if failures else 0)
