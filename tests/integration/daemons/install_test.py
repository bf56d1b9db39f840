"""An install of this build into a fresh prefix: the systemd units point into that prefix
(ExecStart and Documentation name files that are there), systemd accepts them, and each
daemon's manual page lists every option its --help shows.

Usage: install_test.py BUILD_DIR CMAKE
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from daemon_support import expect, finish  # noqa: E402

UNITS = {'dmi-epmapper.service': 'dmi-epmapper', 'dmi-provider.service': 'dmi-provider'}


def unit_settings(path):
    settings = {}
    for line in open(path):
        key, sep, value = line.strip().partition('=')
        if sep and not line.startswith('#'):
            settings.setdefault(key, []).append(value)
    return settings


def check_unit(prefix, unit, program):
    path = os.path.join(prefix, 'lib/systemd/system', unit)
    if not expect(os.path.isfile(path), '%s is installed' % unit):
        return
    settings = unit_settings(path)
    command = settings.get('ExecStart', [''])[0].split()
    expect(command and command[0] == os.path.join(prefix, 'sbin', program) and os.access(command[0], os.X_OK),
           '%s starts %s, the program in the prefix' % (unit, command[:1]))
    documents = ' '.join(settings.get('Documentation', [])).split()
    files = [d[len('file://'):] for d in documents if d.startswith('file://')]
    expect(files, '%s names a document' % unit)
    for name in files:
        expect(name.startswith(prefix + '/') and os.path.isfile(name), '%s names %s, in the prefix' % (unit, name))
    pages = [d for d in documents if d.startswith('man:')]
    expect(pages == ['man:%s(8)' % program], '%s names its manual page: %s' % (unit, pages))


def check_manual(prefix, program):
    page = os.path.join(prefix, 'share/man/man8', program + '.8')
    if not expect(os.path.isfile(page), 'the manual page of %s is installed' % program):
        return
    text = open(page).read().replace('\\-', '-')
    shown = subprocess.run([os.path.join(prefix, 'sbin', program), '--help'], capture_output=True, text=True,
                           timeout=20).stdout
    options = set(re.findall(r'(?<![\w-])(--[a-z][a-z-]*)', shown))
    expect(len(options) > 5, '%s --help lists its options: %s' % (program, shown))
    for option in sorted(options):
        expect(re.search(r'(?<![\w-])%s(?![\w-])' % re.escape(option), text),
               'the manual page of %s describes %s' % (program, option))
    for variable in re.findall(r'Env:(\w+)', shown):
        expect(variable in text, 'the manual page of %s names %s' % (program, variable))


def verify_with_systemd(prefix):
    analyze = shutil.which('systemd-analyze')
    if not analyze:
        print('NOTE: systemd-analyze is not installed here; the units were not verified by systemd')
        return
    units = [os.path.join(prefix, 'lib/systemd/system', u) for u in UNITS]
    # It also asks man(1) for the pages the units name.
    env = dict(os.environ, MANPATH=os.path.join(prefix, 'share/man') + ':')
    done = subprocess.run([analyze, 'verify'] + units, capture_output=True, text=True, timeout=60, env=env)
    # Other units of the host may draw warnings; only what is said of ours counts.
    ours = [line for line in (done.stdout + done.stderr).splitlines() if any(u in line for u in UNITS)]
    expect(done.returncode == 0 and not ours, 'systemd-analyze verify accepts the units:\n' + '\n'.join(ours))


def main():
    build, cmake = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix='dmi-install-test-')
    prefix = os.path.join(work, 'prefix')
    try:
        done = subprocess.run([cmake, '--install', build, '--prefix', prefix], capture_output=True, text=True,
                              timeout=300)
        if not expect(done.returncode == 0, 'cmake --install succeeds:\n' + done.stdout + done.stderr):
            finish('install_test')
        for unit, program in UNITS.items():
            check_unit(prefix, unit, program)
            check_manual(prefix, program)
        verify_with_systemd(prefix)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish('install_test')


main()
