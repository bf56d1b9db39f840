"""Subscription: a listener's rows in a provider's subscription and filter tables.

The rows go into the tables of component 1 whose classes are 'DMTF|SP Indication
Subscription|' and 'DMTF|SPFilterInformation|', keyed by RPC type, transport, the address
the provider reaches the listener at, and a subscriber id; they are removed, filter first,
when the subscription ends."""

import datetime
import os
import re
import socket

from .errors import DmiError
from .values import DmiDate

PROVIDER_COMPONENT = 1
SUBSCRIPTIONS = 'DMTF|SP Indication Subscription|'
FILTERS = 'DMTF|SPFilterInformation|'
ROW_NOT_FOUND = 0x010A


def station_address(node, listener_address):
    """The address text a provider at `node` ('host' or 'host[port]') reaches the listener at:
    the local address of a socket connected to the provider (a UDP connect sends nothing),
    with the listener's endpoint. A local-socket address ('[name]') is used as it is."""
    endpoint = listener_address.find('[')
    if endpoint <= 0:
        return listener_address
    host = re.sub(r'\[.*$', '', node) or '127.0.0.1'
    for family, kind, proto, _, where in socket.getaddrinfo(host, 1, type=socket.SOCK_DGRAM):
        with socket.socket(family, kind, proto) as s:
            try:
                s.connect(where)
            except OSError:
                continue
            return s.getsockname()[0] + listener_address[endpoint:]
    raise OSError('no address of this station reaches %s' % host)


class Subscription:
    """Subscribes `listener` with the provider of `session`: a subscription row that expires in
    `lifetime` seconds (a notice `warning` seconds before) and ends after `threshold` failed
    deliveries in a row, and, when the provider has a filter table, a filter row for events of
    `component` (0: any) and `event_class` ('': any) with the severities of the mask
    `severity`. A context manager: the rows are removed at the end of the with block, or at
    close(). `subscriber` is the id the provider sends its indications with (the pid by
    default)."""

    def __init__(self, session, listener, transport=None, lifetime=300, warning=None, threshold=3,
                 component=0, event_class='', severity=63, subscriber=None):
        self.session = session
        transport = transport or session.transport
        address = station_address(session.address, listener.address(transport))
        self.keys = {1: 'DCE', 2: transport, 3: address, 4: os.getpid() if subscriber is None else subscriber}
        now = datetime.datetime.now(datetime.timezone.utc)
        if warning is None:
            warning = lifetime - 60 if lifetime > 60 else lifetime // 2
        subscription = {**self.keys, 5: DmiDate.from_datetime(now + datetime.timedelta(seconds=warning)),
                        6: DmiDate.from_datetime(now + datetime.timedelta(seconds=lifetime)), 7: threshold}
        filter = {**self.keys, 5: component, 6: event_class, 7: severity}
        self._rows = []  # (group, row values) of the rows added, in order
        tables = {g.class_name.split('|')[1]: g for g in session.groups(PROVIDER_COMPONENT)
                  if g.class_name and g.class_name.count('|') >= 2}
        self.subscription_group = self._table(tables, SUBSCRIPTIONS)
        self.filter_group = self._table(tables, FILTERS, required=False)
        try:
            self._add(self.subscription_group, subscription)
            if self.filter_group:
                self._add(self.filter_group, filter)
        except Exception:
            self.close()  # a subscription without its filter receives no event
            raise

    @staticmethod
    def _table(tables, prefix, required=True):
        group = tables.get(prefix.split('|')[1])
        if group is None and required:
            raise DmiError('DmiListGroups', 0x0104)
        return group

    def _add(self, group, values):
        self.session.add_row(PROVIDER_COMPONENT, group.id, values)
        self._rows.append((group, values))

    @staticmethod
    def _keys(group, values):
        return {k: v for k, v in values.items() if not group.keys or k in group.keys}

    def close(self):
        """Removes the rows still there, filter first; a row the provider already removed (it
        does when the subscription expires or its deliveries fail) is no failure. Raises the
        first DmiError after trying every row."""
        failure = None
        while self._rows:
            group, values = self._rows.pop()
            try:
                self.session.delete_row(PROVIDER_COMPONENT, group.id, self._keys(group, values))
            except DmiError as e:
                if e.status != ROW_NOT_FOUND and failure is None:
                    failure = e
        if failure:
            raise failure

    @property
    def held(self):
        """Whether the provider still holds the subscription row."""
        try:
            self.session.row(PROVIDER_COMPONENT, self.subscription_group.id,
                             self._keys(self.subscription_group, self.keys), ids=[1])
            return True
        except DmiError as e:
            if e.status == ROW_NOT_FOUND:
                return False
            raise

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()
