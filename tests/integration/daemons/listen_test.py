"""Where the daemons listen on TCP: an explicit --listen first, then the provider's
DMI_PROVIDER_LISTEN, then the runtime's DMI_RPC_TCP_LISTEN, else every interface; and that
their local sockets are open to every local user.

Usage: listen_test.py TOOLS_DIR
"""

import os
import stat
import sys

from daemon_support import LOOPBACK, Station, addresses_of, expect, finish

# (daemon, environment, arguments, addresses it must listen on)
CASES = [
    ('dmi-epmapper', {'DMI_RPC_TCP_LISTEN': 'loopback'}, [], LOOPBACK),
    ('dmi-epmapper', {'DMI_RPC_TCP_LISTEN': '*'}, ['--listen', '127.0.0.1'], {'127.0.0.1'}),
    ('dmi-provider', {'DMI_RPC_TCP_LISTEN': 'loopback'}, [], LOOPBACK),
    ('dmi-provider', {'DMI_RPC_TCP_LISTEN': '*', 'DMI_PROVIDER_LISTEN': '127.0.0.1'}, [], {'127.0.0.1'}),
    ('dmi-provider', {'DMI_PROVIDER_LISTEN': '*'}, ['--listen', '127.0.0.1'], {'127.0.0.1'}),
]


def main():
    tools = sys.argv[1]
    for daemon, variables, arguments, wanted in CASES:
        station = Station(tools)
        try:
            env = dict(station.env, **variables)
            if daemon == 'dmi-epmapper':
                process = station.start_mapper(extra=arguments, env=env)
            else:
                process = station.start_provider(extra=arguments + ['--endpoint-mapper', 'off'], env=env)
            got = set(addresses_of(process.pid))
            expect(got == wanted, '%s with %s %s listens on %s, not only on %s' %
                   (daemon, variables, ' '.join(arguments), sorted(got), sorted(wanted)))
            # Every local user may connect to both daemons' sockets, as to their loopback ports.
            socket = os.path.join(station.env['DMI_RPC_LOCAL_DIR'],
                                  'epmapper' if daemon == 'dmi-epmapper' else 'dmi-provider')
            mode = stat.S_IMODE(os.stat(socket).st_mode)
            expect(mode == 0o666, '%s makes its socket %o, not 666' % (daemon, mode))
        finally:
            station.close()
    finish('listen_test')


main()
