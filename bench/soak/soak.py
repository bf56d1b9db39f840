#!/usr/bin/python3
"""A soak of the whole system under attack.

Starts an endpoint mapper and a provider of its own on loopback, a well-behaved management
client (soak_clients well: 32 reading threads over 20 registrations, one thread that
registers and unregisters, one that starts and stops the library's indication listener and
subscribes), and one attacking peer of each kind against both daemons: big unfinished
requests, idle connections, slow loris, clients that never read, a DmiRegister flood, dead
subscriptions, and as the user nobody, endpoint-map deletes and a map fill. For --minutes it
samples every process's memory, threads and descriptors, then stops everything and says
whether the run held:

- no well-behaved worker went 1 s or more without a call that succeeded;
- no process crashed, every one ended with status 0, no sanitizer reported;
- between the middle and the end, no process grew beyond the tolerance (TOLERANCE below).

    /usr/bin/python3 bench/soak/soak.py --build build/asan [--minutes 10] [--json out.json]
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import attackers  # noqa: E402
import raw_peer  # noqa: E402

LONGEST_GAP_MS = 1000
# Growth allowed between the middle and the end of the run. Memory: the larger of a
# fraction and an amount, for allocator and sanitizer slack; threads and descriptors: an
# amount, for the pools and the attackers' connections that come and go at the moment of a
# sample. What leaks grows past these in minutes.
TOLERANCE = {'rss_fraction': 0.10, 'rss_kib': 16 * 1024, 'threads': 4, 'fds': 64}
ATTACKS = ('memory', 'idle', 'loris', 'never-reads', 'flood', 'dead-subscriptions', 'intruder')
SAMPLE_EVERY = 5
SANITIZER_MARKS = ('runtime error:', 'ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'WARNING: ThreadSanitizer')
EVENT_EVERY = 0.5
WINDOW = 30  # a figure of "middle" or "end" is the largest sample of this many seconds before it
SOURCES = {'flood': '127.0.0.2', 'memory': '127.0.0.3', 'idle': '127.0.0.4', 'loris': '127.0.0.5',
           'never_reads': '127.0.0.6'}


def log(*args):
    print('soak:', *args, flush=True)


def proc_figures(pid):
    """RSS (KiB), threads and descriptors of a live process, from /proc."""
    figures = {}
    try:
        with open('/proc/%d/status' % pid) as status:
            for line in status:
                key, _, value = line.partition(':')
                if key == 'VmRSS':
                    figures['rss_kib'] = int(value.split()[0])
                elif key == 'Threads':
                    figures['threads'] = int(value)
        figures['fds'] = len(os.listdir('/proc/%d/fd' % pid))
    except (OSError, ValueError):
        return None
    return figures


def read_when_written(path, process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            text = open(path).read().strip()
            if text:
                return text
        if process.poll() is not None:
            raise SystemExit('soak: %s ended before writing %s' % (process.args[0], path))
        time.sleep(0.1)
    raise SystemExit('soak: timed out waiting for ' + path)


def default_file_limit():
    """Children get the descriptor limit a service gets by default."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


class LineReader(threading.Thread):
    """Keeps the last "tick" and the "summary" line of a soak_clients or soak_intruder."""

    def __init__(self, process, name):
        super().__init__(name=name, daemon=True)
        self.process, self.last, self.summary, self.lines = process, None, None, []

    def run(self):
        for line in self.process.stdout:
            kind, _, text = line.partition(' ')
            try:
                if kind == 'summary':
                    self.summary = json.loads(text)
                elif kind == 'tick':
                    self.last = json.loads(text)
                else:
                    self.last = json.loads(line)
            except ValueError:
                self.lines.append(line.rstrip())


