"""A private endpoint mapper and provider on free loopback endpoints for the test run (one for
the whole process: the library reads the socket folder it shares with them once). The programs come from DMI_EPMAPPER and DMI_PROVIDER (ctest sets them)."""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import dmiclient

HERE = os.path.dirname(os.path.abspath(__file__))


def _die_with_parent():
    ctypes.CDLL('libc.so.6', use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Provider:
    """dmi-provider and its endpoint mapper, on ports of their choosing."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix='dmi-python-test-')
        self.daemons = []
        # The listener of this process and the daemons share the socket folder and the mapper.
        os.environ['DMI_RPC_LOCAL_DIR'] = os.path.join(self.work, 'rpc')
        os.environ['DMI_RPC_TCP_LISTEN'] = 'loopback'
        os.environ['DMI_RPC_EPMAPPER_PORT'] = self._start('epmapper', [os.environ['DMI_EPMAPPER']])
        self.port = self._start('provider', [os.environ['DMI_PROVIDER'], '--endpoint-mapper', 'require', '--open'])
        self.address = '127.0.0.1[%s]' % self.port

    def _start(self, name, command):
        port_file = os.path.join(self.work, name + '.port')
        environment = dict(os.environ)
        environment.pop('LD_PRELOAD', None)  # the daemons are not what the ASan run is about
        self.daemons.append(subprocess.Popen(command + ['--port', '0', '--listen', 'loopback', '--port-file',
                                                       port_file, '--log-level', 'error'],
                                             env=environment, preexec_fn=_die_with_parent))
        for _ in range(100):
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                return open(port_file).read().strip()
            time.sleep(0.1)
        raise RuntimeError('%s did not start' % name)

    def raise_event(self):
        """One test event of component 1 (class DMICLIENT|Test Event|1.0, severity 2)."""
        self.daemons[-1].send_signal(signal.SIGUSR1)

    def stop(self):
        for daemon in reversed(self.daemons):
            daemon.terminate()
            daemon.wait(timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)


@pytest.fixture(scope='session')
def provider():
    running = Provider()
    yield running
    running.stop()


@pytest.fixture
def session(provider):
    with dmiclient.Session(provider.address) as s:
        yield s


@pytest.fixture
def inventory(session):
    """The id of a component installed from inventory.mif, deleted after the test."""
    with open(os.path.join(HERE, 'inventory.mif')) as mif:
        comp_id = session.add_component(mif.read())
    yield comp_id
    session.delete_component(comp_id)
