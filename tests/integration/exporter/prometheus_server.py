"""A real Prometheus for a test or a measurement, in a host of netns.py: started with a
configuration and a storage of its own, waited on until it is ready, and queried through its
HTTP API from inside the host's namespace."""

import json
import os
import subprocess

# Run inside the host's namespace: one query of the HTTP API, its JSON on stdout.
QUERY = '''
import sys, urllib.parse, urllib.request
url = 'http://127.0.0.1:%s/api/v1/query?' % sys.argv[1] + urllib.parse.urlencode({'query': sys.argv[2]})
print(urllib.request.urlopen(url, timeout=float(sys.argv[3])).read().decode())
'''
READY = '''
import sys, time, urllib.request
for _ in range(int(float(sys.argv[2]) * 4)):
    try:
        urllib.request.urlopen('http://127.0.0.1:%s/-/ready' % sys.argv[1], timeout=2)
        sys.exit(0)
    except Exception:
        time.sleep(0.25)
sys.exit(1)
'''


def start(host, prometheus, config_path, port, seconds=30):
    """Prometheus on 127.0.0.1:`port` of `host`, ready within `seconds` or RuntimeError."""
    process = host.popen([prometheus, '--config.file', config_path,
                          '--storage.tsdb.path', os.path.join(host.dir, 'tsdb'),
                          '--web.listen-address', '127.0.0.1:%d' % port, '--log.level', 'warn'],
                         stderr=subprocess.DEVNULL)
    if host.run(['/usr/bin/python3', '-c', READY, port, seconds], timeout=seconds + 15).returncode != 0:
        raise RuntimeError('Prometheus did not become ready')
    return process


def query(host, port, expression, timeout=10):
    """The `result` of the query: series with their labels (`metric`) and value or values; []
    when the query failed."""
    done = host.run(['/usr/bin/python3', '-c', QUERY, port, expression, timeout], timeout=timeout + 10)
    return json.loads(done.stdout)['data']['result'] if done.returncode == 0 else []
