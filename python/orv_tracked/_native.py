"""Loading liborv_tracked and calling its C interface (orv/tracked.h) with ctypes.

ctypes releases the GIL for the duration of every call of a CDLL, so other Python threads run
while git does. The thread's last error is read in the thread that made the call, as the C
interface keeps it per thread.
"""

from __future__ import annotations

import ctypes
import os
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


def _interruptible() -> bool:
    # Python runs its SIGINT handler in the main thread only, and only between bytecodes: a
    # main thread blocked in git would see Ctrl-C when the call returns. There the call runs in
    # a thread of its own while the main thread waits, free to hear Ctrl-C and cancel it.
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


def call(function: Callable[..., int], *args: Any, wants_out: bool = True) -> Optional[str]:
    """Calls `function` of the C interface with `args` (and the out parameter when
    `wants_out`), raises the exception of a failed status, and gives the text handed out.

    Ctrl-C in the main thread while the call runs cancels every git run of the process
    (orv_tracked_cancel), waits for the call to return, ends the cancellation
    (orv_tracked_resume) so that later calls work, and raises KeyboardInterrupt."""
    if not _interruptible():
        outcome = _invoke(function, args, wants_out)
    else:
        box: List[Outcome] = []
        failure: List[BaseException] = []
        # An event of our own, not Thread.join: a join that Ctrl-C interrupts can take the
        # thread for finished while it still runs (CPython before 3.13).
        done = threading.Event()

        def run() -> None:
            try:
                box.append(_invoke(function, args, wants_out))
            except BaseException as error:  # handed to the caller's thread
                failure.append(error)
            finally:
                done.set()

        worker = threading.Thread(target=run, name="orv_tracked call", daemon=True)
        worker.start()
        try:
            done.wait()
        except KeyboardInterrupt:
            lib.orv_tracked_cancel()
            _wait_out(done)
            lib.orv_tracked_resume()
            raise
        if failure:
            raise failure[0]
        outcome = box[0]
    status, name, message, result = outcome
    if status != 0:
        raise error_for(status, name, message)
    return result
