#!/usr/bin/env python3
"""The cost of one payload commit (one small file, commit_agent_files) three ways, measured side
by side on one store:

  cpp     the C++ call, in a C++ process (bench/commit_cpp.cpp)
  python  the Python package orv_tracked, in this process (ctypes over the C interface)
  tool    Python running `orv-tracked commit --stdin` per commit (subprocess)

Each way commits for an agent of its own; the three take turns in blocks of --block commits,
--rounds times, so that a machine's drift touches all three alike. Prints the median and the
mean per commit of each way, and python's and tool's against cpp. Medians: a shared machine
adds outliers in one direction only.

  ORV_TRACKED_LIBRARY=build/bench/shared/liborv_tracked.so PYTHONPATH=python \\
    python3 bench/bindings_bench.py --cpp build/bench/bench/orv_commit_cpp \\
      --tool build/bench/tools/orv-tracked/orv-tracked [--sync] [--rounds 10] [--block 20]

With --sync, sync is enabled with a local bare remote, so each commit also fetches and pushes.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpp", required=True, help="the orv_commit_cpp program")
    parser.add_argument("--tool", required=True, help="the orv-tracked program")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--block", type=int, default=20)
    parser.add_argument("--sync", action="store_true", help="sync to a local bare remote")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="orv-bindings-bench-"))
    try:
        config = work / "gitconfig"
        config.write_text("[user]\n\tname = bench\n\temail = bench@example.invalid\n")
        os.environ.update(ORV_HOME=str(work / "home"), GIT_CONFIG_GLOBAL=str(config),
                          GIT_CONFIG_NOSYSTEM="1")
        project = work / "project"
        subprocess.run(["git", "init", "-q", str(project)], check=True)
        subprocess.run(["git", "-C", str(project), "commit", "-q", "--allow-empty", "-m", "p"],
                       check=True)
        # Loaded before the move below, so that relative names (PYTHONPATH,
        # ORV_TRACKED_LIBRARY) still hold; the library reads the environment at each call.
        import orv_tracked
        args.cpp, args.tool = os.path.abspath(args.cpp), os.path.abspath(args.tool)
        os.chdir(project)  # every way stamps the same project

        if args.sync:
            remote = work / "remote.git"
            subprocess.run(["git", "init", "-q", "--bare", str(remote)], check=True)
            orv_tracked.enable_sync(str(remote))
        for agent in ("cpp", "python", "tool"):
            orv_tracked.ensure_agent(agent)

        times: dict[str, list[float]] = {"cpp": [], "python": [], "tool": []}
        serial = 0
        for _ in range(args.rounds):
            cpp = subprocess.run([args.cpp, "cpp", str(args.block)], capture_output=True,
                                 text=True)
            if cpp.returncode != 0:
                sys.exit(f"orv_commit_cpp failed: {cpp.stderr.strip()}")
            out = cpp.stdout
            times["cpp"].extend(float(line) for line in out.split())
            for _ in range(args.block):
                serial += 1
                start = time.perf_counter()
                orv_tracked.commit_files("python", {"memory.md": f"memory {serial}\n"}, "memory")
                times["python"].append((time.perf_counter() - start) * 1000)
            for _ in range(args.block):
                serial += 1
                start = time.perf_counter()
                subprocess.run([args.tool, "commit", "--quiet", "--stdin", "-m", "memory", "tool",
                                "memory.md"], input=f"memory {serial}\n".encode(), check=True)
                times["tool"].append((time.perf_counter() - start) * 1000)

        base = statistics.median(times["cpp"])
        print(f"commits per way: {len(times['cpp'])}, sync: {'local bare remote' if args.sync else 'off'}")
        for way, values in times.items():
            median = statistics.median(values)
            print(f"{way:7s} median {median:7.2f} ms  mean {statistics.fmean(values):7.2f} ms  "
                  f"({(median / base - 1) * 100:+6.1f} % against cpp)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
