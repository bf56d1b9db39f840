"""dmi-exporter under a real Prometheus server, against providers on hosts of their own
(network namespaces): Prometheus probes each provider through the exporter with the shipped
configuration, and the test reads what it stored through its HTTP API.

Usage: prometheus_scrape.py EXPORTER EPMAPPER PROVIDER DMI PROMETHEUS CONFIG

Checks: every provider's series and labels (component info, a table's key as a label, a
numeric gauge); the exporter's own figures; an indication raised on one provider counted for
that provider alone; a provider restarted registered with and subscribed at again; a provider
taken down probed with success 0 and its failure counted by cause; the subscription rows
removed from the providers when the exporter stops.
"""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'hosts'))
from netns import Hosts, skip_unless_root, wait_for_file  # noqa: E402
import prometheus_server  # noqa: E402

exporter, epmapper, provider, dmi, prometheus, config = sys.argv[1:7]
skip_unless_root('prometheus_scrape')
if not os.access(prometheus, os.X_OK):
    sys.exit('no Prometheus server at %s: scripts/deps.sh installs it' % prometheus)

PROVIDERS = 3
PROMETHEUS_PORT = 9090  # the station's namespace is the test's own: nothing else listens there
failures = []



def expect(condition, what):
    if not condition:
        failures.append(what)
    return condition


def query(station, expression):
    """The instant vector of `expression`: a list of (labels, value)."""
    data = prometheus_server.query(station, PROMETHEUS_PORT, expression)
    return [(series['metric'], float(series['value'][1])) for series in data]


def wait_for(station, expression, condition, seconds, what):
    """Polls the query until `condition` holds of its result; records a failure if it never does."""
    deadline = time.time() + seconds
    result = []
    while time.time() < deadline:
        result = query(station, expression)
        if condition(result):
            return result
        time.sleep(0.5)
    failures.append('%s: %s gave %r' % (what, expression, result))
    return result


def prometheus_config(work, exporter_port, targets):
    """A scrape of each target through the exporter's /probe, relabelled as the
    documentation shows, and one of the exporter's own /metrics."""
    exporter_address = '127.0.0.1:%d' % exporter_port
    lines = ['global:', '  scrape_interval: 1s', '  scrape_timeout: 1s', 'scrape_configs:',
             '  - job_name: dmi', '    metrics_path: /probe', '    params:', '      module: [default]',
             '    static_configs:', '      - targets: [%s]' % ', '.join("'%s'" % t for t in targets),
             '    relabel_configs:',
             '      - source_labels: [__address__]', '        target_label: __param_target',
             '      - source_labels: [__param_target]', '        target_label: instance',
             '      - target_label: __address__', "        replacement: '%s'" % exporter_address,
             '  - job_name: dmi_exporter', '    static_configs:', "      - targets: ['%s']" % exporter_address]
    path = os.path.join(work, 'prometheus.yml')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return path


def start_prometheus(station, config_path):
    return prometheus_server.start(station, prometheus, config_path, PROMETHEUS_PORT)


def check_series(station, targets):
    product = query(station, 'dmi_componentid_info{component="1"}')
    products = {labels.get('instance'): labels.get('product') for labels, _ in product}
    for t in targets:
        expect(products.get(t) == 'dmiclient reference service provider',
               'no component 1 info series with its product for %s: %r' % (t, product))
    processors = query(station, 'dmi_processor_speed_mhz')
    expect(processors and all('index' in labels and labels.get('component') == '5' for labels, _ in processors),
           'processor speeds lack their table key or component: %r' % processors[:3])
    expect({labels['instance'] for labels, _ in processors} == set(targets),
           'processor speeds not read from every provider: %r' % processors[:3])
    uptime = query(station, 'dmi_operating_system_uptime_seconds')
    expect(len(uptime) == len(targets) and all(value > 0 for _, value in uptime),
           'uptime gauges not one per provider and positive: %r' % uptime)
    # The exporter's figures lag its probes by a scrape of /metrics.
    wait_for(station, 'dmi_exporter_registrations{job="dmi_exporter",purpose="probe"}',
             lambda r: r and r[0][1] == len(targets), 10, 'the exporter does not hold one registration a target')


