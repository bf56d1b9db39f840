"""dmiclient: DMI management applications in Python, over the library libdmiclient.so.0.

    import dmiclient
    with dmiclient.Session('127.0.0.1') as session:
        for component in session.components():
            print(component.id, component.name)

Session: a registration and its calls (listing, get/set, rows, MIF add). Listener and
Subscription: indications delivered to Python callables. DmiError: a failed call, with
.status and .name. Values are int, str, bytes (octet strings) and DmiDate; Typed gives a
value with its type where the provider's description of the attribute is not to be used.
"""

from .errors import DmiError, status_description, status_name, succeeded
from .indications import KINDS, Indication, Listener, transport_types
from .records import Attribute, ClassName, Component, Group, Row
from .session import Session
from .subscription import Subscription, station_address
from .values import DataType, DmiDate, RequestMode, SetMode, Typed

__all__ = ['Attribute', 'ClassName', 'Component', 'DataType', 'DmiDate', 'DmiError', 'Group', 'Indication',
           'KINDS', 'Listener', 'RequestMode', 'Row', 'Session', 'SetMode', 'Subscription', 'Typed',
           'station_address', 'status_description', 'status_name', 'succeeded', 'transport_types']
