"""Listener: the indications of providers delivered to Python callables.

The library calls its callbacks on its own threads. Each callback holds the GIL only to copy
the indication's records into an Indication and put it on the queue of every handler of
that kind; each handler has its own thread that calls it, so a slow handler holds up only
itself, and the provider's delivery is answered at once."""

import atexit
import ctypes
import queue
import threading
from dataclasses import dataclass

from . import _records as r
from . import records
from ._library import lib
from .errors import check
from .session import call_with_reply
from .values import DmiDate, Keep, text

KINDS = {  # the name of each kind of indication: the callback slot it comes from
    'event': 'DmiDeliverEvent', 'component_added': 'DmiComponentAdded',
    'component_deleted': 'DmiComponentDeleted', 'language_added': 'DmiLanguageAdded',
    'language_deleted': 'DmiLanguageDeleted', 'group_added': 'DmiGroupAdded',
    'group_deleted': 'DmiGroupDeleted', 'subscription_notice': 'DmiSubscriptionNotice',
}


@dataclass(frozen=True)
class Indication:
    """One indication. kind: a key of KINDS; handle: the subscriber id it was sent for;
    sender: the provider's address text; the rest as the kind has them (None otherwise):
    comp_id, group_id, language, component (Component), group (Group), timestamp (DmiDate),
    rows ([Row], of an event), row (Row, of a notice) and expired (bool, of a notice)."""
    kind: str
    handle: int
    sender: str
    comp_id: int = None
    group_id: int = None
    language: str = None
    component: records.Component = None
    group: records.Group = None
    timestamp: DmiDate = None
    rows: list = None
    row: records.Row = None
    expired: bool = None


def _sender(p):
    return text(p.contents.address) if p else None


def _stamp(p):
    return DmiDate(ctypes.string_at(ctypes.addressof(p.contents), 25).decode('ascii', 'replace')) if p else None


# Each builds the Indication's own fields from the callback's arguments after the sender.
_FIELDS = {
    'event': lambda language, comp, stamp, data: dict(language=text(language), comp_id=comp,
                                                      timestamp=_stamp(stamp), rows=records.rows(data)),
    'component_added': lambda info: dict(component=records.component(info.contents) if info else None,
                                         comp_id=info.contents.id if info else None),
    'component_deleted': lambda comp: dict(comp_id=comp),
    'language_added': lambda comp, language: dict(comp_id=comp, language=text(language)),
    'language_deleted': lambda comp, language: dict(comp_id=comp, language=text(language)),
    'group_added': lambda comp, info: dict(comp_id=comp, group=records.group(info.contents) if info else None,
                                           group_id=info.contents.id if info else None),
    'group_deleted': lambda comp, group: dict(comp_id=comp, group_id=group),
    'subscription_notice': lambda expired, row: dict(expired=bool(expired),
                                                     row=records.row(row.contents) if row else None),
}


class _Handler:
    """A callable with its own queue and thread."""

    def __init__(self, kind, function):
        self.kind, self.function = kind, function
        self.queue = queue.SimpleQueue()
        self.failures = []
        self.thread = threading.Thread(target=self._run, name='dmiclient-' + kind, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            indication = self.queue.get()
            if indication is None:
                return
            try:
                self.function(indication)
            except Exception as e:  # a handler's fault must not end its thread
                self.failures.append(e)

    def end(self):
        self.queue.put(None)
        if self.thread is not threading.current_thread():
            self.thread.join()


class Listener:
    """Receives the indications of every provider this process subscribed with. One listens
    at a time in a process. A context manager: it listens inside the with block.

        with dmiclient.Listener() as listener:
            listener.on('component_added', lambda ind: print(ind.component))
    """

    _running = None

    def __init__(self):
        self._handlers = {kind: [] for kind in KINDS}
        self._lock = threading.Lock()
        self._table = None

    def on(self, kind, function):
        """Calls function(Indication) on its own thread for each indication of `kind` (a key of
        KINDS); may be called before or while listening."""
        if kind not in KINDS:
            raise ValueError('no kind of indication %r; the kinds: %s' % (kind, ', '.join(KINDS)))
        handler = _Handler(kind, function)
        with self._lock:
            self._handlers[kind].append(handler)
        return handler

    def _callback(self, kind):
        def deliver(handle, sender, *arguments):
            try:
                indication = Indication(kind, handle, _sender(sender), **_FIELDS[kind](*arguments))
            except Exception:  # a record that cannot be read is answered like any other
                return 0
            with self._lock:
                handlers = list(self._handlers[kind])
            for handler in handlers:
                handler.queue.put(indication)
            return 0
        return r.CALLBACK_TYPES[KINDS[kind]](deliver)

    def start(self):
        """Starts listening on every transport of the library; DmiError when it cannot (no
        endpoint mapper on this host: DMIERR_RPC_OTHER_FAILURE)."""
        if Listener._running is not None:
            raise RuntimeError('a Listener already listens in this process')
        self._table = r.DmiIndicationCallbacks(*(self._callback(kind) for kind in KINDS))
        check('DmiStartDeliverIndications', lib.DmiStartDeliverIndications(0, ctypes.byref(self._table)))
        Listener._running = self

    def stop(self):
        """Stops listening, then ends every handler's thread once it has handled what it was
        given. Do not call it from a handler."""
        if Listener._running is not self:
            return
        lib.DmiStopDeliverIndications(0)  # no callback runs once it returns
        Listener._running = None
        self._table = None
        with self._lock:
            handlers = [h for kind in self._handlers.values() for h in kind]
            self._handlers = {kind: [] for kind in KINDS}
        for handler in handlers:
            handler.end()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *failure):
        self.stop()

    def address(self, transport='ncacn_ip_tcp'):
        """The address text the listener reports for `transport`, e.g. '127.0.0.1[40811]'."""
        keep = Keep()
        return call_with_reply('DmiGetSubscriptionAddress', r.DmiString, text, 0, keep.string(transport))


@atexit.register
def _stop_at_exit():
    """A listener left running is stopped before the interpreter goes, so that no callback
    of the library enters it while it ends."""
    if Listener._running is not None:
        Listener._running.stop()


def transport_types():
    """The library's protocol sequences, in its order."""
    from .session import call_with_reply
    return call_with_reply('DmiListTransportTypes', r.DmiStringList, records.strings, 0)
