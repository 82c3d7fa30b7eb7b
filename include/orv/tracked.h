/* orv-tracked's C interface: the calls an agent runtime needs, for C and for any language that
 * can call C (Python's ctypes, Rust's FFI, Node's N-API, ...). Plain C99; compiles as C++ too.
 *
 * Conventions, the same for every call:
 *   - Texts in and out are UTF-8, NUL-terminated. A NULL where a text is required gives
 *     ORV_TRACKED_EINVALID_ARGUMENT.
 *   - Each call returns a status: ORV_TRACKED_OK (0), or a negative code. Codes -1 to -13 are
 *     the library's error codes (orv::ErrorCode, negated); the codes from -100 down belong to
 *     this interface (a bad argument, a broken environment, memory exhausted, a failure of the
 *     library itself).
 *   - Every call sets the calling thread's last error: its code and message after a failure,
 *     nothing (ORV_TRACKED_OK, "") after a success. orv_tracked_last_error_message() gives it.
 *   - Results are UTF-8 JSON documents (schema 1, written down in docs/cli-json.md: the
 *     documents `orv-tracked ... --json` prints, and a few of this interface's own) handed out
 *     through a `char **out` parameter, which may be NULL when the caller does not want the
 *     result. Each is allocated by the library and freed with orv_tracked_free(); on failure
 *     *out is set to NULL.
 *   - No C++ exception crosses this interface, and nothing it hands out is owned by the C++
 *     runtime of the caller.
 *   - Every call but the cancellation ones may block on git (local runs of up to a few seconds;
 *     a sync talks to the remote, up to 30 s per step). They are thread-safe: calls for one
 *     agent take turns on its lock, calls for different agents run side by side.
 *
 * Versioning: within one major ABI version, calls and codes are only added, never changed or
 * removed; orv_tracked_abi_version() tells the version of the library that was loaded. */
#ifndef ORV_TRACKED_H
#define ORV_TRACKED_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(ORV_TRACKED_STATIC)
#define ORV_TRACKED_C_API
#elif defined(ORV_TRACKED_BUILDING)
#define ORV_TRACKED_C_API __declspec(dllexport)
#else
#define ORV_TRACKED_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define ORV_TRACKED_C_API __attribute__((visibility("default")))
#else
#define ORV_TRACKED_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI version of this header; compare with orv_tracked_abi_version() at run time. */
#define ORV_TRACKED_ABI_MAJOR 1
#define ORV_TRACKED_ABI_MINOR 0

/* Statuses. -1 to -13 mirror orv::ErrorCode; their names are orv_tracked_status_name()'s. */
enum {
  ORV_TRACKED_OK = 0,
  ORV_TRACKED_EGIT_FAILED = -1,        /* "git_failed": git refused, or failed otherwise */
  ORV_TRACKED_ENOTHING_TO_COMMIT = -2, /* "nothing_to_commit": no change to record */
  ORV_TRACKED_EPATH_REFUSED = -3,      /* "path_refused": absolute, "..", a link, ".git" */
  ORV_TRACKED_EAGENT_BUSY = -4,        /* "agent_busy": another process holds the agent's lock */
  ORV_TRACKED_ETIMED_OUT = -5,         /* "timed_out": a git run overran its limit */
  ORV_TRACKED_ECANCELLED = -6,         /* "cancelled": orv_tracked_cancel() stopped it */
  ORV_TRACKED_EGIT_MISSING = -7,       /* "git_missing": git is not installed or not on PATH */
  ORV_TRACKED_ESPAWN_FAILED = -8,      /* "spawn_failed": git could not be started otherwise */
  ORV_TRACKED_EIO = -9,                /* "io": the library's own files */
  ORV_TRACKED_EINVALID_ID = -10,       /* "invalid_id": an id outside [A-Za-z0-9_-]+ */
  ORV_TRACKED_EWORKTREE_FAILED = -11,  /* "worktree_failed": missing or not made */
  ORV_TRACKED_EINVALID_TRIGGER = -12,  /* "invalid_trigger" */
  ORV_TRACKED_ESTORE_DAMAGED = -13,    /* "store_damaged": the seed or a worktree is damaged */
  /* This interface's own. */
  ORV_TRACKED_EINVALID_ARGUMENT = -100, /* "invalid_argument": a NULL argument */
  ORV_TRACKED_EFATAL = -101,   /* "fatal": a broken environment (no usable home directory) */
  ORV_TRACKED_ENOMEM = -102,   /* "out_of_memory" */
  ORV_TRACKED_EINTERNAL = -103 /* "internal": a failure of the library itself */
};

/* A file of a payload: its path relative to the agent's worktree and its whole content (`size`
 * bytes at `bytes`, which may hold NUL bytes; NULL is allowed when `size` is 0). */
typedef struct orv_tracked_file {
  const char* path;
  const void* bytes;
  size_t size;
} orv_tracked_file;

/* (major << 16) | minor of the library loaded. Never fails, sets no error. */
ORV_TRACKED_C_API uint32_t orv_tracked_abi_version(void);

/* The library's version, "MAJOR.MINOR.PATCH"; static storage. Never fails, sets no error. */
ORV_TRACKED_C_API const char* orv_tracked_version(void);

/* The name of a status: "ok", the library's code names ("git_failed", "nothing_to_commit",
 * ...), "invalid_argument", "fatal", "out_of_memory", "internal"; "unknown" for any other
 * value. Static storage. Sets no error. */
ORV_TRACKED_C_API const char* orv_tracked_status_name(int status);

