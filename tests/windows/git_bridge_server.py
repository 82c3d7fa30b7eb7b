#!/usr/bin/env python3
"""The Linux side of the git bridge the Windows tests use under Wine.

Wine cannot start a Linux program from a Windows one, so the tests' git is git.exe
(git_bridge_client.cpp): it sends its arguments, working directory, environment and standard
input to this server on a loopback port, which runs the build machine's git and sends back its
standard output, standard error and exit code.

Paths: Wine maps the Unix root to drive Z:. A "Z:\\..." or "Z:/..." path (also in the
extended-length form "\\\\?\\Z:\\...") at the start of an argument, of an environment value,
of the working directory, or after the '=' of an "--option=value", becomes the Unix path; so
does a UNC path ("\\\\server\\share\\...", "\\\\?\\UNC\\server\\share\\..."), as Wine
maps it (the prefix's dosdevices/unc). Where Git for Windows reads a backslash as a separator,
it becomes '/': in the directory of -C, in the pathspecs after "--" of the commands that take
them, and in the paths given on standard input (--pathspec-from-file=-, --stdin-paths). In git's
output, every path below a --root becomes the Z: path with forward slashes, as Git for Windows
prints paths. The files git writes keep Unix paths (a worktree's "gitdir:" file, for
instance): the Linux git reads them, and on Windows an absolute Unix path resolves on the
current drive, Z:, to the same directory.

Remote URLs: git stores the URL given to "remote add", "remote set-url" or "config
remote.<name>.url" as it was given, and prints it back so (config --get, ls-remote --get-url):
a Windows path stays a Windows path in the repository's configuration, as with Git for Windows.
For the commands that reach a remote, each such URL of the repository is given to git with
url.<Unix path>.insteadOf=<Windows path>, so that the Linux git finds the remote; a fetch's
FETCH_HEAD then names the remote by the URL as given, as Git for Windows writes it.

Environment: git gets this server's environment without its GIT_* variables, HOME pointing to an
empty directory of the server's own (so that no configuration of the build machine's user leaks
in), GIT_CEILING_DIRECTORIES set to the roots (the tests' temporary directory lies inside the
build tree, inside this project's own repository, which git must not find from a test's
directory), and the client's GIT_*, LC_* and LANG variables.

    git_bridge_server.py start --dir DIR --root ROOT...   start in the background; the port and
                                                          a key go to DIR/git-bridge.port, beside
                                                          git.exe
    git_bridge_server.py stop --dir DIR                   stop the one started for DIR

Any local process can connect to a loopback port, and git runs what its arguments say (hooks,
-c core.sshCommand=...): only a client that sends the key, which the port file holds readable by
this user alone, is served.

Messages, both ways, are fields: a 4-byte little-endian length, then that many bytes. Request:
the key, the argument count (as decimal text), the arguments, the working directory, the
environment entry count, the "NAME=value" entries, standard input. Reply: standard output,
standard error, the exit code (decimal text). When the client goes away before git is done,
git's process group is killed.

Only the standard library is used.
"""

import argparse
import hmac
import os
import re
import secrets
import select
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time

PORT_FILE = "git-bridge.port"
PID_FILE = "git-bridge.pid"
LOG_FILE = "git-bridge.log"

WINDOWS_PATH = re.compile(
    r"^(?P<option>--[^=]*=)?(?:\\\\\?\\)?[Zz]:[\\/](?P<rest>.*)$", re.DOTALL)
UNC_PATH = re.compile(
    r"^(?P<option>--[^=]*=)?(?:\\\\\?\\UNC\\|\\\\(?![?.]\\))(?P<rest>[^\\/].*)$",
    re.DOTALL | re.IGNORECASE)
PASSED_VARIABLES = re.compile(r"^(GIT_|LC_|LANG)")
# The commands whose arguments after "--" are pathspecs.
PATHSPEC_COMMANDS = {"add", "rm", "mv", "status", "commit", "diff", "diff-index", "diff-files",
                     "diff-tree", "ls-files", "ls-tree", "log", "checkout", "restore", "reset",
                     "check-ignore", "check-attr", "update-index", "grep", "stash", "clean",
                     "rev-list", "show", "blame", "archive", "hash-object"}
NETWORK_COMMANDS = {"fetch", "push", "pull", "ls-remote", "remote"}
REMOTE_URL_KEY = re.compile(r"^remote\..*\.(url|pushurl)$", re.IGNORECASE)


def unc_root():
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    return os.path.join(prefix, "dosdevices", "unc")


def to_unix(text):
    match = WINDOWS_PATH.match(text)
    if match:
        return (match.group("option") or "") + "/" + match.group("rest").replace("\\", "/")
    match = UNC_PATH.match(text)
    if match:
        return (match.group("option") or "") + unc_root() + "/" + \
            match.group("rest").replace("\\", "/")
    return text


