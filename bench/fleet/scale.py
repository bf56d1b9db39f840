"""The fleet features at scale: N provider hosts, each a network namespace on one bridge with
the reference dmi-provider in it, and a station in a namespace of its own that

  - registers 10 times with every provider and polls DmiGetAttribute from 32 threads over
    all the registrations (bench/fleet/station_load.cpp), with its memory and descriptors;
  - runs `dmi inventory` over every host, 5 % of them cut off (their link down);
  - watches every host with one `dmi watch` and counts the indications of a storm raised
    by SIGUSR1 on every provider: none lost, none twice;
  - runs dmi-exporter under a real Prometheus scraping every provider every 5 s for a
    minute, and reads the scrape durations and probe success back from Prometheus.

Run as root with Debian's python:

    /usr/bin/python3 bench/fleet/scale.py --build build/default --hosts 20,100,200 \\
        --json fleet-scale.json

The kernel's neighbour table and backlog limits are raised for the run and restored at the
end; every namespace, bridge and process the run made is removed, also on failure, Ctrl-C
or SIGTERM. Prints a table per size and writes all figures as JSON.
"""

import argparse
import json
import os
import queue
import resource
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'integration', 'hosts'))
from netns import Hosts, ip, skip_unless_root, wait_for_file  # noqa: E402
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'integration', 'exporter'))
import prometheus_server  # noqa: E402

# Global limits: the neighbour table is one for all namespaces, and so is the backlog of
# packets received. somaxconn is each namespace's own, and set in the station's.
GLOBAL_LIMITS = {
    'net.ipv4.neigh.default.gc_thresh1': 4096,
    'net.ipv4.neigh.default.gc_thresh2': 8192,
    'net.ipv4.neigh.default.gc_thresh3': 16384,
    'net.core.netdev_max_backlog': 16384,
}
STATION_SOMAXCONN = 8192
SUBNET = '10.75'          # 10.75.0.1 the station, providers from 10.75.1.1 on
REGISTRATIONS_PER_HOST = 10
POLL_THREADS = 32
POLL_SECONDS = 10
SUBSET_HOSTS = 20          # polled again alone, every registration still held
IDLE_CONNECTION_MS = 5000  # the station's idle connection lifetime during the load
TIMEOUT_MS = 2000          # dmi --timeout for inventory
DEAD_SHARE = 0.05
STORM_PER_HOST = 50
SCRAPE_INTERVAL = 5
SCRAPE_SECONDS = 60
PROMETHEUS_PORT = 9090     # in the station's namespace: nothing else listens there
LOAD_BOUND_SECONDS = 300  # the station's load, registering to unregistering, at most
STOP_SECONDS = 20          # every process stopped within this, else killed

PROGRAMS = {'provider': 'tools/provider/dmi-provider', 'epmapper': 'tools/epmapper/dmi-epmapper',
            'dmi': 'tools/dmi/dmi', 'exporter': 'tools/exporter/dmi-exporter',
            'load': 'bench/fleet_station_load'}


def log(text):
    sys.stderr.write('[%s] %s\n' % (time.strftime('%H:%M:%S'), text))
    sys.stderr.flush()


# ---- the kernel's limits ----

def sysctl_path(name):
    return '/proc/sys/' + name.replace('.', '/')


def raise_limits():
    """Raises each global limit that is lower than wanted; returns the values to restore."""
    saved = {}
    for name, wanted in GLOBAL_LIMITS.items():
        with open(sysctl_path(name)) as f:
            current = int(f.read().split()[0])
        if current < wanted:
            saved[name] = current
            with open(sysctl_path(name), 'w') as f:
                f.write(str(wanted))
    return saved


def restore_limits(saved):
    for name, value in saved.items():
        with open(sysctl_path(name), 'w') as f:
            f.write(str(value))


# ---- the hosts ----

