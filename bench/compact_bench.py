#!/usr/bin/env python3
"""Times tavrel against the sqlite3 shell on identical copies of one database.

  tavrel DB /N /C   against  sqlite3 DB VACUUM
  tavrel DB /N      against  sqlite3 DB "PRAGMA integrity_check" VACUUM
  tavrel DB /N /C /P PASSWORD, on an encrypted copy (ChaCha20), against the same engine library's
                    VACUUM on it (a small driver of the library that the script compiles against
                    the build's libtavrel_sqlite3.a; left out when there is none)
  tavrel DB /N /P PASSWORD, on it, against the library's integrity_check and VACUUM
  tavrel DB /N /C /P PASSWORD, on a SQLCipher 4 copy, against the library's VACUUM on it
  tavrel DB /N      against  sqlite3 DB "PRAGMA integrity_check" VACUUM, the scheduled run: on a
                    database vacuumed and then 1 % of its rows deleted, where the default job skips
                    the compaction; and the same with TAVREL_MIN_GAIN=0, where it compacts as ever

The database has about --size-mb megabytes (default 1024), half of its rows deleted. Each pair runs
--rounds times (default 3), alternating which goes first; the medians are compared. --scheduled
times only the scheduled run's pairs, --plain only the first two (for a database of many gigabytes,
made once when --dir names a folder and reused after), and --cores N runs both sides on the first N
processors. With --cold the
page cache is dropped before every timed run (/proc/sys/vm/drop_caches; the script says when it
cannot). --tiny N first times N interleaved runs of tavrel DB /N against the sqlite3 shell's
integrity_check and VACUUM on a database of a few pages, the cost of starting the program. Prints each
pair's time ratio and tavrel's peak memory (maximum resident set size).

--phases times nothing against sqlite3: it runs `tavrel DB /N /C` and `tavrel DB /N` --rounds times
each under strace (only the few system calls that mark a phase are traced, through a seccomp
filter, so the rest runs at full speed) with a log whose records are timed as they appear, and
prints the median seconds of each phase: start-up, check (integrity check and read-ahead; the
compaction runs alongside), compaction (VACUUM INTO the temporary file), journal (written and
flushed with its folder; after a check, written alongside it and only named here), copy back (blocks and flush), commit (the journal's header zeroed and
flushed), truncate (the database's tail cut while the journal is deleted), delete (the temporary
file) and exit; "flushing" is the part of each phase spent in fsync."""
import argparse
import ctypes
import os
import re
import select
import threading
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_database(path, size_mb, after="DELETE FROM item WHERE id % 2 = 0;"):
    """About size_mb megabytes of rows with an index; then `after` (by default half the rows
    deleted)."""
    rows = size_mb * 1024 * 1024 // 1100  # about 1.1 KB a row with its overhead
    subprocess.run(["sqlite3", path], check=True, text=True, stdout=subprocess.DEVNULL, input=f"""
PRAGMA journal_mode=DELETE;
CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, body BLOB);
CREATE INDEX item_name ON item(name);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows})
INSERT INTO item SELECT i, 'item ' || (i * 7919 % {rows}), randomblob(1000) FROM n;
COMMIT;
{after}
""")


def make_scheduled_database(path, size_mb):
    """The database a weekly run finds: compacted by the run before, 1 % of its rows deleted since."""
    make_database(path, size_mb, "VACUUM;\nDELETE FROM item WHERE id % 100 = 37;")


