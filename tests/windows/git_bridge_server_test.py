#!/usr/bin/env python3
"""The git bridge's translations (git_bridge_server.py), case by case: what the Linux git is given
for what Windows code spells, and what the Windows side is shown of git's output."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import git_bridge_server as bridge  # noqa: E402


class ToUnix(unittest.TestCase):
    def test_windows_paths(self):
        os.environ["WINEPREFIX"] = "/p"
        cases = [
            (r"Z:\a\b c\d.md", "/a/b c/d.md"),
            ("z:/a/b", "/a/b"),
            (r"--git-dir=Z:\a\.git", "--git-dir=/a/.git"),
            (r"\\?\Z:\a\b", "/a/b"),
            (r"--git-dir=\\?\Z:\a", "--git-dir=/a"),
            (r"\\?\UNC\server\share\a\b", "/p/dosdevices/unc/server/share/a/b"),
            (r"\\?\unc\server\share", "/p/dosdevices/unc/server/share"),
            (r"\\server\share\a", "/p/dosdevices/unc/server/share/a"),
            # Not paths on a drive Wine maps to the Unix root: kept.
            (r"C:\a", r"C:\a"),
            (r"\\.\pipe\x", r"\\.\pipe\x"),
            (r"a\b", r"a\b"),
            ("-m", "-m"),
            ("", ""),
        ]
        for text, unix in cases:
            self.assertEqual(bridge.to_unix(text), unix, text)


class Arguments(unittest.TestCase):
    def test_what_git_is_given(self):
        cases = [
            # Pathspecs after "--": a backslash is a separator for Git for Windows.
            (["-C", r"Z:\w", "add", "--", r"sub\dir\today.md"],
             ["-C", "/w", "add", "--", "sub/dir/today.md"]),
            (["-c", "a=b", "-C", r"Z:\w", "rm", "-q", "--", r"a\b", r"Z:\w\c\d"],
             ["-c", "a=b", "-C", "/w", "rm", "-q", "--", "a/b", "/w/c/d"]),
            # -C takes a path; a relative one too.
            (["-C", r"sub\w", "status"], ["-C", "sub/w", "status"]),
            # Texts that are no paths keep their backslashes.
            (["-C", r"Z:\w", "commit", "-m", r"a\b", "--", r"x\y"],
             ["-C", "/w", "commit", "-m", r"a\b", "--", "x/y"]),
            (["-C", r"Z:\w", "log", "--format=%s\\n", r"a\b"],
             ["-C", "/w", "log", "--format=%s\\n", r"a\b"]),
            # A remote's URL is stored as given.
            (["-C", r"Z:\w", "remote", "add", "--", "origin", r"Z:\r\remote.git"],
             ["-C", "/w", "remote", "add", "--", "origin", r"Z:\r\remote.git"]),
            (["-C", r"Z:\w", "remote", "set-url", "origin", "Z:/r/remote.git"],
             ["-C", "/w", "remote", "set-url", "origin", "Z:/r/remote.git"]),
            (["-C", r"Z:\w", "config", "remote.origin.url", r"Z:\r"],
             ["-C", "/w", "config", "remote.origin.url", r"Z:\r"]),
            (["-C", r"Z:\w", "config", "core.excludesFile", r"Z:\r"],
             ["-C", "/w", "config", "core.excludesFile", "/r"]),
            # Anything else named as a path is a Unix path.
            (["clone", "-q", r"Z:\r\remote.git", r"Z:\c"], ["clone", "-q", "/r/remote.git", "/c"]),
            (["-C", r"Z:\w", "fetch", r"Z:\r\remote.git"], ["-C", "/w", "fetch", "/r/remote.git"]),
        ]
        for args, unix in cases:
            self.assertEqual(bridge.translated_args(args)[0], unix, args)


class ToWindows(unittest.TestCase):
    def test_output(self):
        roots = [b"/t", b"/t/real"]
        cases = [
            (b"/t/a/b\n", b"Z:/t/a/b\n"),
            (b"/t/real/x", b"Z:/t/real/x"),
            (b"fatal: '/t/a' is not", b"fatal: 'Z:/t/a' is not"),
            (b"/tother", b"/tother"),
            # A Windows path the client gave, printed back, is not given a second drive.
            (b"could not open 'Z:/t/a\\b'", b"could not open 'Z:/t/a\\b'"),
            (b"z:/t/a", b"z:/t/a"),
        ]
        for output, shown in cases:
            self.assertEqual(bridge.to_windows(output, roots), shown, output)


if __name__ == "__main__":
    unittest.main()
