"""A provider and an application's indication listener (dmi watch) register again, without
a restart of their own, with an endpoint mapper that restarts on the same port: stopped
cleanly or killed (its socket left behind). A provider started before any mapper registers
once one starts.

Usage: mapper_restart_test.py TOOLS_DIR
"""

import os
import signal
import sys

from daemon_support import Station, expect, finish, wait_until

from impacket.dcerpc.v5 import epm, transport

MANAGEMENT = '892B2B90-1532-11CF-9A39-00AA0034B922'
INDICATION = '12F1BEC0-5C1C-11CF-9A4B-00AA0034B922'
# Renewal runs once a second; this leaves room for a loaded machine.
RENEWAL_BOUND = 15


class Timeout(Exception):
    pass


def registered(port):
    """The interface UUIDs of the map's entries, as an independent client reads them."""
    def expire(signum, frame):
        raise Timeout()
    signal.signal(signal.SIGALRM, expire)
    signal.alarm(10)
    try:
        t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%s]' % port)
        t.set_connect_timeout(5)
        dce = t.get_dce_rpc()
        dce.connect()
        entries = epm.hept_lookup(None, dce=dce)
        return {str(e['tower']['Floors'][0]).split()[0].upper() for e in entries}
    except Exception:
        return set()
    finally:
        signal.alarm(0)


def both_registered(station):
    found = registered(station.env['DMI_RPC_EPMAPPER_PORT'])
    return MANAGEMENT in found and INDICATION in found


def restarts(tools):
    station = Station(tools)
    try:
        station.env['DMI_RPC_TCP_LISTEN'] = 'loopback'
        mapper = station.start_mapper()
        port = station.env['DMI_RPC_EPMAPPER_PORT']
        # The watch subscribes over TCP, as an anonymous caller whom only --open lets.
        provider = station.start_provider(['--endpoint-mapper', 'require', '--open'])
        watch = station.start('dmi', ['watch', '--for', '120'], log='watch')
        wait_until(lambda: 'watching' in station.log('watch'), 30, 'dmi watch to subscribe')
        expect(both_registered(station), 'provider and listener registered at first')
        for how in (signal.SIGTERM, signal.SIGKILL):
            mapper.send_signal(how)
            mapper.wait(10)
            mapper = station.start_mapper(port)
            try:
                wait_until(lambda: both_registered(station), RENEWAL_BOUND, 'both registered again')
            except SystemExit as e:
                expect(False, 'after the mapper ended by %s: %s; map holds %s' %
                       (how.name, e, sorted(registered(port))))
                continue
            found = station.dmi('components')
            expect(found.returncode == 0, 'the provider is found by host after %s: %s' % (how.name, found.stderr))
        expect(provider.poll() is None and watch.poll() is None, 'provider and watch kept running')
        expect('registered with the endpoint mapper again' in station.log('dmi-provider'),
               'the provider logs its registration again')
    finally:
        station.close()


def provider_before_mapper(tools):
    station = Station(tools)
    try:
        station.env['DMI_RPC_TCP_LISTEN'] = 'loopback'
        # The mapper's port is unknown until it starts; the provider registers over the socket.
        station.start_provider(['--endpoint-mapper', 'auto'])
        expect('registering once one starts' in station.log('dmi-provider'),
               'a provider without a mapper says it registers later')
        station.start_mapper()
        port = station.env['DMI_RPC_EPMAPPER_PORT']
        try:
            wait_until(lambda: MANAGEMENT in registered(port), RENEWAL_BOUND, 'the provider registered')
        except SystemExit as e:
            expect(False, 'provider started before the mapper: %s' % e)
    finally:
        station.close()


restarts(sys.argv[1])
provider_before_mapper(sys.argv[1])
finish('mapper_restart_test')