def check_indication(station, targets, raise_on):
    wait_for(station, 'dmi_exporter_registrations{purpose="subscription"}',
             lambda r: r and r[0][1] == len(targets), 20, 'not subscribed at every provider')
    raise_on.send_signal(signal.SIGUSR1)
    counted = wait_for(station, 'dmi_indications_total{kind="event"}', lambda r: r, 20,
                       'the event raised on %s was not counted' % targets[0])
    instances = {labels['instance']: value for labels, value in counted}
    expect(instances == {targets[0]: 1.0}, 'the event is counted for %r, not once for %s' % (instances, targets[0]))
    expect(all(labels.get('class') for labels, _ in counted), 'the event counter names no event class: %r' % counted)
    last = query(station, 'dmi_last_indication_timestamp_seconds{kind="event"}')
    expect(last and abs(last[0][1] - time.time()) < 60, 'no time of the last event near now: %r' % last)


def check_restart(station, host, process, target):
    """The provider restarted on its port: probes register again, and the exporter
    subscribes again, so that an event of the new process is counted."""
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=15)
    port = target[target.index('[') + 1:-1]
    restarted, _ = host.start_provider(provider, '--port', port)
    before = query(station, 'dmi_exporter_probe_failures_total')
    time.sleep(3)
    wait_for(station, 'dmi_probe_success{instance="%s"}' % target, lambda r: r and r[0][1] == 1, 10,
             'the restarted provider does not probe as a success')
    expect(query(station, 'dmi_exporter_probe_failures_total') == before,
           'probes of the restarted provider failed instead of registering again')
    # The subscription check runs every 2 s: the row is there again within a few.
    deadline = time.time() + 20
    counted = []
    while time.time() < deadline and not counted:
        restarted.send_signal(signal.SIGUSR1)
        time.sleep(1)
        counted = query(station, 'dmi_indications_total{kind="event",instance="%s"}' % target)
    expect(counted, 'no event of the restarted provider was counted')
    return restarted


def check_down(station, targets, process):
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=15)
    down = targets[-1]
    wait_for(station, 'dmi_probe_success{instance="%s"}' % down, lambda r: r and r[0][1] == 0, 20,
             'the provider taken down still probes as a success')
    alive = query(station, 'dmi_probe_success{instance!="%s"}' % down)
    expect(len(alive) == len(targets) - 1 and all(value == 1 for _, value in alive),
           'the providers still up do not probe as a success: %r' % alive)
    wait_for(station, 'dmi_exporter_probe_failures_total',
             lambda r: r and all(labels.get('cause', '').startswith('DMIERR_') for labels, _ in r), 10,
             'the failures are not counted by their DMI status')


def check_unsubscribed(station, exporter_process, nodes):
    exporter_process.send_signal(signal.SIGTERM)
    exporter_process.wait(timeout=30)
    expect(exporter_process.returncode == 0, 'the exporter stopped with %d' % exporter_process.returncode)
    for node in nodes:
        rows = station.run([dmi, '--json', '--node', node, 'rows', '1', '2', '--all'])
        expect(rows.returncode == 0 and json.loads(rows.stdout or '[]') == [],
               'the exporter left its subscription at %s: %s%s' % (node, rows.stdout, rows.stderr))


def scenario():
    started = time.time()
    with Hosts() as hosts:
        station = hosts.host('station')
        station.start_epmapper(epmapper)
        providers, targets, provider_hosts = [], [], []
        for n in range(1, PROVIDERS + 1):
            host = hosts.host('p%d' % n)
            hosts.link(station, ['10.74.%d.1/24' % n], host, ['10.74.%d.2/24' % n])
            process, port = host.start_provider(provider)
            providers.append(process)
            provider_hosts.append(host)
            targets.append('10.74.%d.2[%d]' % (n, port))
        port_file = os.path.join(station.dir, 'exporter.port')
        exporter_process = station.popen([exporter, '--config.file', config, '--web.listen-address', '127.0.0.1:0',
                                          '--web.port-file', port_file, '--dmi.timeout', '800',
                                          '--subscription.check', '2'])
        exporter_port = int(wait_for_file(port_file))
        start_prometheus(station, prometheus_config(station.dir, exporter_port, targets))

        wait_for(station, 'dmi_probe_success', lambda r: len(r) == PROVIDERS and all(v == 1 for _, v in r), 30,
                 'not every provider probed with success')
        check_series(station, targets)
        check_indication(station, targets, providers[0])
        providers[1] = check_restart(station, provider_hosts[1], providers[1], targets[1])
        check_down(station, targets, providers[-1])
        check_unsubscribed(station, exporter_process, targets[:-1])
    took = time.time() - started
    expect(took < 120, 'the test took %.0f s, over its bound of 120' % took)
    print('ran in %.1f s' % took)


try:
    scenario()
except Exception as e:  # noqa: BLE001 - reported as a failure with the rest
    failures.append('%r' % e)

for f in failures:
    print('FAIL ' + f)
print('%d problems' % len(failures))
sys.exit(1 if failures else 0)
