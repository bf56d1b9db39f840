#!/usr/bin/python3
"""A management application in a page: register with a DMI service provider, list its
components, read a table, subscribe and receive an indication, unregister.

    dmi_example.py [HOST[ENDPOINT]] [TRANSPORT]

With no arguments it talks to the provider on this host over ncacn_ip_tcp, whose endpoint
the host's endpoint mapper supplies.
"""

import queue
import sys

import dmiclient

MIF = '''Start Component
  Name = "Example Sensor"
  Language = "en|US|iso8859-1"
  Start Group
    Name = "ComponentID" Class = "DMTF|ComponentID|001" ID = 1
    Start Attribute Name = "Manufacturer" ID = 1 Type = String(64) Value = "Example" End Attribute
    Start Attribute Name = "Product" ID = 2 Type = String(64) Value = "Sensor" End Attribute
  End Group
End Component
'''


def main(address='127.0.0.1', transport='ncacn_ip_tcp'):
    with dmiclient.Session(address, transport) as session:
        for component in session.components():
            print('component %d: %s' % (component.id, component.name))
        # Group 1 of every component is its identity; attribute 2 is the product name.
        print('provider product:', session.get(1, 1, 2))

        arrived = queue.Queue()
        with dmiclient.Listener() as listener:
            listener.on('component_added', arrived.put)
            with session.subscribe(listener, transport=transport):
                # The provider's subscription table, keyed by transport, address and id.
                for row in session.rows(1, 2):
                    print('subscriber:', row.keys)
                comp_id = session.add_component(MIF)
                try:
                    indication = arrived.get(timeout=10)
                    print('indication from %s: component %d added: %s'
                          % (indication.sender, indication.comp_id, indication.component.name))
                except queue.Empty:
                    print('no indication for component %d' % comp_id, file=sys.stderr)
                    return 1
                finally:
                    session.delete_component(comp_id)
    print('done')
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main(*sys.argv[1:3]))
    except dmiclient.DmiError as failure:
        sys.exit(str(failure))