def to_unix_path(text):
    """A path where Git for Windows takes a backslash for a separator."""
    translated = to_unix(text)
    return translated if translated != text else text.replace("\\", "/")


def to_windows(output, roots):
    # Longest first, not where a root is only the start of a longer name, and not where the
    # output holds the Z: path already (a Windows path the client gave, printed back).
    pattern = rb"(?<![A-Za-z]:)(" + \
        b"|".join(re.escape(r) for r in sorted(roots, key=len, reverse=True)) + rb")(?![\w.-])"
    return re.sub(pattern, lambda match: b"Z:" + match.group(1), output)


def command_at(args):
    """The index of the git command among the arguments: after -C <dir>, -c <setting> and the
    other options before it; None when there is none."""
    i = 0
    while i < len(args):
        if args[i] in ("-C", "-c", "--git-dir", "--work-tree", "--namespace",
                       "--config-env"):
            i += 2
        elif args[i].startswith("-"):
            i += 1
        else:
            return i
    return None


def translated_args(args):
    """The arguments as the Linux git takes them, and the URLs kept as the client gave them."""
    at = command_at(args)
    command = args[at] if at is not None else None
    kept = set()  # indexes of arguments that git stores as they are
    if command == "remote" and at + 1 < len(args) and args[at + 1] in ("add", "set-url"):
        kept.add(len(args) - 1)
    if command == "config":
        for i in range(at + 1, len(args) - 1):
            if REMOTE_URL_KEY.match(args[i]):
                kept.add(i + 1)
    result = []
    after_dashes = False
    for i, arg in enumerate(args):
        if i in kept:
            result.append(arg)
        elif at is not None and i > at and after_dashes and command in PATHSPEC_COMMANDS:
            result.append(to_unix_path(arg))
        elif i > 0 and args[i - 1] == "-C" and (at is None or i < at):
            result.append(to_unix_path(arg))
        else:
            result.append(to_unix(arg))
        if at is not None and i > at and arg == "--":
            after_dashes = True
    return result, command


