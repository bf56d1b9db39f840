"""The package as cmake --install lays it out: under the Debian Python path of the prefix,
loading the library installed beside it, and running the example from there."""

import os
import subprocess
import sys


def test_the_installed_package_runs_the_example(provider, tmp_path):
    plain = {k: v for k, v in os.environ.items() if k != 'LD_PRELOAD'}  # cmake is not under test
    subprocess.run([os.environ['DMI_CMAKE'], '--install', os.environ['DMI_BUILD_DIR'], '--prefix', str(tmp_path)],
                   env=plain, check=True, capture_output=True, timeout=120)
    packages = tmp_path / 'lib' / 'python3' / 'dist-packages'
    environment = {k: v for k, v in os.environ.items() if k not in ('DMICLIENT_LIBRARY', 'LD_LIBRARY_PATH')}
    environment['PYTHONPATH'] = str(packages)
    where = subprocess.run([sys.executable, '-c', 'import dmiclient, dmiclient._library as l; '
                            'print(dmiclient.__file__); print(l._path())'],
                           env=environment, cwd=tmp_path, capture_output=True, text=True, check=True, timeout=60)
    package, library = where.stdout.split()
    assert package == str(packages / 'dmiclient' / '__init__.py')
    assert os.path.realpath(library).startswith(str(tmp_path)) and os.path.exists(library)
    assert (packages / 'dmiclient' / '_statuses.py').exists()
    done = subprocess.run([sys.executable, os.environ['DMI_EXAMPLE'], provider.address], env=environment,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.endswith('done\n'), done.stdout + done.stderr


def test_the_source_tree_package_reads_the_header(tmp_path):
    """From the source tree: the status table read from dmi.h at import, the library named by
    DMICLIENT_LIBRARY, the same names as the built package's."""
    import dmiclient
    import dmiclient._library
    source = os.path.join(os.path.dirname(__file__), '..', '..', 'python')
    environment = dict(os.environ, PYTHONPATH=source, DMICLIENT_LIBRARY=dmiclient._library._path())
    done = subprocess.run([sys.executable, '-c', 'import dmiclient, dmiclient.errors as e; '
                           'print(dmiclient.__file__); print(sorted(e.STATUSES.items()))'],
                          env=environment, cwd=tmp_path, capture_output=True, text=True, check=True, timeout=60)
    package, statuses = done.stdout.split('\n', 1)
    assert os.path.realpath(package) == os.path.realpath(os.path.join(source, 'dmiclient', '__init__.py'))
    assert statuses.strip() == str(sorted(dmiclient.errors.STATUSES.items()))
