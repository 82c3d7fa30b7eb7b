"""The results of orv_tracked's calls, as dataclasses read from the library's JSON documents
(schema 1, docs/cli-json.md). Times are the store's text form, ``YYYY-MM-DDTHH:MM:SSZ`` in UTC;
an absent value is ``None``."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

Json = Dict[str, Any]


@dataclass(frozen=True)
class Commit:
    """One commit."""

    id: str
    short_id: str
    committed_ts: str
    subject: str

    @classmethod
    def from_json(cls, data: Json) -> "Commit":
        return cls(data["id"], data["short_id"], data["committed_ts"], data["subject"])


@dataclass(frozen=True)
class StampedCommit(Commit):
    """A commit of an agent's branch and the stamp its trailers carry (None where a trailer is
    absent: the seed commit has none)."""

    machine: Optional[str] = None
    project: Optional[str] = None
    branch: Optional[str] = None
    head_sha: Optional[str] = None
    head_subject: Optional[str] = None

    @classmethod
    def from_json(cls, data: Json) -> "StampedCommit":
        return cls(data["id"], data["short_id"], data["committed_ts"], data["subject"],
                   data["machine"], data["project"], data["branch"], data["head_sha"],
                   data["head_subject"])


@dataclass(frozen=True)
class AgentSyncRecord:
    """An agent's own sync record: failures of its branch alone, which hold back this agent
    only."""

    last_success_ts: Optional[str]
    consecutive_failures: int
    last_failure_ts: Optional[str]
    last_failure_reason: Optional[str]
    next_retry_after_ts: Optional[str]

    @classmethod
    def from_json(cls, data: Json) -> "AgentSyncRecord":
        return cls(data["last_success_ts"], data["consecutive_failures"],
                   data["last_failure_ts"], data["last_failure_reason"],
                   data["next_retry_after_ts"])


@dataclass(frozen=True)
class Agent:
    """One agent's worktree and how far its branch is from the remote. ``unpushed`` is None for
    a branch never pushed (see AgentSyncState.unpushed for a count that includes those)."""

    id: str
    branch: Optional[str]
    worktree: str
    last_commit: Optional[Commit]
    unpushed: Optional[int]
    sync: AgentSyncRecord

    @classmethod
    def from_json(cls, data: Json) -> "Agent":
        last = data["last_commit"]
        return cls(data["id"], data["branch"], data["worktree"],
                   Commit.from_json(last) if last is not None else None, data["unpushed"],
                   AgentSyncRecord.from_json(data["sync"]))


@dataclass(frozen=True)
class SyncRecord:
    """The store-wide sync record, member for member as settings.json holds it (the URL's
    password shown as ``***``)."""

    state: str
    remote_url: Optional[str]
    last_prompted_ts: Optional[str]
    remind_after_ts: Optional[str]
    acked_ts: Optional[str]
    consecutive_failures: int
    recovered_aborts: int
    last_failure_ts: Optional[str]
    last_failure_reason: Optional[str]
    next_retry_after_ts: Optional[str]

    @classmethod
    def from_json(cls, data: Json) -> "SyncRecord":
        return cls(data["state"], data["remote_url"], data["last_prompted_ts"],
                   data["remind_after_ts"], data["acked_ts"], data["consecutive_failures"],
                   data["recovered_aborts"], data["last_failure_ts"],
                   data["last_failure_reason"], data["next_retry_after_ts"])


@dataclass(frozen=True)
class AgentSyncState:
    """One agent's sync state: its own record, and its commits the remote lacks (a branch never
    pushed counted whole; None when git cannot count them)."""

    id: str
    sync: AgentSyncRecord
    unpushed: Optional[int]

    @classmethod
    def from_json(cls, data: Json) -> "AgentSyncState":
        return cls(data["id"], AgentSyncRecord.from_json(data["sync"]), data["unpushed"])


@dataclass(frozen=True)
class SyncStatus:
    """The store-wide record, the store's origin, and (when asked for) one agent's state."""

    sync: SyncRecord
    origin_url: Optional[str]
    origin_differs: bool
    agent: Optional[AgentSyncState] = None

    @classmethod
    def from_json(cls, data: Json) -> "SyncStatus":
        agent = data.get("agent")
        return cls(SyncRecord.from_json(data["sync"]), data["origin_url"], data["origin_differs"],
                   AgentSyncState.from_json(agent) if agent is not None else None)


@dataclass(frozen=True)
class ErrorInfo:
    """A failure inside a result (a sync step's, or one agent's in sync_pending)."""

    code: str
    message: str

    @classmethod
    def from_json(cls, data: Optional[Json]) -> "Optional[ErrorInfo]":
        return cls(data["code"], data["message"]) if data is not None else None


@dataclass(frozen=True)
class SyncStep:
    """How one step of a sync went."""

    ran: bool
    error: Optional[ErrorInfo]

    @property
    def succeeded(self) -> bool:
        return self.ran and self.error is None

    @classmethod
    def from_json(cls, data: Json) -> "SyncStep":
        return cls(data["ran"], ErrorInfo.from_json(data["error"]))


@dataclass(frozen=True)
class SyncReport:
    """What one sync did. ``gate`` is "run" when it ran, else why not ("not_enabled",
    "backing_off", "agent_backing_off"); ``failure_scope`` says which record a failure went to
    ("none", "remote", "branch")."""

    gate: str
    retry_after: Optional[str]
    fetch: SyncStep
    rebase: SyncStep
    push: SyncStep
    lost_races: int
    failure_scope: str
    failure_reason: Optional[str]
    recorded: bool
    held_back: List[str] = field(default_factory=list)
    clashes: List[str] = field(default_factory=list)
    succeeded: bool = False

    @classmethod
    def from_json(cls, data: Json) -> "SyncReport":
        return cls(data["gate"], data["retry_after_ts"], SyncStep.from_json(data["fetch"]),
                   SyncStep.from_json(data["rebase"]), SyncStep.from_json(data["push"]),
                   data["lost_races"], data["failure_scope"], data["failure_reason"],
                   data["recorded"], list(data["held_back"]), list(data["clashes"]),
                   data["succeeded"])


@dataclass(frozen=True)
class CommitResult:
    """What a payload commit made, and what its sync did. The commit stands whatever the sync
    did: check ``sync.succeeded`` to know whether it reached the remote."""

    agent: str
    branch: str
    commit_id: str
    short_id: str
    subject: str
    sync: SyncReport

    @classmethod
    def from_json(cls, data: Json) -> "CommitResult":
        return cls(data["agent"], data["branch"], data["commit_id"], data["short_id"],
                   data["subject"], SyncReport.from_json(data["sync"]))


@dataclass(frozen=True)
class PendingSync:
    """What sync_pending did for one agent: its report, or the error that stopped it."""

    agent: str
    sync: Optional[SyncReport]
    error: Optional[ErrorInfo]

    @classmethod
    def from_json(cls, data: Json) -> "PendingSync":
        report = data["sync"]
        return cls(data["agent"], SyncReport.from_json(report) if report is not None else None,
                   ErrorInfo.from_json(data["error"]))


@dataclass(frozen=True)
class OriginChange:
    """What enable_sync did to the store's origin: "no_store", "unchanged", "moved" or
    "added"; ``previous_url`` is the URL replaced and ``remote_url`` the one now stored
    (passwords as ``***``)."""

    origin: str
    previous_url: Optional[str]
    remote_url: str = ""

    @classmethod
    def from_json(cls, data: Json) -> "OriginChange":
        return cls(data["origin"]["change"], data["origin"]["previous_url"], data["remote_url"])