class Soak:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = tempfile.mkdtemp(prefix='dmi-soak-')
        os.chmod(self.work, 0o755)
        self.rpc = os.path.join(self.work, 'rpc')
        self.sanitizer = os.path.join(self.work, 'sanitizer')
        for folder in (self.rpc, self.sanitizer):
            os.mkdir(folder)
            os.chmod(folder, 0o1777)  # nobody's intruder makes its socket and its reports here too
        self.env = self.environment()
        self.processes = {}
        self.readers = {}
        self.samples = []
        self.failures = []
        self.stop_attacks = threading.Event()
        self.held_sockets = []

    def environment(self):
        env = dict(os.environ, DMI_RPC_LOCAL_DIR=self.rpc, DMI_RPC_TCP_LISTEN='127.0.0.1', TMPDIR=self.work)
        for name in ('DMI_RPC_EPMAPPER_PORT', 'DMI_PROVIDER_LISTEN'):
            env.pop(name, None)
        reports = 'log_path=%s/report' % self.sanitizer
        given = lambda name: (':' + os.environ[name]) if os.environ.get(name) else ''  # noqa: E731
        env['ASAN_OPTIONS'] = reports + ':quarantine_size_mb=32:detect_leaks=1' + given('ASAN_OPTIONS')
        env['UBSAN_OPTIONS'] = reports + ':print_stacktrace=1' + given('UBSAN_OPTIONS')
        env['TSAN_OPTIONS'] = reports + ':second_deadlock_stack=1' + given('TSAN_OPTIONS')
        return env

    def program(self, *parts):
        return os.path.join(self.build, *parts)

    def start(self, name, argv, as_nobody=False, pipe=False):
        if as_nobody:
            argv = ['/usr/bin/setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', '--'] + argv
        out = subprocess.PIPE if pipe else open(os.path.join(self.work, name + '.log'), 'a')
        err = open(os.path.join(self.work, name + '.log'), 'a')
        process = subprocess.Popen(argv, env=self.env, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                   text=True, preexec_fn=default_file_limit)
        self.processes[name] = process
        if pipe:
            self.readers[name] = LineReader(process, name)
            self.readers[name].start()
        return process

    def start_daemons(self):
        port_file = os.path.join(self.work, 'mapper.port')
        mapper = self.start('mapper', [self.program('tools/epmapper/dmi-epmapper'), '--port', '0', '--listen',
                                       'loopback', '--port-file', port_file, '--log-level', 'warning'])
        self.mapper_port = int(read_when_written(port_file, mapper))
        self.env['DMI_RPC_EPMAPPER_PORT'] = str(self.mapper_port)
        port_file = os.path.join(self.work, 'provider.port')
        # Its clients change and subscribe over TCP without authenticating, which only --open lets.
        provider = self.start('provider', [self.program('tools/provider/dmi-provider'), '--port', '0', '--listen',
                                           'loopback', '--port-file', port_file, '--endpoint-mapper', 'require',
                                           '--log-level', self.args.log_level, '--open'])
        self.provider_port = int(read_when_written(port_file, provider))
        log('mapper on port %d, provider on port %d, folder %s' % (self.mapper_port, self.provider_port, self.work))

    def dead_addresses(self):
        """A port that refuses connections and one whose listener never accepts: both held
        by this process so that nothing else takes them."""
        refused = socket.socket()
        refused.bind(('127.0.0.1', 0))
        stuck = socket.socket()
        stuck.bind(('127.0.0.1', 0))
        stuck.listen(1)
        self.held_sockets += [refused, stuck]
        return '127.0.0.1[%d]' % refused.getsockname()[1], '127.0.0.1[%d]' % stuck.getsockname()[1]

    def start_attacks(self):
        stop, p, m = self.stop_attacks, self.provider_port, self.mapper_port
        handle = lambda s: raw_peer.list_components_stub(attackers.management_handle(s))  # noqa: E731
        every = {
            'memory': [attackers.BigUnfinishedRequests(stop, p, raw_peer.MANAGEMENT, 24, SOURCES['memory']),
                       attackers.BigUnfinishedRequests(stop, m, raw_peer.MAPPER, 8, SOURCES['memory'])],
            'idle': [attackers.IdleConnections(stop, p, raw_peer.MANAGEMENT, 800, SOURCES['idle']),
                     attackers.IdleConnections(stop, m, raw_peer.MAPPER, 800, SOURCES['idle'])],
            'loris': [attackers.SlowLoris(stop, p, raw_peer.MANAGEMENT, 200, SOURCES['loris']),
                      attackers.SlowLoris(stop, m, raw_peer.MAPPER, 200, SOURCES['loris'])],
            'never-reads': [attackers.NeverReads(stop, p, raw_peer.MANAGEMENT, 16, SOURCES['never_reads'], handle),
                            attackers.NeverReads(stop, m, raw_peer.MAPPER, 16, SOURCES['never_reads'],
                                                 lambda s: raw_peer.lookup_stub())],
            'flood': [attackers.RegisterFlood(stop, p, SOURCES['flood'])],
        }
        self.attackers = [a for kind, group in every.items() if kind not in self.args.without for a in group]
        for attacker in self.attackers:
            attacker.start()
        if 'dead-subscriptions' not in self.args.without:
            self.start_dead_subscriptions()
        self.intruder_runs = 0
        self.intruder_totals = {}
        if 'intruder' not in self.args.without:
            self.start_intruder()

    def start_dead_subscriptions(self):
        refused, stuck = self.dead_addresses()
        self.start('dead_subscriptions', [self.program('bench/soak_clients'), 'dead-subscriptions', '--refused',
                                          refused, '--stuck', stuck, '--rows', '200',
                                          '--seconds', str(self.seconds + 60)], pipe=True)

    def start_intruder(self):
        """Nobody's intruder lives a minute at a time: its entries go with it and the next
        one fills the map again."""
        self.intruder_runs += 1
        self.start('intruder', [self.program('bench/soak_intruder'), '60'], as_nobody=True, pipe=True)

    def collect_intruder(self):
        reader = self.readers.get('intruder')
        if reader:
            reader.join(10)
            for key, value in (reader.last or {}).items():
                if key != 'uid':
                    self.intruder_totals[key] = self.intruder_totals.get(key, 0) + value
            if reader.last:
                self.intruder_uid = reader.last['uid']

    def sample(self, elapsed):
        row = {'elapsed': round(elapsed)}
        for name in ('mapper', 'provider', 'well_behaved'):
            process = self.processes[name]
            row[name] = proc_figures(process.pid) if process.poll() is None else None
        self.samples.append(row)

    def watch(self):
        start = time.monotonic() - 5
        next_sample = SAMPLE_EVERY
        next_event = 0
        self.events_raised = 0
        while True:
            elapsed = time.monotonic() - start
            if elapsed >= self.seconds:
                break
            if elapsed >= next_sample:
                self.sample(elapsed)
                next_sample += SAMPLE_EVERY
            for name in ('mapper', 'provider', 'well_behaved', 'dead_subscriptions'):
                if name in self.processes and self.processes[name].poll() is not None:
                    self.failures.append('%s ended %.0f s into the run with status %s' %
                                         (name, elapsed, self.processes[name].returncode))
                    return
            if 'intruder' in self.processes and self.processes['intruder'].poll() is not None:
                if self.processes['intruder'].returncode != 0:
                    self.failures.append('the intruder ended with status %s' % self.processes['intruder'].returncode)
                self.collect_intruder()
                self.start_intruder()
            if elapsed >= next_event:
                self.processes['provider'].send_signal(signal.SIGUSR1)  # the provider's test event
                self.events_raised += 1
                next_event += EVENT_EVERY
            tick = self.readers['well_behaved'].last
            if tick and int(elapsed) % 60 == 0 and int(elapsed) != getattr(self, 'told', -1):
                self.told = int(elapsed)
                log('%4d s: %d calls, %d failed, longest gap %.0f ms' %
                    (elapsed, tick['calls'], tick['failures'], tick['longest_gap_ms']))
            time.sleep(0.2)
        self.sample(time.monotonic() - start)

    def run(self):
        self.seconds = self.args.minutes * 60
        self.start_daemons()
        self.start('well_behaved', [self.program('bench/soak_clients'), 'well', '--seconds', str(self.seconds),
                                    '--threads', '32', '--registrations', '20'], pipe=True)
        time.sleep(5)
        self.sample(0)  # the start: served, not attacked yet
        self.start_attacks()
        self.watch()

    def stop(self, name, seconds=20):
        process = self.processes.get(name)
        if process is None:
            return None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        try:
            return process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            self.failures.append('%s did not end within %d s of SIGTERM' % (name, seconds))
            return process.wait(10)

    def close(self):
        """Stops everything in order, each process expected to end with status 0."""
        self.stop_attacks.set()
        for attacker in getattr(self, 'attackers', []):
            attacker.join(15)
            if attacker.error:
                self.failures.append('attacker ' + attacker.error)
        for name in ('well_behaved', 'dead_subscriptions', 'intruder', 'provider', 'mapper'):
            status = self.stop(name, 60 if name == 'well_behaved' else 20)
            if name == 'intruder':
                self.collect_intruder()
            if status not in (None, 0):
                self.failures.append('%s ended with status %s' % (name, status))
        for held in self.held_sockets:
            held.close()
        self.check_sanitizer()

    def check_sanitizer(self):
        """Reports go to their folder, or to the process's log when the process could open no
        file any more (out of descriptors, say)."""
        for report in sorted(os.listdir(self.sanitizer)):
            text = open(os.path.join(self.sanitizer, report), errors='replace').read()
            if text.strip():
                self.failures.append('sanitizer report %s:\n%s' % (report, text[:4000]))
        for name in self.processes:
            text = open(os.path.join(self.work, name + '.log'), errors='replace').read()
            for mark in SANITIZER_MARKS:
                at = text.find(mark)
                if at >= 0:
                    self.failures.append('sanitizer report in the log of %s:\n%s' % (name, text[max(0, at - 300):at + 3000]))
                    break


