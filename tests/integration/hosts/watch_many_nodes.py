"""`dmi watch` over several nodes: one watch, one listener, a subscription at each provider,
each indication named by the node it came from; a node that cannot be reached at first is
subscribed at once it answers; subscriptions that expire are renewed; every row the watch
added is removed at the end, at every node.

Usage: watch_many_nodes.py DMI EPMAPPER PROVIDER
"""

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import Hosts, wait_for_file  # noqa: E402

dmi, epmapper, provider = sys.argv[1:4]
failures = []
SUBSCRIPTIONS, FILTERS = 2, 3


def expect(condition, what):
    if not condition:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Watcher:
    """A `dmi --json watch` over `nodes`, its output read as it comes."""

    def __init__(self, station, nodes, *args):
        command = [dmi, '--json'] + sum((['--node', n] for n in nodes), []) + ['watch', '--check', '1'] + list(args)
        self.process = station.popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err = []
        self.out = []
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(self.process.stderr, self.err), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stdout, self.out, json.loads), daemon=True).start()

    def _read(self, stream, into, parse=str):
        for line in stream:
            if line.strip():
                into.append(parse(line))
        self.lines.put(None)

    def said(self, text, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if any(text in line for line in self.err):
                return True
            time.sleep(0.05)
        failures.append('the watch never said %r: %s' % (text, ''.join(self.err)))
        return False

    def events_from(self, node):
        return [line for line in self.out if line['indication'] == 'event' and line['node'] == node]

    def wait_for_event(self, node, count, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline and len(self.events_from(node)) < count:
            time.sleep(0.05)
        expect(len(self.events_from(node)) >= count,
               '%d events from %s, %d wanted: %s' % (len(self.events_from(node)), node, count, ''.join(self.err)))

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=60)
        for _ in range(2):
            self.lines.get(timeout=10)
        return self.process.returncode


def rows(node, group):
    done = station.run([dmi, '--json', '--node', node, 'rows', '1', str(group), '--all'])
    if '0x010A' in done.stderr:
        return []
    expect(done.returncode == 0, 'rows of group %d: %s' % (group, done.stderr))
    return json.loads(done.stdout) if done.returncode == 0 else []


def subscriptions(node):
    return rows(node, SUBSCRIPTIONS) + rows(node, FILTERS)


def start_provider_on(host, port):
    """A provider on a port chosen beforehand, as a node named before it runs would get."""
    port_file = os.path.join(host.dir, 'provider.port')
    process = host.popen([provider, '--port', str(port), '--listen', 'loopback', '--port-file', port_file,
                          '--endpoint-mapper', 'off', '--log-level', 'info', '--open'], stderr=subprocess.DEVNULL)
    wait_for_file(port_file)
    return process


with Hosts() as hosts:
    station = hosts.local('station')
    station.start_epmapper(epmapper)
    providers = []
    for name in ('a', 'b'):
        host = hosts.local(name)
        process, port = host.start_provider(provider)
        providers.append((host, process, '127.0.0.1[%d]' % port))
    late = hosts.local('late')
    late_port = free_port()
    late_node = '127.0.0.1[%d]' % late_port
    nodes = [node for _, _, node in providers] + [late_node]

    watcher = Watcher(station, nodes, '--lifetime', '4', '--for', '90')
    try:
        if watcher.said('watching for indications from 2 of 3 nodes'):
            expect(any('cannot subscribe' in line and late_node in line for line in watcher.err),
                   'the node that does not answer is not told: %s' % ''.join(watcher.err))
            for host, process, node in providers:
                expect(len(rows(node, SUBSCRIPTIONS)) == 1 and len(rows(node, FILTERS)) == 1,
                       '%s does not hold one subscription and one filter' % node)
                process.send_signal(signal.SIGUSR1)
                watcher.wait_for_event(node, 1)

            # The node that answers late is subscribed at by a check.
            late_process = start_provider_on(late, late_port)
            if watcher.said('%s: subscribed' % late_node):
                late_process.send_signal(signal.SIGUSR1)
                watcher.wait_for_event(late_node, 1)

            # Past the subscriptions' lifetime of 4 seconds they were renewed: events still come.
            time.sleep(6)
            for host, process, node in providers:
                process.send_signal(signal.SIGUSR1)
                watcher.wait_for_event(node, 2)
                expect(len(rows(node, SUBSCRIPTIONS)) == 1,
                       '%s: %d subscriptions after renewal' % (node, len(rows(node, SUBSCRIPTIONS))))
    finally:
        code = watcher.end()

    expect(code == 0, 'the watch ended with %d: %s' % (code, ''.join(watcher.err)))
    for node in nodes:
        left = subscriptions(node)
        expect(left == [], '%s: rows left behind: %s' % (node, left))
    events = [line for line in watcher.out if line['indication'] == 'event']
    expect(all(event['node'] in nodes for event in events), 'an event names no node of the watch: %s' % events)

for f in failures:
    print('FAIL ' + f)
print('%d problems' % len(failures))
sys.exit(1 if failures else 0)