def address_of(index):
    """Provider `index` (from 0): 10.75.1.1 to 10.75.1.250, then 10.75.2.1..."""
    return '%s.%d.%d' % (SUBNET, 1 + index // 250, 1 + index % 250)


class Fleet:
    """A bridge in a switch namespace of its own, a station and N providers joined to it."""

    def __init__(self, hosts, programs, count):
        self.hosts, self.programs = hosts, programs
        self.switch = hosts.host('sw')
        ip('-n', self.switch.netns, 'link', 'add', 'br0', 'type', 'bridge')
        ip('-n', self.switch.netns, 'link', 'set', 'br0', 'up')
        self.station = hosts.host('station')
        self.plug(self.station, 's0', SUBNET + '.0.1/16')
        self.station.run(['sh', '-c', 'echo %d > /proc/sys/net/core/somaxconn' % STATION_SOMAXCONN])
        self.station.start_epmapper(programs['epmapper'])  # for the listener of indications
        self.providers = []  # (host, process, node)
        for i in range(count):
            host = hosts.host('p%d' % i)
            self.plug(host, 'h%d' % i, address_of(i) + '/16')
            self.providers.append(host)
        self.start_providers()

    def plug(self, host, port_name, address):
        ip('link', 'add', 'eth0', 'netns', host.netns, 'type', 'veth', 'peer', 'name', port_name,
           'netns', self.switch.netns)
        ip('-n', self.switch.netns, 'link', 'set', port_name, 'master', 'br0', 'up')
        ip('-n', host.netns, 'addr', 'add', address, 'dev', 'eth0')
        ip('-n', host.netns, 'link', 'set', 'eth0', 'up')

    def start_providers(self):
        started = []
        for i, host in enumerate(self.providers):
            port_file = os.path.join(host.dir, 'provider.port')
            process = host.popen([self.programs['provider'], '--port', '0', '--listen', '*', '--port-file', port_file,
                                  '--endpoint-mapper', 'off', '--socket-name', 'none', '--log-level', 'warning',
                                  '--open'], stderr=subprocess.DEVNULL)
            started.append((host, process, port_file, address_of(i)))
        self.providers = [(host, process, '%s[%s]' % (address, wait_for_file(port_file)))
                          for host, process, port_file, address in started]

    @property
    def nodes(self):
        return [node for _, _, node in self.providers]

    def nodes_file(self, name, nodes):
        path = os.path.join(self.station.dir, name)
        with open(path, 'w') as f:
            f.write(''.join(n + '\n' for n in nodes))
        return path

    def cut(self, host, up):
        ip('-n', host.netns, 'link', 'set', 'eth0', 'up' if up else 'down')


def stop_all(hosts):
    """Every process of the run stopped within STOP_SECONDS, the rest killed, before the
    namespaces go (Hosts.close waits on each in turn)."""
    running = [p for p in hosts.processes if p.poll() is None]
    for p in running:
        p.send_signal(signal.SIGTERM)
    deadline = time.time() + STOP_SECONDS
    for p in running:
        try:
            p.wait(timeout=max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)


# ---- registrations and polling ----

def socket_memory(station, pid):
    """The kernel's memory of the load's TCP sockets, from `ss -m`: what is queued and
    allocated ahead (r, w, f, o of skmem), summed; and the sockets counted."""
    done = station.run(['ss', '-tmnpH'], timeout=30)
    total = sockets = 0
    lines = done.stdout.splitlines()
    for i, line in enumerate(lines):
        if 'pid=%d,' % pid not in line:
            continue
        text = line if 'skmem:' in line else (lines[i + 1] if i + 1 < len(lines) else '')
        if 'skmem:(' not in text:
            continue
        fields = text.split('skmem:(')[1].split(')')[0].split(',')
        values = {f.rstrip('0123456789'): int(f[len(f.rstrip('0123456789')):]) for f in fields}
        total += sum(values.get(k, 0) for k in ('r', 'w', 'f', 'o'))
        sockets += 1
    return {'sockets': sockets, 'bytes': total}


def run_load(fleet):
    env = dict(fleet.station.env, DMI_RPC_IDLE_CONNECTION_MS=str(IDLE_CONNECTION_MS))
    process = fleet.station.popen([fleet.programs['load'], fleet.nodes_file('load.nodes', fleet.nodes),
                                   REGISTRATIONS_PER_HOST, POLL_THREADS, POLL_SECONDS, IDLE_CONNECTION_MS + 2000,
                                   SUBSET_HOSTS],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # Its output is read line by line: a load that hangs is killed, and its lines end.
    watchdog = threading.Timer(LOAD_BOUND_SECONDS, process.kill)
    watchdog.start()
    try:
        return load_figures(fleet, process)
    finally:
        watchdog.cancel()


def load_figures(fleet, process):
    registered = json.loads(process.stdout.readline())
    sockets = socket_memory(fleet.station, registered['pid'])
    process.stdin.write('go\n')
    process.stdin.flush()
    polled = json.loads(process.stdout.readline())
    subset = json.loads(process.stdout.readline()) if len(fleet.nodes) > SUBSET_HOSTS else None
    idle = json.loads(process.stdout.readline())
    process.wait(timeout=60)
    count = max(1, registered['registrations'])
    before, after = registered['before'], registered['after']
    return {'registered': registered, 'polled': polled, 'polled_subset': subset, 'idle': idle, 'sockets_idle': sockets,
            'per_registration': {'rss_bytes': (after['rss_kib'] - before['rss_kib']) * 1024 / count,
                                 'heap_bytes': (after['heap_bytes'] - before['heap_bytes']) / count,
                                 'fds': (after['fds'] - before['fds']) / count,
                                 'socket_kernel_bytes': sockets['bytes'] / count}}


# ---- inventory ----

def timed(station, args, timeout=600):
    started = time.time()
    done = station.run(args, timeout=timeout)
    return time.time() - started, done


def inventory_records(done):
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def run_inventory(fleet):
    dmi, station = fleet.programs['dmi'], fleet.station
    base = [dmi, '--timeout', str(TIMEOUT_MS)]
    singles = []
    for node in fleet.nodes:
        took, done = timed(station, base + ['--node', node, 'inventory'], timeout=60)
        singles.append(took if done.returncode == 0 else float('inf'))
    dead_count = max(1, round(len(fleet.providers) * DEAD_SHARE))
    step = len(fleet.providers) // dead_count
    dead = [fleet.providers[i * step] for i in range(dead_count)]
    dead_nodes = {node for _, _, node in dead}
    live_singles = [t for t, node in zip(singles, fleet.nodes) if node not in dead_nodes]
    all_file = fleet.nodes_file('all.nodes', fleet.nodes)
    live_file = fleet.nodes_file('live.nodes', [n for n in fleet.nodes if n not in dead_nodes])
    live_wall, live_done = timed(station, base + ['--nodes', live_file, 'inventory'])
    for host, _, _ in dead:
        fleet.cut(host, up=False)
    try:
        wall, done = timed(station, base + ['--nodes', all_file, 'inventory'])
    finally:
        for host, _, _ in dead:
            fleet.cut(host, up=True)
    records = inventory_records(done)
    failed = {r['node'] for r in records if 'error' in r}
    slowest = max(live_singles)
    return {'hosts': len(fleet.nodes), 'dead': len(dead), 'timeout_s': TIMEOUT_MS / 1000,
            'wall_s': wall, 'live_only_wall_s': live_wall, 'live_only_exit': live_done.returncode,
            'single_host_median_s': statistics.median(live_singles), 'slowest_live_host_s': slowest,
            'records': len(records), 'failed_records': len(failed), 'failed_are_the_dead': failed == dead_nodes,
            'bound_s': 2 * TIMEOUT_MS / 1000 + slowest, 'within_bound': wall < 2 * TIMEOUT_MS / 1000 + slowest}


# ---- the watch and the storm ----

class Watch:
    """`dmi --json --nodes FILE watch`, each line kept with the time it came."""

    def __init__(self, fleet):
        args = [fleet.programs['dmi'], '--json', '--nodes', fleet.nodes_file('watch.nodes', fleet.nodes),
                'watch', '--check', '5']
        self.process = fleet.station.popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self.err = [], []
        self.ended = queue.Queue()
        threading.Thread(target=self.read, args=(self.process.stdout, self.lines, True), daemon=True).start()
        threading.Thread(target=self.read, args=(self.process.stderr, self.err, False), daemon=True).start()

    def read(self, stream, into, parse):
        for line in stream:
            if line.strip():
                into.append((time.time(), json.loads(line)) if parse else line)
        self.ended.put(None)

    def wait_said(self, text, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline and self.process.poll() is None:
            if any(text in line for line in self.err):
                return True
            time.sleep(0.1)
        return False

    def wait_quiet(self, seconds, bound):
        """Until no line came for `seconds`, at most `bound` seconds."""
        deadline = time.time() + bound
        while time.time() < deadline:
            last = self.lines[-1][0] if self.lines else 0
            if time.time() - last > seconds:
                return
            time.sleep(0.2)

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        for _ in range(2):
            self.ended.get(timeout=10)
        return self.process.returncode


def event_number(event):
    """The provider numbers the events SIGUSR1 raises from 1 on, in attribute 1 of the row."""
    try:
        return int(event['rows'][0]['values']['1']['value'])
    except (KeyError, IndexError, TypeError, ValueError):
        return None


def raise_storm(fleet):
    """STORM_PER_HOST events at every provider, a round of one signal each at a time. Signals
    of one kind that come before the provider took the last merge into one, so a round waits
    a little; the figures count what the providers raised, from the numbers, not the signals."""
    started = time.time()
    for _ in range(STORM_PER_HOST):
        for _, process, _ in fleet.providers:
            process.send_signal(signal.SIGUSR1)
        time.sleep(0.002)
    return started


def count_storm(watch, fleet, started):
    """Per node: the events' numbers. After the storm one last event at each provider, well
    apart, tells how many the provider raised: every number up to it should have come once."""
    watch.wait_quiet(3, 120)
    for _, process, _ in fleet.providers:
        process.send_signal(signal.SIGUSR1)
        time.sleep(0.002)
    watch.wait_quiet(3, 60)
    numbers = {node: [] for node in fleet.nodes}
    times = []
    for at, line in list(watch.lines):
        if line.get('indication') == 'event' and line.get('node') in numbers:
            numbers[line['node']].append(event_number(line))
            times.append(at)
    raised = lost = twice = 0
    for node, seen in numbers.items():
        last = max([n for n in seen if n is not None], default=0)
        raised += last
        lost += last - len(set(seen))
        twice += len(seen) - len(set(seen))
    storm_end = max(times, default=started)
    return {'raised': raised, 'received': len(times), 'lost': lost, 'twice': twice,
            'nodes_heard': sum(1 for seen in numbers.values() if seen)}, storm_end


def run_watch(fleet):
    watch = Watch(fleet)
    try:
        ready_at = time.time()
        ready = watch.wait_said('watching for indications from %d of %d nodes' % ((len(fleet.nodes),) * 2), 120)
        if not ready:
            raise RuntimeError('the watch did not subscribe at every node: ' + ''.join(watch.err[-5:]))
        subscribed_s = time.time() - ready_at
        started = raise_storm(fleet)
        counted, storm_end = count_storm(watch, fleet, started)
        # The storm's rate: every event but the last ones, from the first signal to the last
        # event of the storm (the last events are the sentinels, counted but not timed).
        storm_events = counted['received'] - len(fleet.nodes)
        storm_times = sorted(at for at, line in watch.lines if line.get('indication') == 'event')
        storm_last = storm_times[max(0, storm_events - 1)] if storm_times else started
    finally:
        code = watch.end()
    warnings = [line.strip() for line in watch.err if 'warning' in line.lower()]
    return dict(counted, subscribed_all=ready, subscribe_s=subscribed_s, exit=code,
                per_s=storm_events / max(1e-6, storm_last - started), storm_s=storm_last - started,
                warnings=warnings[:10])


# ---- the exporter under Prometheus ----

def query(station, expression):
    return prometheus_server.query(station, PROMETHEUS_PORT, expression, timeout=50)


def samples(station, expression):
    """Every sample of a range vector: (labels, values)."""
    return [(s['metric'], [float(v) for _, v in s['values']]) for s in query(station, expression)]


def prometheus_config(station, exporter_port, targets):
    exporter = '127.0.0.1:%d' % exporter_port
    lines = ['global:', '  scrape_interval: %ds' % SCRAPE_INTERVAL, '  scrape_timeout: %ds' % (SCRAPE_INTERVAL - 1),
             'scrape_configs:', '  - job_name: dmi', '    metrics_path: /probe', '    params:',
             '      module: [default]', '    static_configs:',
             '      - targets: [%s]' % ', '.join("'%s'" % t for t in targets), '    relabel_configs:',
             '      - source_labels: [__address__]', '        target_label: __param_target',
             '      - source_labels: [__param_target]', '        target_label: instance',
             '      - target_label: __address__', "        replacement: '%s'" % exporter,
             '  - job_name: dmi_exporter', '    static_configs:', "      - targets: ['%s']" % exporter]
    path = os.path.join(station.dir, 'prometheus.yml')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return path


def percentile(values, q):
    ordered = sorted(values)
    return ordered[int(q * (len(ordered) - 1))] if ordered else None


def run_exporter(fleet, prometheus, config):
    station = fleet.station
    port_file = os.path.join(station.dir, 'exporter.port')
    station.popen([fleet.programs['exporter'], '--config.file', config, '--web.listen-address',
                   '127.0.0.1:0', '--web.port-file', port_file, '--dmi.timeout', '2000'],
                  stderr=subprocess.DEVNULL)
    exporter_port = int(wait_for_file(port_file))
    prometheus_server.start(station, prometheus, prometheus_config(station, exporter_port, fleet.nodes),
                            PROMETHEUS_PORT, seconds=60)
    time.sleep(SCRAPE_SECONDS + SCRAPE_INTERVAL)
    window = '[%ds]' % SCRAPE_SECONDS
    durations = [v for _, vs in samples(station, 'scrape_duration_seconds{job="dmi"}' + window) for v in vs]
    success = [v for _, vs in samples(station, 'dmi_probe_success' + window) for v in vs]
    up = [v for _, vs in samples(station, 'up{job="dmi"}' + window) for v in vs]
    held = query(station, 'dmi_exporter_registrations{job="dmi_exporter"}')
    # The probe's own time, as the exporter measured it, against the scrape's as Prometheus did.
    probe = [v for _, vs in samples(station, 'dmi_probe_duration_seconds' + window) for v in vs]
    return {'targets': len(fleet.nodes), 'scrapes': len(durations),
            'scrape_median_s': percentile(durations, 0.5), 'scrape_p99_s': percentile(durations, 0.99),
            'scrape_max_s': max(durations, default=None),
            'probe_median_s': percentile(probe, 0.5), 'probe_p99_s': percentile(probe, 0.99),
            'probe_success_share': sum(success) / len(success) if success else None,
            'up_share': sum(up) / len(up) if up else None,
            'registrations_held': {s['metric'].get('purpose'): float(s['value'][1]) for s in held}}


# ---- one size ----

def run_size(count, programs, prometheus, config):
    figures = {'hosts': count, 'load_average': os.getloadavg()}
    with Hosts() as hosts:
        try:
            started = time.time()
            fleet = Fleet(hosts, programs, count)
            figures['setup_s'] = time.time() - started
            log('%d hosts up in %.1f s; registering and polling' % (count, figures['setup_s']))
            figures['load'] = run_load(fleet)
            log('inventory')
            figures['inventory'] = run_inventory(fleet)
            log('watch')
            figures['watch'] = run_watch(fleet)
            log('exporter under Prometheus')
            figures['exporter'] = run_exporter(fleet, prometheus, config)
        finally:
            log('cleaning up')
            stop_all(hosts)
    return figures


def table(f):
    load, inv, watch, exp = f.get('load', {}), f.get('inventory', {}), f.get('watch', {}), f.get('exporter', {})
    reg, poll, per = load.get('registered', {}), load.get('polled', {}), load.get('per_registration', {})
    rows = [
        ('registrations', '%s in %.2f s: %s/s' % (reg.get('registrations'), reg.get('seconds', 0), reg.get('per_s'))),
        ('MI calls (%s threads)' % poll.get('threads'), '%s/s, p50 %s us, p99 %s us, failures %s'
         % (poll.get('calls_per_s'), poll.get('p50_us'), poll.get('p99_us'), poll.get('failures'))),
        ('per registration', 'RSS %.0f B, heap %.0f B, fds %.3f, kernel socket memory %.0f B'
         % (per.get('rss_bytes', 0), per.get('heap_bytes', 0), per.get('fds', 0), per.get('socket_kernel_bytes', 0))),
        ('idle connections', 'fds %s after polling, %s after %s ms idle, calls after idle failed: %s'
         % (poll.get('fds'), load.get('idle', {}).get('idle', {}).get('fds'),
            load.get('idle', {}).get('waited_ms'), load.get('idle', {}).get('failures_after_idle'))),
        ('inventory (%s dead)' % inv.get('dead'), '%.2f s; slowest live host %.3f s, bound %.2f s: %s'
         % (inv.get('wall_s', 0), inv.get('slowest_live_host_s', 0), inv.get('bound_s', 0),
            'holds' if inv.get('within_bound') else 'MISSED')),
        ('indications', 'raised %s, received %s, lost %s, twice %s, %.0f/s'
         % (watch.get('raised'), watch.get('received'), watch.get('lost'), watch.get('twice'), watch.get('per_s', 0))),
        ('exporter scrapes', '%s: median %s s, p99 %s s, max %s s; the probes median %s s; probe success %s'
         % (exp.get('scrapes'), exp.get('scrape_median_s'), exp.get('scrape_p99_s'), exp.get('scrape_max_s'),
            exp.get('probe_median_s'), exp.get('probe_success_share'))),
    ]
    subset = load.get('polled_subset')
    if subset:
        rows.insert(2, ('MI calls, first %d hosts' % SUBSET_HOSTS, '%s/s, p50 %s us, p99 %s us, all still held'
                        % (subset['calls_per_s'], subset['p50_us'], subset['p99_us'])))
    lines = ['== %d hosts ==' % f['hosts']] + ['  %-24s %s' % row for row in rows]
    return '\n'.join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default='build/default', help='the build tree')
    parser.add_argument('--hosts', default='20,100,200', help='sizes, run in turn')
    parser.add_argument('--json', default='fleet-scale.json', help='where the figures go')
    parser.add_argument('--prometheus', default='/usr/bin/prometheus')
    args = parser.parse_args()
    skip_unless_root('scale.py')
    programs = {k: os.path.abspath(os.path.join(args.build, v)) for k, v in PROGRAMS.items()}
    config = os.path.join(HERE, '..', '..', 'tools', 'exporter', 'dmi-exporter.yml')
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    saved = raise_limits()
    results = {'load_average_at_start': os.getloadavg(), 'sizes': []}
    try:
        for count in [int(n) for n in args.hosts.split(',')]:
            figures = run_size(count, programs, args.prometheus, config)
            results['sizes'].append(figures)
            print(table(figures), flush=True)
            with open(args.json, 'w') as f:
                json.dump(results, f, indent=1)
    finally:
        restore_limits(saved)
    results['load_average_at_end'] = os.getloadavg()
    with open(args.json, 'w') as f:
        json.dump(results, f, indent=1)


if __name__ == '__main__':
    main()
