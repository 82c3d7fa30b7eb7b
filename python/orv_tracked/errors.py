"""The exceptions of orv_tracked: one class per status code of the C interface.

Every failure raises a subclass of :class:`TrackedError`, whose ``code`` is the C status
(negative), ``name`` the code's name ("nothing_to_commit", "agent_busy", ...) and ``message``
the library's message. Catch the subclass for the failures a runtime treats apart (retry on
:class:`AgentBusyError`, ignore :class:`NothingToCommitError`, alert on the rest).
"""

from __future__ import annotations

from typing import Dict, Type


class TrackedError(Exception):
    """A call of the library failed; the base of every orv_tracked exception."""

    #: The C interface's status for this class (ORV_TRACKED_E...).
    code: int = 0
    #: The status's name, as orv_tracked_status_name gives it.
    name: str = ""

    def __init__(self, message: str, code: int | None = None, name: str | None = None) -> None:
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code
        if name is not None:
            self.name = name

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r}, code={self.code}, name={self.name!r})"


def _error(class_name: str, code: int, name: str, doc: str) -> Type[TrackedError]:
    cls = type(class_name, (TrackedError,), {"code": code, "name": name, "__doc__": doc})
    return cls


GitFailedError = _error("GitFailedError", -1, "git_failed",
                        "git ran and refused, or failed in a way no other code names.")
NothingToCommitError = _error("NothingToCommitError", -2, "nothing_to_commit",
                              "The commit had no change to record (an unchanged file).")
PathRefusedError = _error("PathRefusedError", -3, "path_refused",
                          "A payload path that is absolute, climbs out with '..', passes through "
                          "a symbolic link or names something inside '.git'.")
AgentBusyError = _error("AgentBusyError", -4, "agent_busy",
                        "Another process holds the agent's lock.")
TimedOutError = _error("TimedOutError", -5, "timed_out",
                       "A git run overran its time limit and was stopped.")
CancelledError = _error("CancelledError", -6, "cancelled",
                        "cancel() (or Ctrl-C in the host) stopped the call.")
GitMissingError = _error("GitMissingError", -7, "git_missing",
                         "git is not installed, or not on the search path.")
SpawnFailedError = _error("SpawnFailedError", -8, "spawn_failed",
                          "git could not be started for another reason (no processes or "
                          "descriptors left).")
StoreIoError = _error("StoreIoError", -9, "io",
                      "Reading or writing the library's own files failed.")
InvalidIdError = _error("InvalidIdError", -10, "invalid_id",
                        "An agent id outside [A-Za-z0-9_-]+.")
WorktreeFailedError = _error("WorktreeFailedError", -11, "worktree_failed",
                             "The agent's worktree could not be made, or is missing.")
InvalidTriggerError = _error("InvalidTriggerError", -12, "invalid_trigger",
                             "A trigger name outside boot|pulse|commune|signoff.")
StoreDamagedError = _error("StoreDamagedError", -13, "store_damaged",
                           "The seed repository or a worktree is damaged.")
InvalidArgumentError = _error("InvalidArgumentError", -100, "invalid_argument",
                              "An argument the C interface refused.")
FatalError = _error("FatalError", -101, "fatal",
                    "A broken environment: no usable home directory.")
OutOfMemoryError = _error("OutOfMemoryError", -102, "out_of_memory",
                          "The library ran out of memory.")
InternalError = _error("InternalError", -103, "internal",
                       "A failure of the library itself.")

#: Each status code's class.
ERROR_CLASSES: Dict[int, Type[TrackedError]] = {
    cls.code: cls
    for cls in (GitFailedError, NothingToCommitError, PathRefusedError, AgentBusyError,
                TimedOutError, CancelledError, GitMissingError, SpawnFailedError, StoreIoError,
                InvalidIdError, WorktreeFailedError, InvalidTriggerError, StoreDamagedError,
                InvalidArgumentError, FatalError, OutOfMemoryError, InternalError)
}


def error_for(code: int, name: str, message: str) -> TrackedError:
    """The exception for a failed call's status; a code this package does not know (a newer
    library) gives a plain TrackedError carrying it."""
    cls = ERROR_CLASSES.get(code)
    if cls is None:
        return TrackedError(message, code=code, name=name)
    return cls(message)