def windows_url_rewrites(args, command, cwd, env):
    """-c url.<Unix path>.insteadOf=<URL> for each remote URL of the repository that is a
    Windows path, for the commands that reach a remote (not for one that prints the URL)."""
    at = command_at(args)
    reaches_remote = command in NETWORK_COMMANDS and (
        command != "remote" or any(a in ("update", "prune", "show") for a in args[at + 1:]))
    if not reaches_remote or "--get-url" in args:
        return []
    query = ["git"] + args[:at] + ["config", "-z", "--get-regexp", r"^remote\..*\.(url|pushurl)$"]
    try:
        listed = subprocess.run(query, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return []
    rewrites = []
    for entry in listed.split(b"\0"):
        _, _, url = entry.decode(errors="surrogateescape").partition("\n")
        unix = to_unix(url)
        if url and unix != url:
            rewrites += ["-c", f"url.{unix}.insteadOf={url}"]
    return rewrites


def fetch_head_url(url):
    """The URL as git's fetch writes it into FETCH_HEAD: trailing slashes and ".git" dropped."""
    url = url.rstrip("/")
    return url[:-4] if len(url) > 5 and url.endswith(".git") else url


def fetch_head_as_given(args, cwd, env, rewrites):
    """FETCH_HEAD names the remote by the URL the repository holds, as Git for Windows writes
    it, not by the Unix path the Linux git was given instead of it."""
    at = command_at(args)
    try:
        git_dir = subprocess.run(["git"] + args[:at] + ["rev-parse", "--absolute-git-dir"],
                                 cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=60).stdout.decode(errors="surrogateescape").strip()
        path = os.path.join(git_dir, "FETCH_HEAD")
        with open(path, "rb") as file:
            text = file.read()
    except (OSError, subprocess.TimeoutExpired):
        return
    changed = text
    for setting in rewrites[1::2]:
        unix, _, url = setting[len("url."):].partition(".insteadOf=")
        changed = changed.replace(b" of " + fetch_head_url(unix).encode() + b"\n",
                                  b" of " + fetch_head_url(url).encode() + b"\n")
    if changed != text:
        with open(path, "wb") as file:
            file.write(changed)


def read_exactly(connection, size):
    data = bytearray()
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise EOFError("the client closed the connection early")
        data += chunk
    return bytes(data)


def read_field(connection):
    (size,) = struct.unpack("<I", read_exactly(connection, 4))
    return read_exactly(connection, size)


def field(data):
    return struct.pack("<I", len(data)) + data


def make_handler(roots, home, key):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            connection = self.request
            if not hmac.compare_digest(read_field(connection), key):
                return
            texts = lambda count: [read_field(connection).decode() for _ in range(count)]
            args, command = translated_args(texts(int(read_field(connection))))
            cwd = to_unix_path(read_field(connection).decode())
            client_env = texts(int(read_field(connection)))
            stdin = read_field(connection)
            # Paths given on standard input are paths like the arguments: NUL-separated
            # pathspecs, or one file path a line (the files hash-object is to read).
            if "--pathspec-from-file=-" in args:
                separator = b"\0" if "--pathspec-file-nul" in args else b"\n"
                stdin = separator.join(to_unix_path(p.decode()).encode()
                                       for p in stdin.split(separator))
            elif "--stdin-paths" in args:
                stdin = b"\n".join(to_unix_path(p.decode(errors="surrogateescape"))
                                   .encode(errors="surrogateescape") for p in stdin.split(b"\n"))

            env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
            env["HOME"] = home
            env["GIT_CEILING_DIRECTORIES"] = ":".join(r.decode() for r in roots)
            for entry in client_env:
                name, _, value = entry.partition("=")
                if PASSED_VARIABLES.match(name):
                    env[name] = to_unix(value)

            plain_args = args
            rewrites = windows_url_rewrites(args, command, cwd, env)
            args = rewrites + args
            try:
                git = subprocess.Popen(["git"] + args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       start_new_session=True)
            except OSError as error:
                connection.sendall(field(b"") + field(f"git bridge: {error}\n".encode()) +
                                   field(b"128"))
                return
            result = {}
            done_reading, done_writing = os.pipe()

            def run():
                result.update(zip(("out", "err"), git.communicate(stdin)))
                os.write(done_writing, b"x")

            runner = threading.Thread(target=run)
            runner.start()
            # The client sends nothing more: the connection becomes readable only when the
            # client has gone (its run was stopped), and then git is stopped too.
            readable, _, _ = select.select([connection, done_reading], [], [])
            if done_reading not in readable:
                try:
                    os.killpg(git.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # it has just ended by itself
            runner.join()
            os.close(done_reading)
            os.close(done_writing)
            if done_reading not in readable:
                return
            if rewrites and command in ("fetch", "pull") and git.returncode == 0:
                fetch_head_as_given(plain_args, cwd, env, rewrites)
            connection.sendall(field(to_windows(result["out"], roots)) +
                               field(to_windows(result["err"], roots)) +
                               field(str(git.returncode).encode()))

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(directory, roots):
    home = os.path.join(directory, "git-bridge-home")
    os.makedirs(home, exist_ok=True)
    key = secrets.token_hex(16)
    server = Server(("127.0.0.1", 0), make_handler([r.encode() for r in roots], home, key.encode()))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    write_atomically(os.path.join(directory, PID_FILE), str(os.getpid()))
    write_atomically(os.path.join(directory, PORT_FILE), f"{server.server_address[1]} {key}\n")
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        remove_files(directory)


def write_atomically(path, text):
    with open(os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
        out.write(text)
    os.replace(path + ".tmp", path)


def remove_files(directory):
    for name in (PORT_FILE, PID_FILE):
        try:
            os.remove(os.path.join(directory, name))
        except FileNotFoundError:
            pass


def stop(directory):
    pid_file = os.path.join(directory, PID_FILE)
    try:
        with open(pid_file) as text:
            os.kill(int(text.read()), signal.SIGTERM)
    except (OSError, ValueError):
        remove_files(directory)  # not running (any more)
        return
    # The server removes its files on its way out.
    for _ in range(100):
        if not os.path.exists(pid_file):
            return
        time.sleep(0.05)
    remove_files(directory)


def start(directory, roots):
    stop(directory)
    os.makedirs(directory, exist_ok=True)
    if os.fork() == 0:
        # The server must not hold the standard streams of whoever started it (ctest waits for
        # them to close): a session of its own, and its streams on a log file.
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        log = os.open(os.path.join(directory, LOG_FILE), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        try:
            serve(directory, roots)
        finally:
            os._exit(0)
    port_file = os.path.join(directory, PORT_FILE)
    for _ in range(200):
        if os.path.exists(port_file):
            return 0
        time.sleep(0.05)
    sys.stderr.write("git bridge: the server did not start (see %s)\n" % LOG_FILE)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["start", "stop"])
    parser.add_argument("--dir", required=True, help="the directory of git.exe")
    parser.add_argument("--root", action="append", default=[],
                        help="a Unix directory whose paths git's output shows as Z: paths")
    options = parser.parse_args()
    directory = os.path.abspath(options.dir)
    if options.command == "start":
        # git prints real paths; the tests see the paths they were given.
        roots = {p for r in options.root for p in (os.path.abspath(r), os.path.realpath(r))}
        return start(directory, sorted(roots))
    stop(directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
