"""Loading liborv_tracked and calling its C interface (orv/tracked.h) with ctypes.

ctypes releases the GIL for the duration of every call of a CDLL, so other Python threads run
while git does. The thread's last error is read in the thread that made the call, as the C
interface keeps it per thread.
"""

from __future__ import annotations

import ctypes
import os
import queue
import signal
import threading
from typing import Any, Callable, List, Optional, Tuple

from .errors import error_for

#: The C interface's major version this package speaks.
ABI_MAJOR = 1
#: The library's soname: 0.2 is the version before 1.0 whose binary interface this package has.
SONAME = "liborv_tracked.so.0.2"
#: The variable that names the library file to load, before any other place.
LIBRARY_VARIABLE = "ORV_TRACKED_LIBRARY"


class _File(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("bytes", ctypes.c_void_p), ("size", ctypes.c_size_t)]


def _candidates() -> List[str]:
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        # Named on purpose: no other place is tried, so a wrong name is not hidden.
        return [named]
    places: List[str] = []
    try:
        from ._install import LIBDIR  # written by `cmake --install`
        places.append(os.path.join(LIBDIR, SONAME))
    except ImportError:
        pass
    places.append(SONAME)
    return places


def _load() -> ctypes.CDLL:
    failures = []
    for place in _candidates():
        try:
            return ctypes.CDLL(place)
        except OSError as error:
            failures.append(f"{place}: {error}")
    raise ImportError("orv_tracked cannot load liborv_tracked (set " + LIBRARY_VARIABLE +
                      " to its path): " + "; ".join(failures))