def figure(samples, name, key, at):
    """The largest value of `key` for process `name` in the window of samples ending at `at`."""
    values = [s[name][key] for s in samples if s[name] and at - WINDOW <= s['elapsed'] <= at]
    return max(values) if values else None


def judge(soak):
    samples, seconds = soak.samples, soak.seconds
    summary = soak.readers['well_behaved'].summary or soak.readers['well_behaved'].last or {}
    result = {'minutes': soak.args.minutes, 'build': soak.args.build, 'well_behaved': summary,
              'dead_subscriptions': (soak.readers['dead_subscriptions'].summary or {}) if 'dead_subscriptions' in soak.readers else {},
              'without': soak.args.without, 'events_raised': getattr(soak, 'events_raised', 0),
              'intruder': dict(soak.intruder_totals, runs=soak.intruder_runs, uid=getattr(soak, 'intruder_uid', None)),
              'attackers': {a.name: a.counts for a in soak.attackers}, 'figures': {}, 'samples': samples}
    if not summary:
        soak.failures.append('the well-behaved client reported nothing')
    elif summary['longest_gap_ms'] >= LONGEST_GAP_MS:
        soak.failures.append('a well-behaved worker went %.0f ms without service' % summary['longest_gap_ms'])
    if result['intruder'].get('deletes_accepted'):
        soak.failures.append('the mapper let nobody delete %d entries of others' % result['intruder']['deletes_accepted'])
    middle, end = seconds / 2, seconds
    for name in ('mapper', 'provider', 'well_behaved'):
        figures = {}
        for key in ('rss_kib', 'threads', 'fds'):
            figures[key] = [figure(samples, name, key, at) for at in (0, middle, end)]
            mid, last = figures[key][1], figures[key][2]
            if mid is None or last is None:
                soak.failures.append('no figures of %s' % name)
                continue
            allowed = (max(mid * TOLERANCE['rss_fraction'], TOLERANCE['rss_kib']) if key == 'rss_kib'
                       else TOLERANCE[key])
            if last - mid > allowed:
                soak.failures.append('%s %s grew from %d to %d between the middle and the end (tolerance %d)' %
                                     (name, key, mid, last, allowed))
        result['figures'][name] = figures
    result['failures'] = soak.failures
    return result


