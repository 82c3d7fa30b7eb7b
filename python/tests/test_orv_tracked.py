"""The Python package end to end, against the library built in this tree (ORV_TRACKED_LIBRARY):
sync to a bare remote, commits from threads, status and log, failures as their exception
classes, cancellation and Ctrl-C, and going on afterwards."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import orv_tracked
from orv_tracked import (CancelledError, InvalidIdError, NothingToCommitError,
                         PathRefusedError, TrackedError, WorktreeFailedError)

REAL_GIT = shutil.which("git")


def git(*args: str) -> str:
    return subprocess.run(["git", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


class Isolated(unittest.TestCase):
    """A home, a git configuration and a bare remote of the test's own; a project to stamp."""

    def setUp(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="orv-py-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        config = self.dir / "gitconfig"
        config.write_text("[user]\n\tname = test\n\temail = test@example.invalid\n")
        saved = {name: os.environ.get(name)
                 for name in ("ORV_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "PATH")}
        self.addCleanup(self._restore, saved)
        os.environ["ORV_HOME"] = str(self.dir / "home")
        os.environ["GIT_CONFIG_GLOBAL"] = str(config)
        os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
        self.remote = self.dir / "remote.git"
        git("init", "-q", "--bare", str(self.remote))
        self.project = self.dir / "project"
        git("init", "-q", str(self.project))
        git("-C", str(self.project), "commit", "-q", "--allow-empty", "-m", "project start")

    @staticmethod
    def _restore(saved: dict) -> None:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value

    def hang_git(self, seconds: int) -> Path:
        """Puts a git first on PATH whose fetch, while the returned marker file exists, says it
        started (marker + ".started") and sleeps `seconds` before running the real git. A
        fetch, whose time limit is long, so that only the cancellation can stop it early."""
        bin_dir = self.dir / "bin"
        bin_dir.mkdir(exist_ok=True)
        marker = self.dir / "hang"
        wrapper = bin_dir / "git"
        wrapper.write_text(textwrap.dedent(f"""\
            #!/bin/sh
            case " $* " in
              *" fetch "*) if [ -e '{marker}' ]; then : > '{marker}.started'; sleep {seconds}; fi ;;
            esac
            exec '{REAL_GIT}' "$@"
            """))
        wrapper.chmod(0o755)
        os.environ["PATH"] = f"{bin_dir}{os.pathsep}{os.environ['PATH']}"
        return marker


class EndToEnd(Isolated):
    def test_commits_from_threads_reach_the_remote_and_read_back(self) -> None:
        self.assertEqual(orv_tracked.abi_version()[0], 1)
        change = orv_tracked.enable_sync(str(self.remote))
        self.assertEqual(change.origin, "no_store")
        ids = ["quill", "wren", "robin", "lark"]

        def work(agent: str) -> list:
            return [orv_tracked.commit_files(agent, {"memory.md": f"{agent} {n}\n".encode(),
                                                     "notes/n.md": f"note {n}\n"},
                                             f"{agent} memory {n}", project_dir=self.project)
                    for n in range(3)]

        with ThreadPoolExecutor(max_workers=4) as pool:
            results = dict(zip(ids, pool.map(work, ids)))

        for agent, made in results.items():
            for n, result in enumerate(made):
                self.assertEqual(result.agent, agent)
                self.assertEqual(result.branch, f"a-{agent}")
                self.assertEqual(result.subject, f"{agent} memory {n}")
                self.assertTrue(result.sync.succeeded, result.sync)
                self.assertEqual(result.sync.gate, "run")
            # The remote holds the branch at the last commit.
            self.assertEqual(git("--git-dir", str(self.remote), "rev-parse", f"a-{agent}"),
                             made[-1].commit_id)

        listed = orv_tracked.agents()
        self.assertEqual([agent.id for agent in listed], sorted(ids))
        for agent in listed:
            self.assertEqual(agent.branch, f"a-{agent.id}")
            self.assertEqual(agent.unpushed, 0)
            self.assertIsNotNone(agent.last_commit)
            self.assertEqual(agent.last_commit.id, results[agent.id][-1].commit_id)
            self.assertEqual(agent.last_commit.subject, f"{agent.id} memory 2")
            self.assertEqual(agent.sync.consecutive_failures, 0)
            self.assertEqual(Path(agent.worktree, "memory.md").read_bytes(),
                             f"{agent.id} 2\n".encode())
        self.assertEqual(orv_tracked.agent_status("wren"),
                         next(agent for agent in listed if agent.id == "wren"))

        history = orv_tracked.log("quill")
        self.assertEqual([c.subject for c in history],
                         ["quill memory 2", "quill memory 1", "quill memory 0",
                          "init: tracked seed"])
        self.assertEqual(history[0].id, results["quill"][-1].commit_id)
        self.assertEqual(history[0].project, "project")
        self.assertEqual(history[0].branch, git("-C", str(self.project), "branch",
                                                "--show-current"))
        self.assertEqual(history[0].head_sha, git("-C", str(self.project), "rev-parse", "HEAD"))
        self.assertIsNone(history[-1].machine, "the seed commit carries no stamp")
        self.assertEqual(len(orv_tracked.log("quill", max_count=1)), 1)

        status = orv_tracked.sync_status("quill")
        self.assertEqual(status.sync.state, "enabled")
        self.assertEqual(status.sync.remote_url, str(self.remote))
        self.assertEqual(status.origin_url, str(self.remote))
        self.assertFalse(status.origin_differs)
        self.assertIsNotNone(status.agent)
        self.assertEqual(status.agent.id, "quill")
        self.assertEqual(status.agent.unpushed, 0)
        self.assertIsNone(orv_tracked.sync_status().agent)
        self.assertEqual(orv_tracked.sync_pending(), [], "nothing left to send")

        orv_tracked.disable_sync()
        self.assertEqual(orv_tracked.sync_status().sync.state, "declined")
        worktree = Path(orv_tracked.ensure_agent("quill"))
        (worktree / "later.md").write_text("later\n")
        kept = orv_tracked.commit_paths("quill", ["later.md"], "kept back")
        self.assertEqual(kept.sync.gate, "not_enabled")
        self.assertFalse(kept.sync.succeeded)
        self.assertEqual(orv_tracked.agent_status("quill").unpushed, 1)

        orv_tracked.enable_sync(str(self.remote))
        pending = orv_tracked.sync_pending()
        self.assertEqual([p.agent for p in pending], ["quill"])
        self.assertTrue(pending[0].sync.succeeded)
        self.assertIsNone(pending[0].error)
        self.assertEqual(orv_tracked.sync_agent("quill").push.ran, True)

    def test_a_home_under_the_variable(self) -> None:
        self.assertEqual(orv_tracked.home(), os.environ["ORV_HOME"])


class Failures(Isolated):
    def test_each_failure_raises_the_class_of_its_code(self) -> None:
        orv_tracked.commit_files("quill", {"a.md": b"a\n"}, "first")
        cases = [
            (lambda: orv_tracked.ensure_agent("a b"), InvalidIdError, -10, "invalid_id",
             "invalid id"),
            (lambda: orv_tracked.commit_files("quill", {"a.md": b"a\n"}, "again"),
             NothingToCommitError, -2, "nothing_to_commit", "nothing to commit"),
            (lambda: orv_tracked.commit_files("quill", {"../out.md": b"x"}, "out"),
             PathRefusedError, -3, "path_refused", "../out.md"),
            (lambda: orv_tracked.log("wren"), WorktreeFailedError, -11, "worktree_failed",
             "wren"),
            (lambda: orv_tracked.sync_status("wren"), WorktreeFailedError, -11,
             "worktree_failed", "wren"),
        ]
        for call, cls, code, name, text in cases:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(cls) as raised:
                    call()
                self.assertIsInstance(raised.exception, TrackedError)
                self.assertEqual(raised.exception.code, code)
                self.assertEqual(raised.exception.name, name)
                self.assertIn(text, raised.exception.message)
        self.assertFalse((self.dir / "home" / "psyches" / "tracked" / "agents" / "out.md")
                         .exists(), "a refused path writes nothing")
        # Every code the library names has its class, with the library's name.
        for code, cls in orv_tracked.ERROR_CLASSES.items():
            self.assertEqual(orv_tracked._native.lib.orv_tracked_status_name(code).decode(),
                             cls.name)


class Cancellation(Isolated):
    def test_a_cancelled_call_raises_and_the_next_after_resume_works(self) -> None:
        orv_tracked.ensure_agent("quill")
        orv_tracked.cancel()
        try:
            with self.assertRaises(CancelledError):
                orv_tracked.commit_files("quill", {"a.md": b"a\n"}, "cancelled")
        finally:
            orv_tracked.resume()
        made = orv_tracked.commit_files("quill", {"a.md": b"a\n"}, "after resume")
        self.assertEqual(orv_tracked.log("quill", 1)[0].id, made.commit_id)

    def test_other_threads_run_while_git_blocks_a_call(self) -> None:
        orv_tracked.enable_sync(str(self.remote))
        orv_tracked.ensure_agent("quill")
        marker = self.hang_git(5)
        marker.touch()
        result: list = []
        worker = threading.Thread(target=lambda: result.append(
            orv_tracked.commit_files("quill", {"a.md": b"a\n"}, "slow")))
        worker.start()
        started = Path(f"{marker}.started")
        deadline = time.monotonic() + 60
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(started.exists())
        # The GIL is free while git runs: this thread computes meanwhile, without a call that
        # would release the GIL itself. Were the GIL held, it would run only once the call
        # returned, and find the worker gone.
        counted = 0
        until = time.monotonic() + 0.2
        while time.monotonic() < until:
            counted += 1
        self.assertTrue(worker.is_alive(), "the fetch sleeps 5 s after it started")
        self.assertGreater(counted, 0)
        marker.unlink()
        worker.join()
        self.assertEqual(result[0].subject, "slow")
        self.assertTrue(result[0].sync.succeeded, result[0].sync)

    # Ctrl-C while a commit's sync hangs, the call made by the main thread itself or by a
    # worker thread the main thread waits for: the call is cancelled well before the hanging
    # fetch would end, and the next commit works and syncs.
    CTRL_C_CASES = {
        "main thread": """
            def interrupted():
                orv_tracked.commit_files("quill", {"a.md": b"a\\n"}, "interrupted")
            """,
        "worker thread": """
            from concurrent.futures import ThreadPoolExecutor
            pool = ThreadPoolExecutor(max_workers=2)
            def interrupted():
                future = pool.submit(orv_tracked.commit_files, "quill", {"a.md": b"a\\n"},
                                     "interrupted")
                try:
                    future.result()
                except KeyboardInterrupt:
                    # The worker's call ends at once: its commit made, its sync cancelled.
                    made = future.result(timeout=30)
                    print("worker", made.subject, made.sync.fetch.error.code, flush=True)
                    raise
            """,
    }

    def test_ctrl_c_cancels_the_calls_in_flight_and_the_module_goes_on(self) -> None:
        for case, how in self.CTRL_C_CASES.items():
            with self.subTest(case=case):
                self.setUp()
                self.ctrl_c_case(textwrap.dedent(how), case == "worker thread")

    def ctrl_c_case(self, how: str, worker: bool) -> None:
        orv_tracked.enable_sync(str(self.remote))
        orv_tracked.ensure_agent("quill")
        marker = self.hang_git(60)
        script = textwrap.dedent(f"""\
            import os, sys, time
            import orv_tracked
            marker = {str(marker)!r}
            """) + how + textwrap.dedent(f"""\
            open(marker, "w").close()
            start = time.monotonic()
            try:
                interrupted()
                print("not interrupted", flush=True)
            except KeyboardInterrupt:
                print("interrupted after %.1f s" % (time.monotonic() - start), flush=True)
            os.unlink(marker)
            made = orv_tracked.commit_files("quill", {{"b.md": b"b\\n"}}, "went on")
            assert made.sync.succeeded, made.sync
            print("went on", made.commit_id, flush=True)
            """)
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=os.environ.copy())
        started = Path(f"{marker}.started")
        deadline = time.monotonic() + 60
        while not started.exists() and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.01)
        self.assertTrue(started.exists(), "git never started")
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
        self.assertEqual(child.returncode, 0, err)
        lines = out.splitlines()
        if worker:
            self.assertEqual(lines[:1], ["worker interrupted cancelled"], out + err)
            lines = lines[1:]
        self.assertEqual(len(lines), 2, out + err)
        self.assertTrue(lines[0].startswith("interrupted after "), out)
        # Well before the 60 s the hanging git would have taken: the call was cancelled.
        self.assertLess(float(lines[0].split()[2]), 30.0)
        self.assertTrue(lines[1].startswith("went on "), out)
        # The interrupted commit stands (only its sync was cancelled), and the sync after the
        # next one carried both to the remote.
        self.assertEqual([c.subject for c in orv_tracked.log("quill", 2)],
                         ["went on", "interrupted"])
        self.assertEqual(git("--git-dir", str(self.remote), "rev-parse", "a-quill"),
                         lines[1].split()[2])


if __name__ == "__main__":
    unittest.main()