def _declare(lib: ctypes.CDLL) -> None:
    c_int, c_char_p, c_void_p = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p
    out = ctypes.POINTER(c_void_p)
    signatures = {
        "orv_tracked_abi_version": (ctypes.c_uint32, []),
        "orv_tracked_version": (c_char_p, []),
        "orv_tracked_status_name": (c_char_p, [c_int]),
        "orv_tracked_last_error": (c_int, []),
        "orv_tracked_last_error_message": (c_char_p, []),
        "orv_tracked_free": (None, [c_void_p]),
        "orv_tracked_home": (c_int, [out]),
        "orv_tracked_ensure_agent": (c_int, [c_char_p, out]),
        "orv_tracked_commit_files": (c_int, [c_char_p, ctypes.POINTER(_File), ctypes.c_size_t,
                                             c_char_p, c_char_p, out]),
        "orv_tracked_commit_paths": (c_int, [c_char_p, ctypes.POINTER(c_char_p),
                                             ctypes.c_size_t, c_char_p, c_char_p, out]),
        "orv_tracked_sync_agent": (c_int, [c_char_p, c_int, out]),
        "orv_tracked_sync_pending": (c_int, [c_int, out]),
        "orv_tracked_sync_status": (c_int, [c_char_p, out]),
        "orv_tracked_sync_enable": (c_int, [c_char_p, out]),
        "orv_tracked_sync_disable": (c_int, []),
        "orv_tracked_agents": (c_int, [out]),
        "orv_tracked_agent_status": (c_int, [c_char_p, out]),
        "orv_tracked_log": (c_int, [c_char_p, ctypes.c_int64, out]),
        "orv_tracked_cancel": (None, []),
        "orv_tracked_resume": (None, []),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


lib = _load()
_declare(lib)
if lib.orv_tracked_abi_version() >> 16 != ABI_MAJOR:
    raise ImportError(f"liborv_tracked speaks C ABI {lib.orv_tracked_abi_version() >> 16}, "
                      f"this package {ABI_MAJOR}")


def text(value: "str | os.PathLike[str]") -> bytes:
    """A text or path argument as the C interface takes it: UTF-8 (a path's undecodable bytes
    kept as they are)."""
    return os.fspath(value).encode("utf-8", "surrogateescape")


# What a call gives back from the thread that made it: its status, the thread's last error
# (name, message), and the text it handed out (None when there is none).
Outcome = Tuple[int, str, str, Optional[str]]


def _invoke(function: Callable[..., int], args: Tuple[Any, ...], wants_out: bool) -> Outcome:
    handed = ctypes.c_void_p()
    status = function(*args, ctypes.byref(handed)) if wants_out else function(*args)
    if status != 0:
        name = lib.orv_tracked_status_name(status).decode("utf-8")
        message = (lib.orv_tracked_last_error_message() or b"").decode("utf-8", "replace")
        return status, name, message, None
    result = None
    if handed.value:
        try:
            result = ctypes.string_at(handed.value).decode("utf-8")
        finally:
            lib.orv_tracked_free(handed.value)
    return status, "", "", result


# Ctrl-C and the calls in flight. Python runs its SIGINT handler in the main thread, between
# bytecodes (a wait on a lock is interrupted for it). The package's handler cancels every git run
# of the process (orv_tracked_cancel) when calls are in flight, in whatever thread, and then does
# what the handler before it did (KeyboardInterrupt). The last call to return ends the
# cancellation (orv_tracked_resume), so that the module goes on; a cancellation nobody was left
# to end is ended by the next call before it starts.
_lock = threading.Lock()
_in_flight = 0
# Set by the handler, which takes no lock: it may run while the main thread holds _lock.
_cancelled_by_interrupt = False


def _interrupt_cancels() -> None:
    global _cancelled_by_interrupt
    _cancelled_by_interrupt = True
    lib.orv_tracked_cancel()


def _enter() -> None:
    global _in_flight, _cancelled_by_interrupt
    with _lock:
        if _in_flight == 0 and _cancelled_by_interrupt:
            _cancelled_by_interrupt = False
            lib.orv_tracked_resume()
        _in_flight += 1


def _leave() -> None:
    global _in_flight, _cancelled_by_interrupt
    with _lock:
        _in_flight -= 1
        if _in_flight == 0 and _cancelled_by_interrupt:
            _cancelled_by_interrupt = False
            lib.orv_tracked_resume()


def _install_interrupt_handler() -> None:
    if threading.current_thread() is not threading.main_thread():
        return  # only the main thread may set a handler; calls from it still cancel (below)
    previous = signal.getsignal(signal.SIGINT)
    if previous is not signal.default_int_handler:
        return  # the host has a handler of its own: it calls cancel() itself if it wants

    def on_interrupt(signum: int, frame: Any) -> None:
        if _in_flight > 0:
            _interrupt_cancels()
        previous(signum, frame)

    signal.signal(signal.SIGINT, on_interrupt)


_install_interrupt_handler()


def _offloaded() -> bool:
    # A main thread blocked in git would see Ctrl-C only when the call returns: there the call
    # runs in a thread of its own while the main thread waits, free to hear it.
    return (threading.current_thread() is threading.main_thread() and
            signal.getsignal(signal.SIGINT) not in (signal.SIG_IGN, signal.SIG_DFL, None))


def _wait_out(done: threading.Event) -> None:
    while True:
        try:
            done.wait()
            return
        except KeyboardInterrupt:
            # Already cancelling: a second Ctrl-C hurries nothing.
            pass


class _Job:
    """A call the main thread hands to its runner thread."""

    def __init__(self, function: Callable[..., int], args: Tuple[Any, ...],
                 wants_out: bool) -> None:
        self.function, self.args, self.wants_out = function, args, wants_out
        self.outcome: Optional[Outcome] = None
        self.failure: Optional[BaseException] = None
        # An event of our own, not Thread.join: a join that Ctrl-C interrupts can take the
        # thread for finished while it still runs (CPython before 3.13).
        self.done = threading.Event()

    def run(self) -> None:
        try:
            self.outcome = _invoke(self.function, self.args, self.wants_out)
        except BaseException as error:  # handed to the main thread
            self.failure = error
        finally:
            self.done.set()


_runner_queue: "Optional[queue.SimpleQueue[_Job]]" = None


def _main_runner() -> "queue.SimpleQueue[_Job]":
    # One thread for the main thread's calls, started on the first: the main thread makes one
    # call at a time, and a thread kept costs less per call than a thread started.
    global _runner_queue
    if _runner_queue is None:
        jobs: "queue.SimpleQueue[_Job]" = queue.SimpleQueue()

        def serve() -> None:
            while True:
                jobs.get().run()

        threading.Thread(target=serve, name="orv_tracked main-thread calls", daemon=True).start()
        _runner_queue = jobs
    return _runner_queue


def call(function: Callable[..., int], *args: Any, wants_out: bool = True) -> Optional[str]:
    """Calls `function` of the C interface with `args` (and the out parameter when
    `wants_out`), raises the exception of a failed status, and gives the text handed out.

    Ctrl-C while calls run cancels every git run of the process: the calls in flight raise
    CancelledError (or, in the main thread, KeyboardInterrupt once the call has returned), and
    the calls after them work again."""
    _enter()
    try:
        if not _offloaded():
            outcome = _invoke(function, args, wants_out)
        else:
            job = _Job(function, args, wants_out)
            _main_runner().put(job)
            try:
                job.done.wait()
            except KeyboardInterrupt:
                # A host handler of its own raised it without cancelling: cancel here.
                _interrupt_cancels()
                _wait_out(job.done)
                raise
            if job.failure is not None:
                raise job.failure
            assert job.outcome is not None
            outcome = job.outcome
    finally:
        _leave()
    status, name, message, result = outcome
    if status != 0:
        raise error_for(status, name, message)
    return result
