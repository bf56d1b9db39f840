"""Indications from a real dmi-provider to Python callables, through a Subscription's rows."""

import os
import threading
import time

import pytest

import dmiclient

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_EVENT = 'DMICLIENT|Test Event|1.0'


def mif():
    with open(os.path.join(HERE, 'inventory.mif')) as f:
        return f.read()


class Inbox:
    """Indications a handler was given, to wait for."""

    def __init__(self):
        self.items, self.arrived = [], threading.Condition()

    def __call__(self, indication):
        with self.arrived:
            self.items.append(indication)
            self.arrived.notify_all()

    def wait(self, count=1, timeout=10):
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.items) >= count, timeout)
            return list(self.items)


@pytest.fixture
def listener():
    with dmiclient.Listener() as running:
        yield running


def subscription_rows(session):
    return [len(list(session.rows(1, group))) for group in (2, 3)]


def test_indications_reach_their_handlers(session, listener, provider):
    added, events = Inbox(), Inbox()
    listener.on('component_added', added)
    listener.on('event', events)
    with session.subscribe(listener, event_class=TEST_EVENT) as subscription:
        assert subscription.held and subscription_rows(session) == [1, 1]
        comp_id = session.add_component(mif())
        provider.raise_event()
        [indication] = added.wait()
        assert (indication.kind, indication.comp_id, indication.component.name) == ('component_added', comp_id,
                                                                                   'Test Inventory')
        assert indication.handle == os.getpid()
        [event] = events.wait()
        assert (event.comp_id, event.rows[0].class_name) == (1, TEST_EVENT)
        assert event.rows[0].values[3].startswith('test event')
        assert event.timestamp.datetime is not None
        session.delete_component(comp_id)
    assert not subscription.held and subscription_rows(session) == [0, 0], 'both rows are removed at the end'


def test_a_slow_handler_holds_up_only_itself(session, listener):
    release, slow, quick = threading.Event(), Inbox(), Inbox()
    listener.on('component_deleted', lambda indication: (release.wait(20), slow(indication)))
    listener.on('component_deleted', quick)
    listener.on('component_deleted', lambda indication: 1 / 0)  # a failing handler ends nothing
    with session.subscribe(listener):
        for _ in range(2):
            session.delete_component(session.add_component(mif()))
        assert len(quick.wait(2)) == 2
        assert slow.items == []
        release.set()
        assert len(slow.wait(2)) == 2


def test_a_subscription_that_cannot_be_completed_leaves_no_row(session, listener):
    with pytest.raises(TypeError):
        session.subscribe(listener, event_class=5)  # the filter row cannot be written
    assert subscription_rows(session) == [0, 0]


def test_rows_the_provider_removed_are_no_failure(session, listener):
    notices = Inbox()
    listener.on('subscription_notice', notices)
    with session.subscribe(listener, lifetime=2, warning=1) as subscription:
        found = notices.wait(2, timeout=15)
        assert [n.expired for n in found] == [False, True]
        deadline = time.monotonic() + 10
        while subscription.held and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not subscription.held
    assert subscription_rows(session) == [0, 0]


def test_listener_misuse(listener):
    with pytest.raises(ValueError):
        listener.on('component_renamed', print)
    with pytest.raises(RuntimeError):
        dmiclient.Listener().start()
    assert listener.address().startswith('127.0.0.1[')
    assert dmiclient.transport_types() == ['ncacn_ip_tcp', 'ncalrpc']
