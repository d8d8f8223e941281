#!/usr/bin/env python3
"""Kills tavrel with SIGKILL at random moments of its job and checks what is left of the database.

Each trial copies one prepared database (about --size-mb megabytes, half its rows deleted; rollback
and WAL mode by turns), starts `tavrel DB /N` (or /C with --compact-only) on the copy and kills it
after a random delay: every other pair of trials over the length of an uninterrupted run, the
others aimed at the copy back (a delay after its log record "Copying back to:" appears, over the
time that an uninterrupted run's copy back takes). Then the sqlite3 shell (not
tavrel) opens the database, which rolls back a hot journal, and the trial checks that:

  - PRAGMA integrity_check says ok,
  - the rows hash to the same value as the original's (no committed row lost or changed),
  - the file is byte for byte the original (but the pages the original's free list names as
    leaves, whose content SQLite never reads and a rollback need not bring back), or it is the
    compacted database (its page count is that of an uninterrupted run's result),
  - no hot journal is left (an empty one, or one whose header SQLite zeroed as it committed, is
    no journal to SQLite),
  - and a new `tavrel DB /N` run on it succeeds.

Prints how many trials ended in each state; any other outcome is a failure, listed with the seed
and delay that made it. Exit status 1 when any trial failed."""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# With --password the databases are SQLCipher files, made and checked by a client that no part of
# tavrel is: Debian's sqlcipher shell (SQLCipher 3), or with --sqlcipher4 the tests' SQLCipher 4
# driver (build/sqlcipher4_driver).
PASSWORD = None
SQLCIPHER4 = None


def sqlite(db, sql):
    if PASSWORD and SQLCIPHER4:
        # The driver keys the connection before any statement; the key comes from its environment.
        return subprocess.run([SQLCIPHER4, "exec", db, sql], text=True, check=True,
                              capture_output=True,
                              env=dict(os.environ, SQLCIPHER_KEY=PASSWORD)).stdout.strip()
    shell = ["sqlite3", "-bail"]
    if PASSWORD:
        shell = ["sqlcipher", "-bail"]
        sql = f"PRAGMA key='{PASSWORD}';\n" + sql
    out = subprocess.run(shell + [db], input=sql, text=True, check=True,
                         capture_output=True).stdout.strip()
    # sqlcipher answers the key pragma with "ok" in some versions.
    return out[3:] if PASSWORD and out.startswith("ok\n") else out


def make_database(path, size_mb, mode):
    rows = size_mb * 1024 * 1024 // 1100
    sqlite(path, f"""
PRAGMA journal_mode={mode};
CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, body BLOB);
CREATE INDEX item_name ON item(name);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows})
INSERT INTO item SELECT i, 'item ' || (i * 7919 % {rows}), randomblob(1000) FROM n;
COMMIT;
DELETE FROM item WHERE id % 2 = 0;
""")


def content_hash(db):
    if PASSWORD:  # an older shell, without sha3_query
        return sqlite(db, "SELECT count(*), sum(id), total(length(body)), sum(unicode(substr(hex("
                          "body), 1 + id % 1000, 1)) * id), group_concat(name, '') = "
                          "group_concat(name, '') FROM item;")
    return sqlite(db, "SELECT hex(sha3_query('SELECT * FROM item ORDER BY id'));")


def without_free_leaves(data):
    """`data`, a database's bytes, with the leaf pages its free list names zeroed."""
    data = bytearray(data)
    if len(data) < 100:
        return bytes(data)
    page = int.from_bytes(data[16:18], "big") or 1
    page = 65536 if page == 1 else page
    left = int.from_bytes(data[36:40], "big")
    trunk = int.from_bytes(data[32:36], "big")
    while trunk and left > 0 and trunk * page <= len(data):
        at = (trunk - 1) * page
        left -= 1
        count = int.from_bytes(data[at + 4:at + 8], "big")
        for i in range(min(count, left)):
            leaf = int.from_bytes(data[at + 8 + 4 * i:at + 12 + 4 * i], "big")
            if 1 <= leaf and leaf * page <= len(data):
                data[(leaf - 1) * page:leaf * page] = bytes(page)
        left -= min(count, left)
        trunk = int.from_bytes(data[at:at + 4], "big")
    return bytes(data)


def page_count(db):
    return int(sqlite(db, "PRAGMA page_count;"))


def wait_for_copy_back(log, offset, proc):
    """Returns the moment the log holds a "Copying back" record past `offset`, or None when proc
    ends first."""
    while True:
        with open(log, "rb") as f:
            f.seek(offset)
            if b"Copying back" in f.read():
                return time.perf_counter()
        if proc.poll() is not None:
            return None