def print_report(result):
    w = result['well_behaved']
    minutes = result['minutes']
    log('events raised: %d (SIGUSR1)' % result['events_raised'])
    log('well-behaved: %d calls (%.0f/s), %d failed; longest gap %.0f ms; subscriber cycles %d, events %d, '
        'notices %d, cycles without event %d, without notice %d' %
        (w.get('calls', 0), w.get('calls', 0) / (minutes * 60), w.get('failures', 0), w.get('longest_gap_ms', -1),
         w.get('listener_starts', 0), w.get('events', 0), w.get('notices', 0), w.get('cycles_without_event', 0),
         w.get('cycles_without_notice', 0)))
    log('registrations: %d registered and %d unregistered' % (w.get('registers', 0), w.get('unregisters', 0)))
    for note in sorted(set(w.get('failure_notes', []))):
        log('  failure:', note)
    slow = sorted(enumerate(w.get('workers', [])), key=lambda item: -item[1][0])[:3]
    log('longest gaps: %s' % ', '.join(
        'worker %d %.0f ms (%d failures, last status %d, ended at %.1f s, longest call %.0f ms)' % (i, *v[:5])
        for i, v in slow))
    for name, figures in result['figures'].items():
        log('%-12s RSS MiB %s, threads %s, fds %s (start, middle, end)' % (
            name, '/'.join('%.1f' % (v / 1024) if v else '-' for v in figures['rss_kib']),
            '/'.join(str(v) for v in figures['threads']), '/'.join(str(v) for v in figures['fds'])))
    for name, counts in result['attackers'].items():
        log('attacker %s: %s' % (name, counts))
    log('dead subscriptions: %s' % {k: result['dead_subscriptions'].get(k) for k in ('subscriptions_added', 'calls', 'failures')})
    log('intruder: %s' % result['intruder'])
    for failure in result['failures']:
        log('FAIL:', failure)
    log('passed' if not result['failures'] else 'failed')


def interrupted(signum, frame):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default='build/default', help='build folder with the daemons and bench/soak_*')
    parser.add_argument('--minutes', type=float, default=10)
    parser.add_argument('--json', help='write the figures and every sample here')
    parser.add_argument('--without', action='append', default=[], choices=ATTACKS,
                        help='leave this attack out (repeatable), to tell which one hurts')
    parser.add_argument('--log-level', default='warning', help="the provider's log level")
    parser.add_argument('--keep', action='store_true', help='keep the run folder (logs) at the end')
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit('soak: needs root, to run the intruder as nobody')
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the attackers hold thousands of sockets
    signal.signal(signal.SIGTERM, interrupted)  # stopped from outside: the daemons are stopped too
    soak = Soak(args)
    try:
        soak.run()
    finally:
        soak.close()
    result = judge(soak)
    print_report(result)
    if args.json:
        with open(args.json, 'w') as out:
            json.dump(result, out, indent=1)
    if args.keep or result['failures']:
        log('logs kept in', soak.work)
    else:
        shutil.rmtree(soak.work, ignore_errors=True)
    return 1 if result['failures'] else 0


if __name__ == '__main__':
    sys.exit(main())
