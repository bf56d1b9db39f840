"""Why the browser could not reach a provider, told after the status line: a name that does
not resolve, a host that does not answer, no endpoint mapper, no provider registered with it,
a refused port, a node written in a form the address text does not take.

Usage: connection_check.py DMI EPMAPPER PROVIDER
"""

import os
import sys

from harness import Harness

h = Harness(*sys.argv[1:4])
try:
    h.start()
    refused, silent = h.refused_port(), h.silent_port()
    empty_env = dict(h.env, DMI_RPC_LOCAL_DIR=h.path('empty-rpc'))
    empty_mapper = h.start_mapper('empty', empty_env)
    inactive = 'dmi: DmiRemoteRegister failed: DMIERR_SP_INACTIVE (0x0211)'
    local_dir = h.env['DMI_RPC_LOCAL_DIR']

    # (options, mapper port or None, first line, what the cause says, hint or None)
    for args, mapper, first, cause, hint in [
        (['--node', 'no-such-host.invalid'], None, inactive, "the name 'no-such-host.invalid' does not resolve", None),
        (['--timeout', '700', '--node', '127.0.0.1[%d]' % silent], None, inactive,
         '127.0.0.1 does not answer on port %d (the provider): no answer within 700 ms' % silent, None),
        (['--timeout', '700', '--node', '127.0.0.1'], silent, inactive,
         '127.0.0.1 does not answer on port %d (the endpoint mapper): no answer within 700 ms' % silent, None),
        (['--node', '127.0.0.1'], refused, inactive,
         'nothing listens for the endpoint mapper at 127.0.0.1 port %d: connection refused' % refused, None),
        (['--node', '127.0.0.1'], empty_mapper, inactive,
         'the endpoint mapper at 127.0.0.1 port %s has no DMI service provider registered' % empty_mapper, None),
        (['--node', '127.0.0.1[%d]' % refused], None, inactive,
         'nothing listens for the provider at 127.0.0.1 port %d: connection refused' % refused, None),
        (['--transport', 'ncalrpc', '--node', '[missing]'], None, inactive,
         'nothing listens for the provider at %s/missing: no socket there' % local_dir, None),
        (['--node', '127.0.0.1:%d' % refused], None, inactive, "the name '127.0.0.1:%d' does not resolve" % refused,
         'the node is written host[port]: 127.0.0.1[%d]' % refused),
        (['--node', '[::1]:%d' % refused], None, inactive, 'does not resolve',
         'the node is written host[port], an IPv6 address without brackets: ::1[%d]' % refused),
        (['--node', '[::1]'], None, 'dmi: DmiRemoteRegister failed: DMIERR_RPC_INVALID_ARGUMENT (0x0501)',
         "'::1' is not an endpoint of ncacn_ip_tcp",
         'the node is written host[port], an IPv6 address without brackets: ::1'),
    ]:
        env = dict(h.env, DMI_RPC_EPMAPPER_PORT=str(mapper)) if mapper else h.env
        if mapper == empty_mapper:
            env['DMI_RPC_LOCAL_DIR'] = empty_env['DMI_RPC_LOCAL_DIR']
        done = h.run(*(args + ['version']), code=1, env=env)
        lines = done.stderr.strip().split('\n')
        said = '%s: %r' % (' '.join(args), done.stderr)
        h.expect(lines[0] == first, 'first line of ' + said)
        h.expect(len(lines) > 1 and lines[1].startswith('dmi: cause: ') and cause in lines[1], 'cause of ' + said)
        h.expect(len(lines) == (3 if hint else 2), 'lines of ' + said)
        if hint:
            h.expect(lines[-1] == 'dmi: hint: ' + hint, 'hint of ' + said)

    # A provider port that takes the connection and never answers: the call timeout that
    # --timeout sets ends the wait long before the runtime's default of a minute.
    mute = h.mute_port()
    done = h.run('--timeout', '700', '--node', '127.0.0.1[%d]' % mute, 'version', code=1, timeout=30)
    h.expect('the provider at 127.0.0.1 port %d accepts connections, but the registration with it failed' % mute
             in done.stderr, 'a mute provider port: %r' % done.stderr)

    done = h.run('--verbose', '--node', '127.0.0.1', 'version', code=1,
                 env=dict(h.env, DMI_RPC_EPMAPPER_PORT=str(refused)))
    for step in ["registering with '127.0.0.1' over ncacn_ip_tcp", "resolving '127.0.0.1'",
                 'connecting to 127.0.0.1 port %d (the endpoint mapper)' % refused, 'connection refused']:
        h.expect(step in done.stderr, '--verbose does not tell %r: %r' % (step, done.stderr))
    done = h.run('--verbose', 'version')
    h.expect('dmi: registered' in done.stderr, '--verbose after a success: %r' % done.stderr)
finally:
    h.stop()
h.report()
