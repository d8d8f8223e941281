#!/usr/bin/env python3
"""Runs tavrel on a database that another process uses, and counts what came of it.

For each journal mode (rollback, WAL) and each use, --trials runs of `tavrel DB /N` (or /C with
--compact-only) on a fresh database of about --size-mb megabytes, half its rows deleted, while
another process uses it:

  idle      a sqlite3 shell that keeps the database open without a transaction
  reader    a sqlite3 shell inside an open read transaction the whole time
  writer    a loop of sqlite3 processes, each committing one row, --gap seconds apart

Afterwards: every row the writer saw committed must be there, the shell that held the database
must read every row through its own connection, and integrity_check must say ok. Prints, per
case, how many runs compacted the database, how many were refused (and with what text), and any
lost commit or damage, which is a failure (exit status 1)."""
import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sqlite(db, sql):
    return subprocess.run(["sqlite3", "-bail", db], input=sql, text=True, check=True,
                          capture_output=True).stdout.strip()


def make_database(path, size_mb, mode):
    rows = size_mb * 1024 * 1024 // 1100
    sqlite(path, f"""
PRAGMA journal_mode={mode};
CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, body BLOB);
CREATE INDEX item_name ON item(name);
CREATE TABLE w(id INTEGER PRIMARY KEY);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows})
INSERT INTO item SELECT i, 'item ' || (i * 7919 % {rows}), randomblob(1000) FROM n;
COMMIT;
DELETE FROM item WHERE id % 2 = 0;
""")
    return int(sqlite(path, "SELECT count(*) FROM item;"))


def start_user(kind, db, gap, work):
    """Starts the other process; returns (process, how to stop it)."""
    stop = os.path.join(work, "stop")
    if os.path.exists(stop):
        os.unlink(stop)
    if kind == "writer":
        script = (f"i=0; while [ ! -e '{stop}' ]; do i=$((i+1)); "
                  f"sqlite3 -cmd '.timeout 30000' '{db}' \"INSERT INTO w VALUES($i);\" >/dev/null "
                  f"&& echo $i; sleep {gap}; done")
    else:
        begin = "BEGIN; SELECT count(*) FROM item;" if kind == "reader" else "SELECT 1;"
        end = "COMMIT;" if kind == "reader" else ""
        script = (f"sqlite3 -cmd '.timeout 30000' '{db}' <<EOF\n{begin}\n"
                  f".shell while [ ! -e '{stop}' ]; do sleep 0.02; done\n"
                  f"{end}\nSELECT count(*) FROM item; PRAGMA integrity_check;\nEOF")
    proc = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE, text=True)
    time.sleep(0.2)
    return proc, stop


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--size-mb", type=int, default=20)
    parser.add_argument("--gap", type=float, default=0.3, help="seconds between the writer's commits")
    parser.add_argument("--compact-only", action="store_true")
    parser.add_argument("--tavrel", default=os.path.join(ROOT, "build", "tavrel"))
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavrel-in-use-")
    temp = os.path.join(work, "tmp")
    os.makedirs(temp)
    env = dict(os.environ, DISPLAY="", WAYLAND_DISPLAY="", TMPDIR=temp)
    switches = ["/C", "/N"] if args.compact_only else ["/N"]
    failed = False
    print(f"{args.trials} runs of tavrel {' '.join(switches)} per case, {args.size_mb} MB, "
          f"writer gap {args.gap} s")
    for mode in ("DELETE", "WAL"):
        template = os.path.join(work, f"template-{mode}.db")
        rows = make_database(template, args.size_mb, mode)
        for kind in ("idle", "reader", "writer"):
            outcomes = collections.Counter()
            problems = []
            for trial in range(args.trials):
                db = os.path.join(work, "app.db")
                for suffix in ("", "-journal", "-wal", "-shm"):
                    if os.path.exists(db + suffix):
                        os.unlink(db + suffix)
                shutil.copy(template, db)
                size = os.path.getsize(db)
                proc, stop = start_user(kind, db, args.gap, work)
                r = subprocess.run([args.tavrel, db] + switches, env=env, capture_output=True,
                                   text=True)
                time.sleep(0.1)
                open(stop, "w").close()
                out = proc.communicate()[0]
                if r.returncode == 0:
                    # The file itself shrinks once a checkpoint has moved every frame into it.
                    sqlite(db, "PRAGMA wal_checkpoint(TRUNCATE);")
                    shrank = os.path.getsize(db) < size * 3 // 4
                    outcomes["compacted" if shrank else "finished, not smaller"] += 1
                else:
                    outcomes[f"refused: {r.stderr.strip()}"] += 1
                if kind == "writer":
                    committed = [int(x) for x in out.split()]
                    present = {int(x) for x in sqlite(db, "SELECT id FROM w;").split()}
                    lost = [i for i in committed if i not in present]
                    if lost:
                        problems.append(f"run {trial}: commits lost: {lost}")
                elif out.split()[-2:] != [str(rows), "ok"]:
                    problems.append(f"run {trial}: the other process read {out.split()[-2:]}")
                check = sqlite(db, "PRAGMA integrity_check;")
                if check != "ok" or int(sqlite(db, "SELECT count(*) FROM item;")) != rows:
                    problems.append(f"run {trial}: {check[:100]}")
            print(f"{mode:7} {kind:7}", ", ".join(f"{n} {what}" for what, n in sorted(outcomes.items())))
            for p in problems:
                print("   FAILED", p)
            failed = failed or bool(problems)
    shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
