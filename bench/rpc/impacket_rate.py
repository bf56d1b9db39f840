"""impacket's client calling our echo server's null operation for a few seconds, for scale
beside the null-call benchmark:
    /usr/bin/python3 bench/rpc/impacket_rate.py build/default/tests/rpc_echo_server"""
import os
import subprocess
import sys
import tempfile
import time

from impacket.dcerpc.v5 import transport
from impacket.uuid import uuidtup_to_bin

ECHO = uuidtup_to_bin(('3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60', '1.0'))
NULL_OPNUM = 4


def main():
    directory = tempfile.mkdtemp(prefix='dmi-rpc-bench-')
    env = dict(os.environ, DMI_RPC_TCP_LISTEN='127.0.0.1', DMI_RPC_LOCAL_DIR=directory)
    server = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    port = None
    for line in server.stdout:
        if line.startswith('tcp '):
            port = int(line.split()[1])
        if line.strip() == 'ready':
            break
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % port)
    t.set_connect_timeout(10)
    dce = t.get_dce_rpc()
    dce.connect()
    dce.bind(ECHO)
    calls, started = 0, time.monotonic()
    while time.monotonic() - started < 3:
        dce.call(NULL_OPNUM, b'\0\0\0\0')
        dce.recv()
        calls += 1
    elapsed = time.monotonic() - started
    dce.disconnect()
    server.stdin.close()
    server.wait(timeout=20)
    import shutil
    shutil.rmtree(directory, True)
    print('impacket null calls against our server: %.0f per second' % (calls / elapsed))


if __name__ == '__main__':
    main()
