"""Runs the README's tour as written (its commands are read from README.md, with the build
folder of this build) and checks that every command succeeds, that an indication arrives,
that nothing the tour started listens beyond loopback, and that its stop leaves nothing
running.

Usage: readme_tour_test.py TOOLS_DIR SOURCE_DIR
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from daemon_support import LOOPBACK, expect, finish, tcp_listeners  # noqa: E402


def tour_blocks(readme):
    """The tour's indented command blocks, cut where prose comes between: the last one stops it."""
    section = re.search(r'^## A two-minute tour\n(.*?)^## ', readme, re.S | re.M).group(1)
    blocks, current = [], []
    for line in section.splitlines():
        if line.startswith('    '):
            current.append(line[4:])
        elif line.strip() and current:
            blocks.append('\n'.join(current).strip())
            current = []
    if current:
        blocks.append('\n'.join(current).strip())
    return [b for b in blocks if b]


def main():
    tools, source = sys.argv[1], sys.argv[2]
    blocks = tour_blocks(open(os.path.join(source, 'README.md')).read())
    if not expect(len(blocks) >= 2, 'the tour has its commands and then how to stop it: %s' % blocks):
        finish('readme_tour_test')
    build = os.path.dirname(tools)
    tour, stop = '\n'.join(blocks[:-1]), blocks[-1]
    work = tempfile.mkdtemp(prefix='dmi-tour-test-')
    # Between the tour and its stop: what listens, and the tour's background processes.
    script = '\n'.join(['set -eo pipefail', tour.replace('build/default/', build + '/'),
                        'ss -ltnpH >%s/listening' % work, 'jobs -p >%s/jobs' % work, stop,
                        'jobs -p >%s/left' % work])
    env = {k: v for k, v in os.environ.items() if not k.startswith('DMI_')}
    env['TMPDIR'] = work
    shell = subprocess.Popen(['bash', '-c', script], cwd=source, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = shell.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        output = 'timed out'
    finally:
        try:
            os.killpg(shell.pid, signal.SIGKILL)  # whatever a failed tour left running
        except ProcessLookupError:
            pass
        shell.wait(10)
    expect(shell.returncode == 0, 'the tour ends with status %s:\n%s' % (shell.returncode, output))
    expect('test event' in output, 'the tour shows the indication it raised:\n' + output)

    def read(name):
        path = os.path.join(work, name)
        return open(path).read().split() if os.path.exists(path) else []
    started = {int(pid) for pid in read('jobs')}
    expect(len(started) >= 2, 'the tour left its two daemons running until its stop: %s' % started)
    listeners = [(address, pid) for address, pid in tcp_listeners_from(os.path.join(work, 'listening'))
                 if pid in started]
    expect(len({pid for _, pid in listeners}) >= 2, 'both daemons listen on TCP: %s' % listeners)
    for address, pid in listeners:
        expect(address.rsplit(':', 1)[0] in LOOPBACK, 'process %d listens on %s, beyond loopback' % (pid, address))
    expect(not read('left'), 'the stop leaves nothing running: %s' % read('left'))
    shutil.rmtree(work, ignore_errors=True)
    finish('readme_tour_test')


def tcp_listeners_from(path):
    return tcp_listeners(open(path).read() if os.path.exists(path) else '')


main()
