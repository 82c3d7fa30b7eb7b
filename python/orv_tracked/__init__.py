"""orv_tracked: each AI agent's durable memory in git, synced with a remote.

The Python binding of liborv_tracked (its C interface, orv/tracked.h, through ctypes). Every
call may block on git; ctypes releases the GIL meanwhile, so other threads run. Calls are
thread-safe: calls for one agent take turns on its lock, calls for different agents run side
by side. A failure raises a subclass of :class:`TrackedError` (one per error code). Ctrl-C in
the main thread cancels the calls in flight (each raises :class:`CancelledError`, the main
thread's KeyboardInterrupt), and the module stays usable afterwards.

    import orv_tracked
    orv_tracked.enable_sync("https://example.invalid/memory.git")
    made = orv_tracked.commit_files("quill", {"memory.md": b"..."}, "remember")
    print(made.commit_id, made.sync.succeeded)
"""

from __future__ import annotations

import ctypes
import json
import os
from typing import Iterable, List, Mapping, Optional, Tuple, Union

from . import _native
from ._native import call, lib, text
from .errors import (ERROR_CLASSES, AgentBusyError, CancelledError, FatalError,
                     GitFailedError, GitMissingError, InternalError, InvalidArgumentError,
                     InvalidIdError, InvalidTriggerError, NothingToCommitError,
                     OutOfMemoryError, PathRefusedError, SpawnFailedError, StoreDamagedError,
                     StoreIoError, TimedOutError, TrackedError, WorktreeFailedError)
from .types import (Agent, AgentSyncRecord, AgentSyncState, Commit, CommitResult, ErrorInfo,
                    OriginChange, PendingSync, StampedCommit, SyncRecord, SyncReport,
                    SyncStatus, SyncStep)

__version__ = "0.2.0"

__all__ = [
    "abi_version", "library_version", "home", "ensure_agent", "commit_files", "commit_paths",
    "sync_agent", "sync_pending", "sync_status", "enable_sync", "disable_sync", "agents",
    "agent_status", "log", "cancel", "resume",
    "Agent", "AgentSyncRecord", "AgentSyncState", "Commit", "CommitResult", "ErrorInfo",
    "OriginChange", "PendingSync", "StampedCommit", "SyncRecord", "SyncReport", "SyncStatus",
    "SyncStep",
    "TrackedError", "GitFailedError", "NothingToCommitError", "PathRefusedError",
    "AgentBusyError", "TimedOutError", "CancelledError", "GitMissingError", "SpawnFailedError",
    "StoreIoError", "InvalidIdError", "WorktreeFailedError", "InvalidTriggerError",
    "StoreDamagedError", "InvalidArgumentError", "FatalError", "OutOfMemoryError",
    "InternalError", "ERROR_CLASSES",
]

PathLike = Union[str, "os.PathLike[str]"]
#: A payload: path (relative to the agent's worktree) -> content (bytes, or text written as
#: UTF-8), or a sequence of (path, content) pairs.
Files = Union[Mapping[str, Union[bytes, str]], Iterable[Tuple[str, Union[bytes, str]]]]


def _document(result: Optional[str]) -> dict:
    if result is None:
        raise InternalError("the library handed out no result")
    return json.loads(result)


def _address(data: bytes) -> Optional[int]:
    # The bytes object's own buffer, not a copy: valid while `data` lives.
    return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value if data else None


def _optional(value: Optional[PathLike]) -> Optional[bytes]:
    return text(value) if value is not None else None


def abi_version() -> Tuple[int, int]:
    """The C interface's (major, minor) version of the library loaded."""
    version = lib.orv_tracked_abi_version()
    return version >> 16, version & 0xFFFF


def library_version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return lib.orv_tracked_version().decode("ascii")


def home() -> str:
    """The home directory, created when missing. FatalError when there is no usable home."""
    return call(lib.orv_tracked_home) or ""


def ensure_agent(agent: str) -> str:
    """Makes sure the agent has its worktree (the store too, on first use); gives its path.
    InvalidIdError for a bad id; WorktreeFailedError, GitMissingError, ... otherwise."""
    return call(lib.orv_tracked_ensure_agent, text(agent)) or ""


