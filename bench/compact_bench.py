#!/usr/bin/env python3
"""Times tavrel against the sqlite3 shell on identical copies of one database.

  tavrel DB /N /C   against  sqlite3 DB VACUUM
  tavrel DB /N      against  sqlite3 DB "PRAGMA integrity_check" VACUUM
  tavrel DB /N /C /P PASSWORD, on an encrypted copy (ChaCha20), against the same engine library's
                    VACUUM on it (a small driver of the library that the script compiles against
                    the build's libtavrel_sqlite3.a; left out when there is none)

The database has about --size-mb megabytes (default 1024), half of its rows deleted. Each pair runs
--rounds times (default 3), alternating which goes first; the medians are compared. With --cold the
page cache is dropped before every timed run (/proc/sys/vm/drop_caches; the script says when it
cannot). --tiny N first times N interleaved runs of tavrel DB /N against the sqlite3 shell's
integrity_check and VACUUM on a database of a few pages, the cost of starting the program. Prints each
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


DRIVER = r"""
#include <stdio.h>
#include <string.h>
#include "sqlite3.h"
/* encrypt DB PASSWORD: encrypts a plain database in place; vacuum DB PASSWORD: VACUUM with the key */
int main(int argc, char** argv) {
  sqlite3* db;
  if (argc != 4 || sqlite3_open(argv[2], &db) != SQLITE_OK) return 2;
  int rc = strcmp(argv[1], "encrypt") == 0
               ? sqlite3_rekey(db, argv[3], (int)strlen(argv[3]))
               : (sqlite3_key(db, argv[3], (int)strlen(argv[3])),
                  sqlite3_exec(db, "VACUUM", 0, 0, 0));
  if (rc != SQLITE_OK) fprintf(stderr, "%s\n", sqlite3_errmsg(db));
  return sqlite3_close(db) == SQLITE_OK && rc == SQLITE_OK ? 0 : 1;
}
"""


def build_driver(work, tavrel):
    """Compiles the cipher driver against the engine library beside `tavrel`; None without one."""
    build = os.path.dirname(os.path.abspath(tavrel))
    library = os.path.join(build, "libtavrel_sqlite3.a")
    headers = [os.path.join(ROOT, "deps", d) for d in sorted(os.listdir(os.path.join(ROOT, "deps")))
               if d.startswith("sqlite3mc")] if os.path.isdir(os.path.join(ROOT, "deps")) else []
    if not os.path.exists(library) or not headers:
        return None
    source = os.path.join(work, "driver.c")
    with open(source, "w") as f:
        f.write(DRIVER)
    driver = os.path.join(work, "cipher-driver")
    subprocess.run(["cc", "-O2", "-I", headers[-1], source, library, "-lm", "-lpthread", "-ldl",
                    "-o", driver], check=True)
    return driver


def drop_caches():
    """Drops the page cache; returns False when this process may not."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def tiny(work, tavrel, env, runs):
    """Times `runs` interleaved runs on a database of a few pages; prints the medians' ratio."""
    db = os.path.join(work, "tiny.db")
    subprocess.run(["sqlite3", db, "CREATE TABLE t(a); INSERT INTO t VALUES(1);"], check=True)
    times = {"tavrel": [], "sqlite3": []}
    for _ in range(runs):
        times["tavrel"].append(timed([tavrel, db, "/N"], env))
        times["sqlite3"].append(timed(["sqlite3", db, "PRAGMA integrity_check", "VACUUM"], env))
    t, s = statistics.median(times["tavrel"]), statistics.median(times["sqlite3"])
    print(f"{'tiny, default job':20s} tavrel {t * 1000:7.1f} ms  sqlite3 {s * 1000:7.1f} ms  "
          f"ratio {t / s:.2f}", flush=True)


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
    parser.add_argument("--cold", action="store_true", help="drop the page cache before each run")
    parser.add_argument("--tiny", type=int, default=0, help="runs on a tiny database first")
    args = parser.parse_args()
    cold = args.cold and drop_caches()
    if args.cold and not cold:
        print("cannot drop the page cache here (needs root): timing warm", flush=True)

    work = args.dir or tempfile.mkdtemp(prefix="tavrel-bench-")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, TMPDIR=work)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    try:
        if args.tiny:
            tiny(work, args.tavrel, env, args.tiny)
        original = os.path.join(work, "original.db")
        print(f"making a database of about {args.size_mb} MB in {work} ...", flush=True)
        make_database(original, args.size_mb)
        print(f"database: {os.path.getsize(original) / 1e6:.0f} MB", flush=True)
        copy = os.path.join(work, "copy.db")

        pairs = [
            ("compact only", original, [args.tavrel, copy, "/N", "/C"], ["sqlite3", copy, "VACUUM"]),
            ("repair and compact", original, [args.tavrel, copy, "/N"],
             ["sqlite3", copy, "PRAGMA integrity_check", "VACUUM"]),
        ]
        driver = build_driver(work, args.tavrel)
        if driver:
            encrypted = os.path.join(work, "encrypted.db")
            shutil.copyfile(original, encrypted)
            subprocess.run([driver, "encrypt", encrypted, "bench-pw"], check=True)
            pairs.append(("encrypted, compact", encrypted,
                          [args.tavrel, copy, "/N", "/C", "/P", "bench-pw"],
                          [driver, "vacuum", copy, "bench-pw"]))
        peak = 0
        for name, source, ours, theirs in pairs:
            times = {"tavrel": [], "sqlite3": []}
            for r in range(args.rounds):
                order = [("tavrel", ours), ("sqlite3", theirs)]
                if r % 2:
                    order.reverse()
                for who, argv in order:
                    shutil.copyfile(source, copy)
                    os.sync()
                    if cold:
                        drop_caches()
                    times[who].append(timed(argv, env))
            shutil.copyfile(source, copy)
            os.sync()
            peak = max(peak, peak_rss_kib(ours, env))
            t, s = statistics.median(times["tavrel"]), statistics.median(times["sqlite3"])
            print(f"{name + (' (cold)' if cold else ''):20s} tavrel {t:7.2f} s   sqlite3 {s:7.2f} s   ratio {t / s:.2f}",
                  flush=True)
        print(f"tavrel peak memory: {peak / 1024:.1f} MB")
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