DRIVER = r"""
#include <stdio.h>
#include <string.h>
#include "sqlite3.h"
/* encrypt DB PASSWORD [CIPHER]: encrypts a plain database in place; vacuum DB PASSWORD [CIPHER]:
   VACUUM with the key; check-vacuum DB PASSWORD [CIPHER]: PRAGMA integrity_check, then VACUUM.
   CIPHER is the library's name of a scheme (default: its default, ChaCha20); "sqlcipher" is
   SQLCipher 4. */
int main(int argc, char** argv) {
  sqlite3* db;
  if ((argc != 4 && argc != 5) || sqlite3_open(argv[2], &db) != SQLITE_OK) return 2;
  if (argc == 5) {
    sqlite3mc_config(db, "cipher", sqlite3mc_cipher_index(argv[4]));
    if (strcmp(argv[4], "sqlcipher") == 0) sqlite3mc_config_cipher(db, "sqlcipher", "legacy", 4);
  }
  int rc;
  if (strcmp(argv[1], "encrypt") == 0) {
    rc = sqlite3_rekey(db, argv[3], (int)strlen(argv[3]));
  } else {
    sqlite3_key(db, argv[3], (int)strlen(argv[3]));
    rc = strcmp(argv[1], "check-vacuum") == 0
             ? sqlite3_exec(db, "PRAGMA integrity_check", 0, 0, 0)
             : SQLITE_OK;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "VACUUM", 0, 0, 0);
  }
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
    if os.path.exists(db):
        os.unlink(db)  # left by an earlier run in the same folder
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


class LogWatch:
    """Notes the moment each record of a 79-byte-record log appears (inotify, in a thread)."""
    RECORD = 79  # CR LF included

    def __init__(self, path):
        self.path = path
        open(path, "wb").close()
        self.times = []  # the time at which record i had appeared, for i = 0, 1, ...
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), 0x2) < 0:  # IN_MODIFY
            raise OSError(ctypes.get_errno(), "inotify")
        self.stop = False
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stop:
            if not select.select([self.fd], [], [], 0.05)[0]:
                continue
            now = time.time()
            try:
                os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            records = os.path.getsize(self.path) // self.RECORD
            while len(self.times) < records:
                self.times.append(now)

    def records(self):
        """Stops watching; returns (time, text) for every record."""
        self.stop = True
        self.thread.join()
        os.close(self.fd)
        with open(self.path, "rb") as f:
            data = f.read()
        texts = [data[i:i + self.RECORD][17:77].decode("cp1252").rstrip()
                 for i in range(0, len(data) - self.RECORD + 1, self.RECORD)]
        return list(zip(self.times, texts))


CALL = re.compile(r"^(\d+) +(\d+\.\d+) (\w+)\((.*)\) += (-?\d+)(?: \w+ \(.*\))? <(\d+\.\d+)>$")


def traced_calls(trace):
    """The completed calls of an strace -f -ttt -T log: (start, end, name, arguments, result)."""
    calls, pending = [], {}
    for line in open(trace):
        line = line.rstrip("\n")
        pid = line.split(" ", 1)[0]
        if line.endswith("<unfinished ...>"):
            pending[pid] = line[: -len("<unfinished ...>")].rstrip()
            continue
        m = re.match(r"^(\d+) +(\d+\.\d+) <\.\.\. \w+ resumed>(.*)$", line)
        if m and pid in pending:
            line = pending.pop(pid) + m.group(3)
        m = re.match(r"^\d+ +(\d+\.\d+) \+\+\+ exited", line)
        if m:
            calls.append((float(m.group(1)), float(m.group(1)), "exited", "", 0))
        m = CALL.match(line)
        if m:
            start, duration = float(m.group(2)), float(m.group(6))
            calls.append((start, start + duration, m.group(3), m.group(4), int(m.group(5))))
    return sorted(calls)


def phase_split(argv, db, env, work):
    """Runs argv (a tavrel job with /L) under strace; returns {phase: (seconds, fsync seconds)}."""
    trace = os.path.join(work, "phases.trace")
    log = os.path.join(work, "phases.log")
    watch = LogWatch(log)
    started = time.time()
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-o", trace, "-e",
                    "trace=openat,fsync,fdatasync,ftruncate,unlink,unlinkat,linkat"] + argv,
                   env=dict(env, TAVREL_LOG=log), check=True, stdout=subprocess.DEVNULL)
    records = watch.records()
    calls = traced_calls(trace)
    journal = db + "-journal"

    def record(prefix):
        return next(t for t, text in records if text.startswith(prefix))

    def first(after, name, test=lambda args, result: True):
        return next(c for c in calls if c[0] >= after and c[2] == name and test(c[3], c[4]))

    marks = [("start-up", started)]
    if "/C" not in argv:
        marks.append(("check", record("Repairing")))
    compacting = record("Compacting to:")
    marks.append(("compaction", compacting))
    # The records are seen a moment after they are written: the journal's creation may come first.
    # Made at the copy back, or written alongside the check into an unnamed file and linked
    # into place at the copy back.
    # Named in full, or relative to the database's folder, which the job holds open.
    named = (f'"{journal}"', f'"{os.path.basename(journal)}"')

    def names_journal(args):
        return any(n in args for n in named)

    made = [c for c in calls if (c[2] == "openat" and names_journal(c[3]) and "O_CREAT" in c[3])
            or (c[2] == "linkat" and names_journal(c[3]))]
    opened = made[0]
    journal_fd = opened[4] if opened[2] == "openat" else int(
        re.search(r"/proc/self/fd/(\d+)", opened[3]).group(1))
    copying = min(record("Copying back to:"), opened[0])
    marks.append(("journal", copying))
    folders = {c[4] for c in calls if c[2] == "openat" and "O_DIRECTORY" in c[3]}
    flushed = first(opened[1], "fsync", lambda a, r: int(a) in folders)
    marks.append(("copy back", flushed[1]))
    # The commit zeroes the journal's header and flushes it; the copy is flushed last before.
    zeroed = first(flushed[1], "fdatasync", lambda a, r: int(a) == journal_fd)
    copied = max((c for c in calls if c[2] == "fsync" and c[1] <= zeroed[0]), key=lambda c: c[1])
    marks.append(("commit", copied[1]))
    marks.append(("truncate", zeroed[1]))
    # The database's tail is cut while the journal is deleted, side by side.
    ends = [next(c for c in calls if c[0] >= zeroed[1] and c[2] in ("unlink", "unlinkat")
                 and names_journal(c[3]))[1]]
    truncated = [c for c in calls if c[2] == "ftruncate" and c[0] >= zeroed[1]]
    if truncated:
        after = [c for c in calls if c[2] == "fsync" and c[0] >= truncated[0][1]]
        ends.append(after[0][1] if after else truncated[0][1])
    marks.append(("delete", max(ends)))
    marks.append(("exit", record("Tavrel finished")))
    ended = max(c[0] for c in calls if c[2] == "exited")
    marks.append(("end", ended))
    split = {}
    for (name, at), (_, until) in zip(marks, marks[1:]):
        flushing = sum(c[1] - c[0] for c in calls
                       if c[2] in ("fsync", "fdatasync") and c[0] >= at and c[1] <= until)
        split[name] = (until - at, flushing)
    split["total"] = (ended - started, sum(f for _, f in split.values()))
    return split


def phases(work, tavrel, env, original, rounds, cold):
    """Prints the median of each phase over `rounds` runs of each job."""
    copy = os.path.join(work, "copy.db")
    jobs = [("tavrel DB /N /C", ["/N", "/C", "/L"]), ("tavrel DB /N", ["/N", "/L"])]
    results = {name: [] for name, _ in jobs}
    for _ in range(rounds):
        for name, switches in jobs:
            shutil.copyfile(original, copy)
            os.sync()
            if cold:
                drop_caches()
            results[name].append(phase_split([tavrel, copy] + switches, copy, env, work))
    order = ["start-up", "check", "compaction", "journal", "copy back", "commit", "truncate",
             "delete", "exit", "total"]
    print(f"{'phase (median s)':18s}" + "".join(f"{name:>24s}" for name, _ in jobs))
    print(f"{'':18s}" + "".join(f"{'wall':>14s}{'flushing':>10s}" for _ in jobs))
    for phase in order:
        cells = []
        for name, _ in jobs:
            runs = [r[phase] for r in results[name] if phase in r]
            cells.append(f"{statistics.median(w for w, _ in runs):14.3f}"
                         f"{statistics.median(f for _, f in runs):10.3f}" if runs else f"{'-':>24s}")
        print(f"{phase:18s}" + "".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tavrel", default=os.path.join(ROOT, "build", "tavrel"))
    parser.add_argument("--dir", default=None, help="work folder (default: a new one in $TMPDIR)")
    parser.add_argument("--cold", action="store_true", help="drop the page cache before each run")
    parser.add_argument("--tiny", type=int, default=0, help="runs on a tiny database first")
    parser.add_argument("--scheduled", action="store_true",
                        help="only the scheduled run: 1 %% deleted, with and without TAVREL_MIN_GAIN=0")
    parser.add_argument("--plain", action="store_true",
                        help="only the plain database's two pairs (for a large --size-mb)")
    parser.add_argument("--cores", type=int, default=0,
                        help="run both sides on the first N processors only (taskset)")
    parser.add_argument("--phases", action="store_true",
                        help="only the cost of each phase of tavrel's jobs, under strace")
    args = parser.parse_args()
    cold = args.cold and drop_caches()
    if args.cold and not cold:
        print("cannot drop the page cache here (needs root): timing warm", flush=True)

    work = args.dir or tempfile.mkdtemp(prefix="tavrel-bench-")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, TMPDIR=work)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TAVREL_MIN_GAIN"):
        env.pop(name, None)
    try:
        if args.tiny:
            tiny(work, args.tavrel, env, args.tiny)
        original = os.path.join(work, "original.db")
        if args.dir and os.path.exists(original):
            print(f"using the database an earlier run left in {work}", flush=True)
        else:
            print(f"making a database of about {args.size_mb} MB in {work} ...", flush=True)
            make_database(original, args.size_mb)
        print(f"database: {os.path.getsize(original) / 1e6:.0f} MB", flush=True)
        if args.phases:
            phases(work, args.tavrel, env, original, args.rounds, cold)
            return 0
        copy = os.path.join(work, "copy.db")

        pairs = [] if args.scheduled else [
            ("compact only", original, [args.tavrel, copy, "/N", "/C"], ["sqlite3", copy, "VACUUM"]),
            ("repair and compact", original, [args.tavrel, copy, "/N"],
             ["sqlite3", copy, "PRAGMA integrity_check", "VACUUM"]),
        ]
        scheduled = os.path.join(work, "scheduled.db")
        if args.plain:
            pass
        elif not (args.dir and os.path.exists(scheduled)):
            print(f"making the scheduled run's database (1 % deleted) ...", flush=True)
            make_scheduled_database(scheduled, args.size_mb)
        if not args.plain:
            print(f"scheduled run's database: {os.path.getsize(scheduled) / 1e6:.0f} MB",
                  flush=True)
            check_vacuum = ["sqlite3", copy, "PRAGMA integrity_check", "VACUUM"]
            pairs.append(("scheduled run, 1 % deleted", scheduled, [args.tavrel, copy, "/N"],
                          check_vacuum))
            pairs.append(("scheduled, TAVREL_MIN_GAIN=0", scheduled, [args.tavrel, copy, "/N"],
                          check_vacuum, {"TAVREL_MIN_GAIN": "0"}))
        driver = None if args.scheduled or args.plain else build_driver(work, args.tavrel)
        if driver:
            encrypted = os.path.join(work, "encrypted.db")
            shutil.copyfile(original, encrypted)
            subprocess.run([driver, "encrypt", encrypted, "bench-pw"], check=True)
            pairs.append(("encrypted, compact", encrypted,
                          [args.tavrel, copy, "/N", "/C", "/P", "bench-pw"],
                          [driver, "vacuum", copy, "bench-pw"]))
            pairs.append(("encrypted, repair and compact", encrypted,
                          [args.tavrel, copy, "/N", "/P", "bench-pw"],
                          [driver, "check-vacuum", copy, "bench-pw"]))
            sqlcipher = os.path.join(work, "sqlcipher4.db")
            shutil.copyfile(original, sqlcipher)
            subprocess.run([driver, "encrypt", sqlcipher, "bench-pw", "sqlcipher"], check=True)
            pairs.append(("SQLCipher 4, compact", sqlcipher,
                          [args.tavrel, copy, "/N", "/C", "/P", "bench-pw"],
                          [driver, "vacuum", copy, "bench-pw", "sqlcipher"]))
        if args.cores:
            # Both sides alike, the processes they start among them.
            pin = ["taskset", "-c", f"0-{args.cores - 1}"]
            pairs = [(name, source, pin + ours, pin + theirs, *extra)
                     for name, source, ours, theirs, *extra in pairs]
        peak = 0
        for name, source, ours, theirs, *extra in pairs:
            ours_env = dict(env, **extra[0]) if extra else env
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
                    times[who].append(timed(argv, ours_env if who == "tavrel" else env))
            shutil.copyfile(source, copy)
            os.sync()
            peak = max(peak, peak_rss_kib(ours, ours_env))
            t, s = statistics.median(times["tavrel"]), statistics.median(times["sqlite3"])
            label = name + (" (cold)" if cold else "") + (f" ({args.cores} cores)" if args.cores else "")
            print(f"{label:30s} tavrel {t:7.2f} s   sqlite3 {s:7.2f} s   ratio {t / s:.2f}",
                  flush=True)
        print(f"tavrel peak memory: {peak / 1024:.1f} MB")
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