def commit_files(agent: str, files: Files, message: str,
                 project_dir: Optional[PathLike] = None) -> CommitResult:
    """Writes the files into the agent's worktree and commits them with `message`, then syncs
    the branch when sync is enabled, all under the agent's lock. `project_dir`: the project the
    commit's stamp describes (default: the current directory). Raises PathRefusedError before
    anything is written, NothingToCommitError when the files are unchanged, AgentBusyError,
    CancelledError, ...; a sync that failed is in the result's ``sync``, not raised."""
    pairs = list(files.items()) if isinstance(files, Mapping) else list(files)
    keep: List[bytes] = []
    array = (_native._File * max(len(pairs), 1))()
    for i, (path, content) in enumerate(pairs):
        data = content.encode("utf-8") if isinstance(content, str) else bytes(content)
        name = text(path)
        keep.extend((name, data))
        array[i].path = name
        array[i].bytes = _address(data)
        array[i].size = len(data)
    result = call(lib.orv_tracked_commit_files, text(agent), array, len(pairs), text(message),
                  _optional(project_dir))
    return CommitResult.from_json(_document(result))


def commit_paths(agent: str, paths: Iterable[PathLike], message: str,
                 project_dir: Optional[PathLike] = None) -> CommitResult:
    """Commits files already in the agent's worktree (relative to it, or absolute; literal
    names), then syncs as commit_files does."""
    names = [text(path) for path in paths]
    array = (ctypes.c_char_p * max(len(names), 1))(*names)
    result = call(lib.orv_tracked_commit_paths, text(agent), array, len(names), text(message),
                  _optional(project_dir))
    return CommitResult.from_json(_document(result))


def sync_agent(agent: str, ignore_backoff: bool = False) -> SyncReport:
    """Syncs the agent's branch now, as after a commit; `ignore_backoff` runs through a
    back-off. A sync that failed or that the gate stopped is in the report, not raised."""
    result = call(lib.orv_tracked_sync_agent, text(agent), int(bool(ignore_backoff)))
    return SyncReport.from_json(_document(result)["sync"])


def sync_pending(ignore_backoff: bool = False) -> List[PendingSync]:
    """Syncs every agent with something to send, one after the other (a runtime calls this
    once at start-up); those with nothing pending are not listed."""
    result = call(lib.orv_tracked_sync_pending, int(bool(ignore_backoff)))
    return [PendingSync.from_json(entry) for entry in _document(result)["agents"]]


def sync_status(agent: Optional[str] = None) -> SyncStatus:
    """The store-wide sync record and the store's origin, with the agent's own sync state when
    `agent` is given (InvalidIdError, WorktreeFailedError for an agent without a worktree)."""
    result = call(lib.orv_tracked_sync_status, _optional(agent))
    return SyncStatus.from_json(_document(result))


def enable_sync(url: str) -> OriginChange:
    """Enables sync with the remote at `url` and points the store's origin at it."""
    return OriginChange.from_json(_document(call(lib.orv_tracked_sync_enable, text(url))))


def disable_sync() -> None:
    """Disables sync (state "declined"), keeping the rest of the record."""
    call(lib.orv_tracked_sync_disable, wants_out=False)


def agents() -> List[Agent]:
    """Every agent with a worktree, sorted by id."""
    return [Agent.from_json(entry) for entry in _document(call(lib.orv_tracked_agents))["agents"]]


def agent_status(agent: str) -> Agent:
    """One agent, as agents() shows it. WorktreeFailedError when it has no worktree."""
    return Agent.from_json(_document(call(lib.orv_tracked_agent_status, text(agent)))["agent"])


def log(agent: str, max_count: Optional[int] = None) -> List[StampedCommit]:
    """The commits of the agent's branch, newest first, with their stamps; at most `max_count`
    of them (all when None)."""
    limit = -1 if max_count is None else max(int(max_count), 0)
    result = call(lib.orv_tracked_log, text(agent), limit)
    return [StampedCommit.from_json(entry) for entry in _document(result)["commits"]]


def cancel() -> None:
    """Cancels every git run of the process, in flight and later, until resume(): the calls
    raise CancelledError. Callable from any thread (also a signal handler)."""
    lib.orv_tracked_cancel()


def resume() -> None:
    """Ends a cancellation: calls made after it run git again."""
    lib.orv_tracked_resume()