def remove_family(db):
    for suffix in ("", "-journal", "-wal", "-shm"):
        try:
            os.unlink(db + suffix)
        except FileNotFoundError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--size-mb", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--compact-only", action="store_true", help="run /C instead of the default job")
    parser.add_argument("--password", default=None,
                        help="encrypt the databases (SQLCipher, by the sqlcipher shell) with it")
    parser.add_argument("--sqlcipher4", default=None, metavar="DRIVER",
                        help="with --password: SQLCipher 4 files, made and read by this driver")
    parser.add_argument("--tavrel", default=os.path.join(ROOT, "build", "tavrel"))
    parser.add_argument("--dir", default=None, help="work folder (default: a new one in $TMPDIR)")
    args = parser.parse_args()
    global PASSWORD, SQLCIPHER4
    PASSWORD = args.password
    SQLCIPHER4 = args.sqlcipher4

    work = args.dir or tempfile.mkdtemp(prefix="tavrel-kill-")
    os.makedirs(work, exist_ok=True)
    temp = os.path.join(work, "tmp")
    os.makedirs(temp, exist_ok=True)
    switches = ["/C", "/N", "/L"] if args.compact_only else ["/N", "/L"]
    if args.password:
        switches += ["/P", args.password]
    db = os.path.join(work, "app.db")
    # A copy of the executable and a log of their own, in the work folder.
    tavrel = os.path.join(work, "tavrel")
    shutil.copy(args.tavrel, tavrel)
    log = os.path.join(work, "Tavrel.log")
    env = dict(os.environ, DISPLAY="", WAYLAND_DISPLAY="", TMPDIR=temp, TAVREL_LOG=log)
    open(log, "wb").close()

    originals = {}
    for mode in ("DELETE", "WAL"):
        path = os.path.join(work, f"original-{mode.lower()}.db")
        make_database(path, args.size_mb, mode)
        with open(path, "rb") as f:
            original_bytes = f.read()
        shutil.copy(path, db)
        start = time.perf_counter()
        proc = subprocess.Popen([tavrel, db] + switches, env=env)
        copy_back_seen = wait_for_copy_back(log, os.path.getsize(log), proc)
        if proc.wait() != 0 or copy_back_seen is None:
            sys.exit("an uninterrupted run failed or did not copy back")
        end = time.perf_counter()
        duration, copy_back = end - start, end - copy_back_seen
        originals[mode] = dict(path=path, bytes=original_bytes,
                               unfree=without_free_leaves(original_bytes), hash=content_hash(path),
                               original_pages=page_count(path),
                               compacted_pages=page_count(db), duration=duration,
                               copy_back=copy_back)
        remove_family(db)
        print(f"{mode}: {len(original_bytes) / 2**20:.1f} MiB, an uninterrupted run takes "
              f"{duration:.3f} s (its copy back {copy_back:.3f} s), {originals[mode]['compacted_pages']} pages after it", flush=True)

    rng = random.Random(args.seed)
    outcomes = {"original": 0, "compacted": 0, "finished before the kill": 0}
    failures = []
    outcomes_by_aim = {False: 0, True: 0}
    for trial in range(args.trials):
        mode = ("DELETE", "WAL")[trial % 2]
        o = originals[mode]
        remove_family(db)
        shutil.copy(o["path"], db)
        aimed = trial % 4 >= 2
        delay = rng.uniform(0, (o["copy_back"] if aimed else o["duration"]) * 1.1)
        offset = os.path.getsize(log)
        proc = subprocess.Popen([tavrel, db] + switches, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if aimed:
            wait_for_copy_back(log, offset, proc)
        time.sleep(delay)
        killed = proc.poll() is None
        if killed:
            proc.send_signal(signal.SIGKILL)
        proc.wait()

        problems = []
        try:
            # The next opener is the library native to the file's format: SQLite, or SQLCipher
            # for an encrypted file. It rolls back what journal tavrel left, in its own convention.
            check = sqlite(db, "PRAGMA integrity_check;")
            if check != "ok":
                problems.append(f"integrity_check: {check[:200]}")
            if content_hash(db) != o["hash"]:
                problems.append("rows differ from the original's")
            with open(db, "rb") as f:
                now = f.read()
            # A rolled-back encrypted page is encrypted afresh: the same content, other bytes.
            if without_free_leaves(now) == o["unfree"] or (PASSWORD and len(now) == len(o["bytes"]) and
                                     page_count(db) == o["original_pages"]):
                state = "original"
            elif page_count(db) == o["compacted_pages"]:
                state = "compacted"
            else:
                state = None
                problems.append(f"neither original nor compacted: {len(now)} bytes")
            journal = db + "-journal"
            # Empty, or with the header SQLite zeroes as it commits, a journal is no hot one.
            if os.path.exists(journal):
                with open(journal, "rb") as f:
                    if f.read(8) == bytes.fromhex("d9d505f920a163d7"):
                        problems.append("a hot journal is left that SQLite did not consume")
            again = subprocess.run([tavrel, db] + switches[switches.index("/N"):], env=env,
                                   capture_output=True, text=True)
            if again.returncode != 0:
                problems.append(f"the next run failed: {again.stderr.strip()}")
        except subprocess.CalledProcessError as e:
            state = None
            problems.append(f"sqlite3 failed: {e.stderr.strip()[:200]}")
        if problems:
            failures.append((trial, mode, ("after the copy back began " if aimed else "") + f"{delay:.4f} s",
                             problems))
        elif not killed:
            outcomes["finished before the kill"] += 1
        else:
            outcomes[state] += 1
        outcomes_by_aim[aimed] += 0 if problems or not killed else 1
        for name in os.listdir(temp):
            os.unlink(os.path.join(temp, name))

    print(f"{args.trials} trials ({' '.join(switches)}, seed {args.seed}):")
    for name, count in outcomes.items():
        print(f"  {name}: {count}")
    print(f"  failed: {len(failures)}")
    print(f"  (killed at random: {outcomes_by_aim[False]}, killed during the copy back: "
          f"{outcomes_by_aim[True]})")
    for trial, mode, when, problems in failures:
        print(f"    trial {trial} ({mode}, killed {when}): {'; '.join(problems)}")
    if not args.dir:
        shutil.rmtree(work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
