"""What `dmi watch` leaves with a real provider on this host: no row of its own after it
ends, a subscription that outlives a restart of the provider (kept in the provider's store
or added again), a loud end when the provider gives the subscription up, and a warning per
row it could not remove.

Usage: watch_lifecycle.py DMI EPMAPPER PROVIDER
"""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import Hosts  # noqa: E402

dmi, epmapper, provider = sys.argv[1:4]
failures = []
SUBSCRIPTIONS, FILTERS = 2, 3


def expect(condition, what):
    if not condition:
        failures.append(what)


class Watcher:
    """A `dmi --json watch` whose output is read as it comes."""

    def __init__(self, host, *args, check=1):
        self.process = host.popen([dmi, '--json', 'watch', '--check', str(check)] + list(args),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.err = ''
        self.out = []
        threading.Thread(target=self._read_errors, daemon=True).start()
        self.reader = threading.Thread(target=self._read_lines, daemon=True)
        self.reader.start()
        self.wait_for('watching')

    def _read_errors(self):
        for line in self.process.stderr:
            self.lines.put(line)
        self.lines.put(None)

    def _read_lines(self):
        for line in self.process.stdout:
            if line.strip():
                self.out.append(json.loads(line))

    def wait_for(self, text, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            self.err += line
            if text in line:
                return True
        failures.append('the watch never said %r: %s' % (text, self.err))
        return False

    def wait_for_events(self, count, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline and len(events(self.out)) < count:
            time.sleep(0.05)
        return len(events(self.out)) >= count

    def end(self, interrupt=True):
        if interrupt and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=60)
        self.reader.join(timeout=10)
        while True:
            line = self.lines.get(timeout=10)
            if line is None:
                break
            self.err += line
        return self.out, self.process.returncode


def rows(host, group):
    done = host.run([dmi, '--json', 'rows', '1', str(group), '--all'])
    if '0x010A' in done.stderr:
        return []
    expect(done.returncode == 0, 'rows of group %d: %s' % (group, done.stderr))
    return json.loads(done.stdout) if done.returncode == 0 else []


def subscribed(host, seconds=20):
    """Waits until the provider has a subscription and a filter row."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if rows(host, SUBSCRIPTIONS) and rows(host, FILTERS):
            return True
        time.sleep(0.1)
    failures.append('no subscription at the provider')
    return False


def events(lines):
    return [line for line in lines if line['indication'] == 'event']


def raise_event(process):
    process.send_signal(signal.SIGUSR1)


def nothing_left(host, what):
    left = rows(host, SUBSCRIPTIONS) + rows(host, FILTERS)
    expect(left == [], '%s: rows left behind: %s' % (what, left))


def plain_watch(hosts, listen):
    what = 'plain watch listening on %s' % (listen or 'the provider\'s transport')
    host = hosts.local('plain-%s' % (listen or 'same'))
    host.start_epmapper(epmapper)
    process, _ = host.start_provider(provider)
    watcher = Watcher(host, '--for', '30', '--count', '1', *(['--listen', listen] if listen else []))
    raise_event(process)
    lines, code = watcher.end(interrupt=False)
    expect(code == 0 and len(events(lines)) == 1, '%s: exit %d, %s: %s' % (what, code, lines, watcher.err))
    for event in events(lines):
        expect(event.get('node') == '127.0.0.1', 'the event does not name its node: %s' % event)
        values = event['rows'][0]['values'] if event['rows'] else {}
        expect(values and all(v.get('id') == int(k) and 'value' in v for k, v in values.items()),
               'the event row lacks its values by id: %s' % event)
    nothing_left(host, what)


def expiring(hosts):
    """The notices of a short subscription carry its row, of a group the provider describes."""
    host = hosts.local('expiring')
    host.start_epmapper(epmapper)
    host.start_provider(provider)
    watcher = Watcher(host, '--lifetime', '2', '--for', '30')
    lines, code = watcher.end(interrupt=False)
    notices = [line for line in lines if line['indication'] == 'subscription-notice']
    expect(code == 0 and notices and notices[-1]['expired'], 'expiry: exit %d, %s: %s' % (code, lines, watcher.err))
    for notice in notices:
        values = notice['row']['values']
        expect(values.get('3', {}).get('name') == 'Subscriber Address', 'the notice does not name the row\'s attributes: %s' % notice)
    nothing_left(host, 'expiry')


def restart(hosts, keep_store):
    what = 'restart %s its store' % ('keeping' if keep_store else 'losing')
    host = hosts.local('restart-%s' % keep_store)
    host.start_epmapper(epmapper)
    store = os.path.join(host.dir, 'store.db')
    process, _ = host.start_provider(provider, '--store', store)
    watcher = Watcher(host, '--for', '60', '--count', '2')
    raise_event(process)
    watcher.wait_for_events(1)
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=30)
    if not keep_store:
        os.unlink(store)
    process, _ = host.start_provider(provider, '--store', store)
    if watcher.wait_for('registered again') and subscribed(host):
        raise_event(process)
    lines, code = watcher.end(interrupt=False)
    expect(code == 0, '%s: the watch ended with %d: %s' % (what, code, watcher.err))
    expect(len(events(lines)) == 2, '%s: %d events arrived: %s' % (what, len(events(lines)), watcher.err))
    expect('DmiUnregister failed' not in watcher.err,
           '%s: the registration the provider forgot is reported as a failure: %s' % (what, watcher.err))
    nothing_left(host, what)


def restart_just_before_the_end(hosts):
    """A restart that no check has seen yet: the rows are still removed."""
    host = hosts.local('restart-at-end')
    host.start_epmapper(epmapper)
    store = os.path.join(host.dir, 'store.db')
    process, _ = host.start_provider(provider, '--store', store)
    watcher = Watcher(host, '--for', '60', check=3600)
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=30)
    host.start_provider(provider, '--store', store)
    _, code = watcher.end()
    expect(code == 0, 'a restart just before the end: the watch ended with %d: %s' % (code, watcher.err))
    nothing_left(host, 'a restart just before the end')


def provider_gone_at_the_end(hosts):
    host = hosts.local('gone')
    host.start_epmapper(epmapper)
    process, _ = host.start_provider(provider, '--store', os.path.join(host.dir, 'store.db'))
    watcher = Watcher(host, '--for', '60')
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=30)
    watcher.wait_for('registration')
    _, code = watcher.end()
    for group in ('SP Indication Subscription', 'SPFilterInformation'):
        expect(group in watcher.err, 'no warning names the %s row left behind: %s' % (group, watcher.err))
    expect(code == 1, 'a watch that left rows behind ended with %d' % code)


def deliveries_given_up(hosts):
    host = hosts.local('given-up')
    host.start_epmapper(epmapper)
    log_path = os.path.join(host.dir, 'provider.log')
    with open(log_path, 'w') as log:
        process, _ = host.start_provider(provider, '--delivery-timeout', '200', log=log)
    watcher = Watcher(host, '--for', '60')
    # A watcher that does not answer: the provider gives up after the subscription's three failures.
    watcher.process.send_signal(signal.SIGSTOP)
    for raised in range(1, 4):
        # One at a time: signals that wait together count once.
        raise_event(process)
        deadline = time.time() + 10
        while time.time() < deadline and open(log_path).read().count('event of') < raised:
            time.sleep(0.05)
    deadline = time.time() + 30
    while time.time() < deadline and rows(host, SUBSCRIPTIONS):
        time.sleep(0.1)
    watcher.process.send_signal(signal.SIGCONT)
    _, code = watcher.end(interrupt=False)
    expect(code == 1 and 'ended the subscription' in watcher.err,
           'a subscription the provider gave up ends the watch with %d: %s' % (code, watcher.err))


with Hosts() as hosts:
    for scenario in (lambda h: plain_watch(h, None), lambda h: plain_watch(h, 'ncalrpc'), expiring, lambda h: restart(h, True), lambda h: restart(h, False),
                     restart_just_before_the_end,
                     provider_gone_at_the_end, deliveries_given_up):
        try:
            scenario(hosts)
        except Exception as e:  # one broken scenario must not hide the others
            failures.append('%r' % e)

for f in failures:
    print('FAIL ' + f)
print('%d problems' % len(failures))
sys.exit(1 if failures else 0)
