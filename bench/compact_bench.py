#!/usr/bin/env python3
"""Times tavrel against the sqlite3 shell on identical copies of one database.

  tavrel DB /N /C   against  sqlite3 DB VACUUM
  tavrel DB /N      against  sqlite3 DB "PRAGMA integrity_check" VACUUM

The database has about --size-mb megabytes (default 1024), half of its rows deleted. Each pair runs
--rounds times (default 3), alternating which goes first; the medians are compared. Prints each
pair's time ratio and tavrel's peak memory (maximum resident set size)."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_database(path, size_mb):
    rows = size_mb * 1024 * 1024 // 1100  # about 1.1 KB a row with its overhead
    subprocess.run(["sqlite3", path], check=True, text=True, stdout=subprocess.DEVNULL, input=f"""
PRAGMA journal_mode=DELETE;
CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, body BLOB);
CREATE INDEX item_name ON item(name);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows})
INSERT INTO item SELECT i, 'item ' || (i * 7919 % {rows}), randomblob(1000) FROM n;
COMMIT;
DELETE FROM item WHERE id % 2 = 0;
""")


def timed(argv, env):
    """Runs argv to its end; returns the wall-clock seconds it took."""
    start = time.perf_counter()
    subprocess.run(argv, check=True, env=env, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_rss_kib(argv, env):
    """Runs argv under GNU time; returns its maximum resident set size in KiB."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, env=env, check=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    return int(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tavrel", default=os.path.join(ROOT, "build", "tavrel"))
    parser.add_argument("--dir", default=None, help="work folder (default: a new one in $TMPDIR)")
    args = parser.parse_args()

    work = args.dir or tempfile.mkdtemp(prefix="tavrel-bench-")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, TMPDIR=work)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    try:
        original = os.path.join(work, "original.db")
        print(f"making a database of about {args.size_mb} MB in {work} ...", flush=True)
        make_database(original, args.size_mb)
        print(f"database: {os.path.getsize(original) / 1e6:.0f} MB", flush=True)
        copy = os.path.join(work, "copy.db")

        pairs = [
            ("compact only", [args.tavrel, copy, "/N", "/C"], ["sqlite3", copy, "VACUUM"]),
            ("repair and compact", [args.tavrel, copy, "/N"],
             ["sqlite3", copy, "PRAGMA integrity_check", "VACUUM"]),
        ]
        peak = 0
        for name, ours, theirs in pairs:
            times = {"tavrel": [], "sqlite3": []}
            for r in range(args.rounds):
                order = [("tavrel", ours), ("sqlite3", theirs)]
                if r % 2:
                    order.reverse()
                for who, argv in order:
                    shutil.copyfile(original, copy)
                    os.sync()
                    times[who].append(timed(argv, env))
            shutil.copyfile(original, copy)
            os.sync()
            peak = max(peak, peak_rss_kib(ours, env))
            t, s = statistics.median(times["tavrel"]), statistics.median(times["sqlite3"])
            print(f"{name:20s} tavrel {t:7.2f} s   sqlite3 {s:7.2f} s   ratio {t / s:.2f}",
                  flush=True)
        print(f"tavrel peak memory: {peak / 1024:.1f} MB")
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
