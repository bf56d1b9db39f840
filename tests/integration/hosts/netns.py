"""Hosts for tests: network namespaces joined by veth pairs, each with its own private RPC
socket folder, and our daemons started inside them with `ip netns exec`.

    with Hosts() as hosts:
        station, provider = hosts.host('station'), hosts.host('provider')
        hosts.link(station, ['fd00:1::1/64'], provider, ['fd00:1::2/64'])
        station.start_epmapper(epmapper)
        port = provider.start_provider(dmi_provider)
        done = station.run([dmi, '--node', 'fd00:1::2[%d]' % port, 'version'])

Names are unique per run (they carry the pid). Every process started through a host is
stopped and every namespace deleted when the block ends, failed or not; namespaces of runs
that were killed are removed by the next run. Needs root: a test
that is not root should call skip_unless_root() first, which exits with SKIP_CODE.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP_CODE = 77
TIMEOUT = 60


def skip_unless_root(what):
    if os.geteuid() != 0:
        sys.stderr.write('*** SKIPPED: %s needs root to create network namespaces ***\n' % what)
        sys.exit(SKIP_CODE)


def ip(*args):
    subprocess.run(['ip'] + list(args), check=True, timeout=TIMEOUT, capture_output=True)


def wait_for_file(path, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return open(path).read().strip()
        time.sleep(0.05)
    raise RuntimeError('timed out waiting for ' + path)


class Host:
    def __init__(self, hosts, name, netns=True):
        self.hosts = hosts
        self.name = name
        self.netns = '%s-%s' % (hosts.prefix, name) if netns else None
        self.listen = '*' if netns else 'loopback'
        self.dir = os.path.join(hosts.work, name)
        os.makedirs(os.path.join(self.dir, 'rpc'))
        self.env = dict(os.environ, DMI_RPC_LOCAL_DIR=os.path.join(self.dir, 'rpc'))
        if netns:
            self.env.pop('DMI_RPC_TCP_LISTEN', None)
        else:
            self.env['DMI_RPC_TCP_LISTEN'] = 'loopback'
        self.env.pop('DMI_RPC_EPMAPPER_PORT', None)

    def command(self, args):
        inside = ['ip', 'netns', 'exec', self.netns] if self.netns else []
        return inside + [str(a) for a in args]

    def run(self, args, timeout=TIMEOUT, env=None):
        return subprocess.run(self.command(args), capture_output=True, text=True, timeout=timeout,
                              env=env or self.env)

    def popen(self, args, env=None, **options):
        """A process in this host, stopped at the end of the block if still running. `ip netns
        exec` execs the command, so the process's pid is the command's."""
        process = subprocess.Popen(self.command(args), env=env or self.env, **options)
        self.hosts.processes.append(process)
        return process

    def start_epmapper(self, epmapper):
        """This host's endpoint mapper on a free port; later commands of the host find it."""
        port_file = os.path.join(self.dir, 'epmapper.port')
        self.epmapper = self.popen([epmapper, '--port', '0', '--listen', self.listen, '--port-file', port_file,
                                    '--log-level', 'warning'])
        self.env['DMI_RPC_EPMAPPER_PORT'] = wait_for_file(port_file)
        return int(self.env['DMI_RPC_EPMAPPER_PORT'])

    def start_provider(self, provider, *args, log=None):
        """A provider on a free port of every address of the host (of loopback for the local
        host); returns (process, port). Its subscribers come over TCP, unauthenticated, from
        other hosts: --open lets them, the checks being of watching, not of the policy."""
        port_file = os.path.join(self.dir, 'provider.port')
        if os.path.exists(port_file):
            os.unlink(port_file)
        mapper = 'require' if 'DMI_RPC_EPMAPPER_PORT' in self.env else 'off'
        process = self.popen([provider, '--port', '0', '--listen', self.listen, '--port-file', port_file,
                              '--endpoint-mapper', mapper, '--log-level', 'info', '--open'] + list(args),
                             stderr=log or subprocess.DEVNULL)
        return process, int(wait_for_file(port_file))


def remove_leftovers():
    """Namespaces of earlier runs that were killed before they could clean up (a test timed
    out, say): those whose process is gone."""
    listed = subprocess.run(['ip', 'netns', 'list'], capture_output=True, text=True, timeout=TIMEOUT).stdout
    for name in re.findall(r'^(dmi(\d+)-\S+)', listed, re.M):
        if not os.path.exists('/proc/%s' % name[1]):
            subprocess.run(['ip', 'netns', 'delete', name[0]], capture_output=True, timeout=TIMEOUT)


def stop_on_sigterm():
    """A SIGTERM unwinds like an exception, so that the block still cleans up."""
    def raise_exit(signum, frame):
        raise SystemExit('stopped by signal %d' % signum)
    signal.signal(signal.SIGTERM, raise_exit)


class Hosts:
    def __init__(self):
        remove_leftovers()
        stop_on_sigterm()
        self.prefix = 'dmi%d' % os.getpid()
        self.work = tempfile.mkdtemp(prefix='dmi-hosts-')
        self.hosts = []
        self.links = 0
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def host(self, name):
        host = Host(self, name)
        ip('netns', 'add', host.netns)
        self.hosts.append(host)
        ip('-n', host.netns, 'link', 'set', 'lo', 'up')
        return host

    def local(self, name):
        """This machine as a host, on loopback, with a private socket folder: for tests
        where only one host matters. Needs no root."""
        return Host(self, name, netns=False)

    def link(self, a, a_addresses, b, b_addresses):
        """A veth pair between two hosts with the given addresses ("10.1.0.1/24", "fd00::1/64")
        on each end; IPv6 addresses are usable at once (no duplicate detection)."""
        self.links += 1
        ends = []
        for side, host, addresses in (('a', a, a_addresses), ('b', b, b_addresses)):
            ends.append(('v%d%s%d' % (os.getpid(), side, self.links), host, addresses))
        ip('link', 'add', ends[0][0], 'netns', a.netns, 'type', 'veth', 'peer', 'name', ends[1][0],
           'netns', b.netns)
        for name, host, addresses in ends:
            for address in addresses:
                extra = ['nodad'] if ':' in address else []
                ip('-n', host.netns, 'addr', 'add', address, 'dev', name, *extra)
            ip('-n', host.netns, 'link', 'set', name, 'up')

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=15)
        for host in self.hosts:
            if host.netns:
                subprocess.run(['ip', 'netns', 'delete', host.netns], timeout=TIMEOUT, capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)
