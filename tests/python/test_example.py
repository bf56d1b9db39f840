"""examples/dmi_example.py against a real provider, over TCP and over the local socket."""

import os
import subprocess
import sys

import pytest


@pytest.mark.parametrize('arguments', [lambda p: [p.address], lambda p: ['', 'ncalrpc']])
def test_the_example_runs_through(provider, arguments):
    done = subprocess.run([sys.executable, os.environ['DMI_EXAMPLE']] + arguments(provider), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == 'component 1: DMI Service Provider'
    assert 'provider product: dmiclient reference service provider' in lines
    assert any(line.startswith('indication from ') and line.endswith(': Example Sensor') for line in lines)
    assert lines[-1] == 'done'


def test_a_failure_is_told_by_its_status(provider):
    done = subprocess.run([sys.executable, os.environ['DMI_EXAMPLE'], '127.0.0.1[1]'], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 1
    assert 'DmiRemoteRegister failed: DMIERR_' in done.stderr