/* The calling thread's last status and its message ("" after a success). The text stays valid
 * until the thread's next call of this interface. Set no error. */
ORV_TRACKED_C_API int orv_tracked_last_error(void);
ORV_TRACKED_C_API const char* orv_tracked_last_error_message(void);

/* Frees what a call handed out; NULL is allowed. Sets no error. */
ORV_TRACKED_C_API void orv_tracked_free(char* text);

/* The home directory, created when missing (*out_path: its path as text). EFATAL when there is
 * no usable home. Runs no git. */
ORV_TRACKED_C_API int orv_tracked_home(char** out_path);

/* Makes sure the agent has its worktree (creating the store on first use) and gives its path.
 * EINVALID_ID, EWORKTREE_FAILED, EGIT_MISSING, ESPAWN_FAILED, EGIT_FAILED, ETIMED_OUT,
 * ECANCELLED, EIO, EFATAL. */
ORV_TRACKED_C_API int orv_tracked_ensure_agent(const char* agent, char** out_worktree);

/* Writes the `count` files into the agent's worktree and commits them with `message`, then
 * syncs the branch when sync is enabled, all under the agent's lock (orv::commit_agent_files).
 * `project_dir`: the project the commit's stamp describes; NULL or "" for the current
 * directory. *out_json: the commit document ({"schema", "agent", "branch", "commit_id",
 * "short_id", "subject", "sync": the sync report}, as `orv-tracked commit --json` prints). The
 * commit stands whatever its sync did: a failed sync is in the report, not the status.
 * EPATH_REFUSED before anything is written; ENOTHING_TO_COMMIT when the files hold what is
 * committed already; EAGENT_BUSY; and the errors of orv_tracked_ensure_agent. */
ORV_TRACKED_C_API int orv_tracked_commit_files(const char* agent, const orv_tracked_file* files,
                                               size_t count, const char* message,
                                               const char* project_dir, char** out_json);

/* Commits the `count` paths already in the agent's worktree (relative to it, or absolute;
 * literal names), as orv::commit_agent_payload does; the rest as orv_tracked_commit_files. */
ORV_TRACKED_C_API int orv_tracked_commit_paths(const char* agent, const char* const* paths,
                                               size_t count, const char* message,
                                               const char* project_dir, char** out_json);

/* Syncs the agent's branch now (orv::sync_agent_branch); `ignore_backoff` non-zero runs through
 * a back-off. *out_json: the sync report document ({"schema", "agent", "sync": the report}). A
 * sync that ran and failed, or that the gate stopped, is ORV_TRACKED_OK: the report says so.
 * The errors of orv_tracked_ensure_agent, and EAGENT_BUSY. */
ORV_TRACKED_C_API int orv_tracked_sync_agent(const char* agent, int ignore_backoff,
                                             char** out_json);

/* Syncs every agent with something to send (orv::sync_pending_agents), for a runtime that
 * starts again. *out_json: {"schema", "agents": [{"agent", "sync": report or null, "error":
 * null or {"code", "message"}}, ...]}. EIO when the agents' directory cannot be listed. */
ORV_TRACKED_C_API int orv_tracked_sync_pending(int ignore_backoff, char** out_json);

/* The store-wide sync record and the store's origin, and with `agent` non-NULL that agent's own
 * sync state: the document of `orv-tracked sync status [AGENT] --json`. With an agent:
 * EINVALID_ID, EWORKTREE_FAILED. */
ORV_TRACKED_C_API int orv_tracked_sync_status(const char* agent, char** out_json);

/* Enables sync with the remote at `url` (state "enabled", remote_url set, under the settings
 * lock) and points the store's origin at it. *out_json: {"schema", "remote_url", "origin":
 * {"change": "no_store", "unchanged", "moved" or "added", "previous_url": the URL replaced or
 * null}}, passwords as "***" (what `orv-tracked sync enable --json` prints). EIO when the record
 * cannot be saved; a git error when the origin cannot be changed (sync is enabled all the same). */
ORV_TRACKED_C_API int orv_tracked_sync_enable(const char* url, char** out_json);

/* Disables sync (state "declined"), keeping the rest of the record. EIO. */
ORV_TRACKED_C_API int orv_tracked_sync_disable(void);

/* Every agent with a worktree: the document of `orv-tracked agents --json`. EGIT_MISSING,
 * EGIT_FAILED, ETIMED_OUT, ECANCELLED, EIO. */
ORV_TRACKED_C_API int orv_tracked_agents(char** out_json);

/* One agent as `agents --json` shows it, in a document of its own: {"schema", "agent": {...}}.
 * EINVALID_ID, EWORKTREE_FAILED, and the errors of orv_tracked_agents. */
ORV_TRACKED_C_API int orv_tracked_agent_status(const char* agent, char** out_json);

/* The commits of the agent's branch, newest first, with their stamps, at most `max_count` (all
 * when negative): the document of `orv-tracked log AGENT --json`. Errors as
 * orv_tracked_agent_status. */
ORV_TRACKED_C_API int orv_tracked_log(const char* agent, int64_t max_count, char** out_json);

/* Cancels every git run of the process, in flight and later ones, until orv_tracked_resume():
 * calls in flight fail with ECANCELLED soon after. Async-signal-safe, callable from any thread
 * or a signal handler. Sets no error. */
ORV_TRACKED_C_API void orv_tracked_cancel(void);

/* Ends the cancellation: calls started after it run git again. May block briefly while
 * cancelled runs finish stopping. Not async-signal-safe. Sets no error. */
ORV_TRACKED_C_API void orv_tracked_resume(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORV_TRACKED_H */
