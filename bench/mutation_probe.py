#!/usr/bin/env python3
"""Tells which data-keeping guards and durability flushes no test decides.

Each row of MUTATIONS is a one-line slip in the product's code: a guard dropped or moved by one, a
flush left out. One row at a time, the slip is made in a scratch clone of the repository, the
clone is built (incrementally: one build folder, configured once) and the whole ctest suite runs.
A row is "killed" when some test fails (or times out), "did not compile" when the build fails, and
SURVIVED when every test still passes: no test decides that guard, and losing it would go
unnoticed.

A row names its code by an exact snippet, never by a path or a line: the snippet is looked for in
every non-test source under src/ (*.cpp, *.h, not *_test.cpp) and must occur exactly once there,
else the row is reported as stale and skipped. Files may move between folders and the table still
holds.

    bench/mutation_probe.py [--source DIR] [--only NAME...] [--jobs N] [--parallel P] [--keep]

The source checkout is never written to: its committed HEAD, with its uncommitted changes to
tracked files applied, is cloned into a temporary folder (`deps/` linked from the source).
Exit status 0 whatever survives (a campaign, not a test); non-zero only when the probe itself
could not run (no clone, no build, a suite that fails before any slip is made, a bad --only)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# (name, snippet found exactly once under src/, its replacement, why it matters)
MUTATIONS = [
    # --- The journal and the copy back: what survives a power cut. ---
    ("journal-records-fsync",
     "    if (Io().Fsync(fd.get()) != 0) RaiseFromErrno(journal_path);\n    write_header(saved);",
     "    write_header(saved);",
     "the journal's records must be on the disk before the header that counts them"),
    ("journal-header-fsync",
     "    write_header(saved);\n    if (Io().Fsync(fd.get()) != 0) RaiseFromErrno(journal_path);",
     "    write_header(saved);",
     "the journal's header must be on the disk before a page of the database is overwritten"),
    ("journal-folder-fsync",
     "    SyncFolderOf(journal_path);\n    journal.path_ = journal_path;",
     "    journal.path_ = journal_path;",
     "without the folder's flush, the journal's name may be lost at a power cut: no rollback"),
    ("published-journal-folder-fsync",
     "  try {\n    SyncFolderOf(journal_path);\n  } catch (...) {",
     "  try {\n  } catch (...) {",
     "a prepared journal linked in by name needs its folder flushed before the overwrite"),
    ("commit-fdatasync",
     "if (!PwriteAll(fd_.get(), zeros, sizeof zeros, 0) || Io().Fdatasync(fd_.get()) != 0) {",
     "if (!PwriteAll(fd_.get(), zeros, sizeof zeros, 0)) {",
     "the zeroed header must reach the disk, or a power cut rolls the new content back"),
    ("copy-fsync-before-commit",
     "  if (Io().Fsync(dst) != 0) return fail(destination);",
     "",
     "the database's new pages must be on the disk before the journal is committed"),
    ("rollback-fsync",
     "if (Io().Ftruncate(db_fd, static_cast<off_t>(original_size_)) != 0 || Io().Fsync(db_fd) != 0) {",
     "if (Io().Ftruncate(db_fd, static_cast<off_t>(original_size_)) != 0) {",
     "the rolled-back pages must be on the disk before the journal is committed away"),
    ("rollback-skips-last-record",
     "for (off_t at = kSectorSize; at + static_cast<off_t>(record_size) <= st.st_size;",
     "for (off_t at = kSectorSize; at + static_cast<off_t>(record_size) < st.st_size;",
     "the rollback's loop bound: the last saved page would never be put back"),
    ("journal-header-counts-records",
     "    write_header(saved);\n",
     "",
     "a journal whose header says no records rolls nothing back"),
    ("lock-page-off-by-one",
     "bool IsLockPage(uint32_t page, uint32_t page_size) { return page == format::LockPage(page_size); }",
     "bool IsLockPage(uint32_t page, uint32_t page_size) { return page == format::LockPage(page_size) + 1; }",
     "the page after the lock page would go unsaved, and a record for the lock page cuts the rollback"),
    ("same-page-partial-last-page",
     "return uint64_t{page} * page_size <= original_size && std::memcmp(was, now, page_size) == 0;",
     "return std::memcmp(was, now, page_size) == 0;",
     "a last page the original holds only in part, taken as unchanged, is never written whole"),
    ("free-list-leaves-left-out",
     "original == Original::kWhole ? FreeListLeaves(db_fd) : std::vector<bool>{});",
     "FreeListLeaves(db_fd));",
     "a damaged original's free list is not to be trusted: its 'leaves' may hold rows"),
    ("contentless-page-not-written",
     "        if (Contentless(contentless, page)) {\n          differs[page - 1] = true;",
     "        if (Contentless(contentless, page)) {\n          differs[page - 1] = false;",
     "a page whose content was not saved must still be written from the copy"),
    ("unchanged-past-end",
     "  if (last >= differs_.size()) return false;",
     "  if (last >= differs_.size()) return true;",
     "blocks past the saved pages are the copy's new content and must be written"),
    ("holds-same-content-size",
     "if (static_cast<uint64_t>(db_st.st_size) != size ||",
     "if (false ||",
     "a longer database whose first bytes match the copy is not its compacted self"),
    ("roll-back-on-failed-commit",
     "  } catch (const RuntimeError& e) {\n    // A journal still hot would roll the new content back at the next open.\n    roll_back(e.number());",
     "  } catch (const RuntimeError& e) {\n    // A journal still hot would roll the new content back at the next open.\n    throw;",
     "a commit that failed leaves a hot journal and a half-said outcome"),
    ("change-counter-not-bumped",
     "format::WriteBigEndian32(counter, old_counter + 1);",
     "format::WriteBigEndian32(counter, old_counter);",
     "other connections that cached the old pages would go on reading them"),
    # --- The replace's lock: never over someone else's work. ---
    ("hot-journal-accepted",
     "if (IsHotJournal(database + \"-journal\") || HasWalContent(database)) RaiseLocked(step);",
     "if (HasWalContent(database)) RaiseLocked(step);",
     "a hot journal beside the file holds another's rollback; overwriting it loses that"),
    ("wal-beside-accepted",
     "if (IsHotJournal(database + \"-journal\") || HasWalContent(database)) RaiseLocked(step);",
     "if (IsHotJournal(database + \"-journal\")) RaiseLocked(step);",
     "a non-empty WAL holds commits the file does not have yet"),
    ("fingerprint-check-dropped",
     "if (FingerprintOf(lock.database.get(), database) != before) RaiseChanged(step);",
     "",
     "a commit made during the compaction would be overwritten by the older copy"),
    ("prepared-journal-other-fingerprint",
     "if (prepared && (prepared->replacement != replacement || prepared->before != before)) {",
     "if (prepared && prepared->replacement != replacement) {",
     "a journal saved from another version of the file rolls back to the wrong pages"),
    ("early-journal-other-fingerprint",
     "if (!s->journal || copy.before != s->before) return std::nullopt;",
     "if (!s->journal) return std::nullopt;",
     "a journal begun for another version of the file is not this copy's"),
    ("shm-lock-refusal-dropped",
     "if (lock.shm && !WriteLock(lock.shm.get(), kShmLocksStart, kShmLocksLength)) RaiseLocked(step);",
     "",
     "a WAL connection still open would read pages overwritten under it"),
    ("room-check-always-passes",
     "if (db_free < used + journal) throw NotEnoughRoomError(db_folder, used + journal - db_free);",
     "if (false) throw NotEnoughRoomError(db_folder, used + journal - db_free);",
     "a copy back that runs out of room halfway leaves a half-written database"),
    # --- The repair: what is kept, what is trusted. ---
    ("kept-original-not-kept",
     "    if (outcome.lost()) original.Keep(path);",
     "",
     "what the rebuild could not read stays only in the kept original"),
    ("kept-wal-original-not-kept",
     "  if (path_.empty() && HasWalContent(db_path)) {",
     "  if (false) {",
     "a damaged WAL database must be kept as it was before anything writes it"),
    ("reindex-when-check-unfinished",
     "  if (!clean && !unreadable) {",
     "  if (!clean) {",
     "REINDEX after a check that could not finish frees pages that hold rows"),
    ("index-knows-lost-rows-off-by-one",
     "      if (entries > rows) return true;",
     "      if (entries > rows + 1) return true;",
     "an index that names one row the table lost would be rebuilt, and the loss checked clean"),
    ("reindex-despite-orphan-leaves",
     "if (!IndexKnowsLostRows(db) && !HasOrphanLeaves(db, path, torn_at)) {",
     "if (!IndexKnowsLostRows(db)) {",
     "REINDEX over orphan leaves checks clean with their rows lost"),
    ("compaction-beside-stray-wal",
     "if (!start.through_sqlite && HasWalContent(database)) return nullptr;",
     "",
     "a raw compaction's close checkpoints and deletes a stray WAL before the repair keeps it"),
    ("empty-file-with-wal-opened",
     "if (::stat(path.c_str(), &db_st) == 0 && db_st.st_size == 0 &&",
     "if (false &&",
     "SQLite deletes the WAL of an empty file as it opens it: all that is left of the content"),
    ("torn-page-ignored",
     "if (!format::IsValidPageSize(static_cast<uint64_t>(page)) || st.st_size % page == 0) return -1;",
     "return -1;",
     "a page cut short reads as zeros: rows on it would carry zeros for their lost bytes"),
    # --- The rebuild and its account. ---
    ("table-comes-out-empty",
     "  if (tree->cells > 0 && table.rows == 0) RaiseMalformed();",
     "",
     "a table the census saw rows of must not come out empty"),
    ("final-check-dropped",
     "  if (!sqlite::ChecksClean(dst)) RaiseMalformed();",
     "",
     "a rebuilt file that does not check clean must never replace the original"),
    ("half-held-threshold",
     "  if (held_ * 2 < seen_) RaiseMalformed();",
     "  if (held_ * 4 < seen_) RaiseMalformed();",
     "a result holding less than half of what the pages hold must not replace them"),
    ("missing-rows-not-counted",
     "  outcome_.rows_lost += missing + tree->bad_cells + table.key_conflicts;",
     "  outcome_.rows_lost += tree->bad_cells + table.key_conflicts;",
     "rows the census saw and the result lacks must count as lost (and keep the original)"),
    ("orphans-left-out-not-counted",
     "  outcome_.rows_lost += orphans_left_out;",
     "",
     "rows on orphan leaves that no table took are lost, and the original must be kept"),
    ("backed-always",
     "  if (!tree_ || !damaged) return true;",
     "  return true;",
     "a row SQL reads that the pages do not back may be another table's bytes"),
    ("untrusted-rows-inserted",
     "  if (!without_rowid_ && untrusted_ && untrusted_->count(row.rowid)) return;",
     "",
     "a row from a cell the integrity check names may carry a damaged overflow chain's bytes"),
    ("float-fits-text-column",
     "if (text_columns_[i] && (type == SQLITE_INTEGER || type == SQLITE_FLOAT)) return false;",
     "if (text_columns_[i] && type == SQLITE_INTEGER) return false;",
     "a float in a TEXT column marks a foreign cell: a row of another table"),
    ("orphan-leaf-two-owners",
     "        if (owners != 1) return;",
     "        if (owners < 1) return;",
     "an orphan leaf two tables could take goes to neither, not to the last one"),
    ("orphans-untrusted-taken",
     "        if (!file.orphans_trusted()) return;",
     "",
     "with a broken free list, an 'orphan' may be a free page's stale rows"),
    # --- The census of the pages. ---
    ("bounds-holds-inclusive-low",
     "bool Holds(int64_t rowid) const { return (!has_lo || rowid > lo) && (!has_hi || rowid <= hi); }",
     "bool Holds(int64_t rowid) const { return (!has_lo || rowid >= lo) && (!has_hi || rowid <= hi); }",
     "a rowid equal to the divider belongs to the left child, not this page"),
    ("overflow-on-free-page-kept",
     "return count.overflow_uses[o] > 1 || walk.IsTreePage(o) || free_list.Holds(o);",
     "return count.overflow_uses[o] > 1 || walk.IsTreePage(o);",
     "a cell whose overflow page is free reads someone else's bytes"),
    ("half-bad-page-threshold",
     "  if (out.bad * 2 > static_cast<int64_t>(cells)) {",
     "  if (out.bad * 4 > static_cast<int64_t>(cells) * 3) {",
     "a page on which half of the cells fail is noise, not rows"),
    ("record-body-end-unchecked",
     "return header.at == header.size && body == payload.size();",
     "return header.at == header.size;",
     "a record whose body does not end with the payload is noise"),
    ("free-list-whole-unchecked",
     "  list.whole = seen == expected;",
     "  list.whole = true;",
     "a free list that could not be followed whole cannot say which pages are free"),
]

SOURCE_EXTENSIONS = (".cpp", ".h")


def log(message):
    print(message, flush=True)


def run(cmd, cwd=None, timeout=None, env=None):
    return subprocess.run(cmd, cwd=cwd, timeout=timeout, env=env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def source_files(root):
    """Every non-test source under root/src, as paths relative to root."""
    found = []
    for folder, _, names in os.walk(os.path.join(root, "src")):
        for name in names:
            if name.endswith(SOURCE_EXTENSIONS) and not name.endswith("_test.cpp"):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def locate(root, files, snippet):
    """The one file holding `snippet` once, or (None, reason)."""
    hits = []
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            n = f.read().count(snippet)
        hits.extend([rel] * n)
    if not hits:
        return None, "stale: not found"
    if len(hits) > 1:
        return None, f"stale: ambiguous ({len(hits)} matches)"
    return hits[0], None


class Scratch:
    """A clone of the source with one build folder, configured and built once."""

    def __init__(self, source, base, index, build_jobs):
        self.source = source
        self.path = os.path.join(base, f"clone{index}")
        self.build = os.path.join(self.path, "build")
        self.build_jobs = build_jobs

    def make(self, commit, diff):
        r = run(["git", "clone", "--quiet", "--shared", "--no-checkout", self.source, self.path])
        if r.returncode != 0:
            raise RuntimeError("git clone failed:\n" + r.stdout)
        r = run(["git", "checkout", "--quiet", "--detach", commit], cwd=self.path)
        if r.returncode != 0:
            raise RuntimeError("git checkout failed:\n" + r.stdout)
        if diff:
            p = subprocess.run(["git", "apply", "--binary", "-"], cwd=self.path, input=diff,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if p.returncode != 0:
                raise RuntimeError("the source's uncommitted changes do not apply:\n" +
                                   p.stdout.decode(errors="replace"))
        deps = os.path.join(self.source, "deps")
        if os.path.exists(deps):
            os.symlink(os.path.realpath(deps), os.path.join(self.path, "deps"))
        r = run(["cmake", "-S", self.path, "-B", self.build, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        if r.returncode != 0:
            raise RuntimeError("cmake configure failed:\n" + r.stdout[-4000:])

    def compile(self):
        r = run(["cmake", "--build", self.build, "-j", str(self.build_jobs)])
        return r.returncode == 0, r.stdout

    def suite(self, jobs, timeout, names=None):
        """The names of the tests that fail (all of them, or only `names`)."""
        cmd = ["ctest", "--test-dir", self.build, "-j", str(jobs), "--timeout", str(timeout)]
        if names:
            # A parameterized test's name goes on after a space ("  # GetParam() = ...").
            cmd += ["-R", "^(" + "|".join(re.escape(n) for n in sorted(names)) + ")( |$)"]
        r = run(cmd)
        failed = set()
        grab = False
        for line in r.stdout.splitlines():
            if "The following tests FAILED" in line:
                grab = True
                continue
            if grab:
                m = re.match(r"\s*\d+\s+-\s+(\S+)", line)
                if m:
                    failed.add(m.group(1))
        if r.returncode != 0 and not failed:
            failed.add("(ctest failed: " + r.stdout.strip().splitlines()[-1][:80] + ")"
                       if r.stdout.strip() else "(ctest failed)")
        return failed


def probe_rows(scratch, rows, jobs, timeout, baseline, results, lock):
    for name, rel, snippet, replacement in rows:
        path = os.path.join(scratch.path, rel)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        started = time.time()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original.replace(snippet, replacement, 1))
            built, output = scratch.compile()
            if not built:
                outcome, detail = "did not compile", ""
                errors = [l for l in output.splitlines() if "error" in l]
                if errors:
                    detail = errors[0][-160:]
            else:
                failed = scratch.suite(jobs, timeout) - baseline
                # A test that fails once and passes on its second run lost a race with the load
                # on the machine, not with the slip: only what fails twice kills.
                flaky = set()
                if failed and all(not n.startswith("(") for n in failed):
                    again = scratch.suite(jobs, timeout, failed)
                    flaky = failed - again
                    failed &= again
                if failed:
                    outcome = "killed"
                    names = sorted(failed)
                    detail = ", ".join(names[:3]) + (f" (+{len(names) - 3})" if len(names) > 3
                                                     else "")
                else:
                    outcome = "SURVIVED"
                    detail = "failed once only: " + ", ".join(sorted(flaky)) if flaky else ""
        finally:
            # Restored with a new time: the next build recompiles it from the original.
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        with lock:
            results[name] = (outcome, detail)
            log(f"  {name:40} {outcome:16} {time.time() - started:5.0f} s  {detail}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default=None,
                    help="the checkout to probe (default: the repository holding this script)")
    ap.add_argument("--only", nargs="+", metavar="NAME", help="only these rows")
    ap.add_argument("--jobs", type=int, default=8, help="ctest -j (per scratch folder)")
    ap.add_argument("--build-jobs", type=int, default=6, help="build -j (per scratch folder)")
    ap.add_argument("--parallel", type=int, default=1, help="scratch folders side by side")
    ap.add_argument("--timeout", type=int, default=240, help="seconds a test may take")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = ap.parse_args()

    src = args.source or HERE
    r = run(["git", "-C", src, "rev-parse", "--show-toplevel"])
    if r.returncode != 0:
        sys.exit(f"not a git checkout: {src}")
    source = r.stdout.strip()
    commit = run(["git", "-C", source, "rev-parse", "HEAD"]).stdout.strip()
    diff = subprocess.run(["git", "-C", source, "diff", "HEAD", "--binary"],
                          stdout=subprocess.PIPE).stdout

    names = [m[0] for m in MUTATIONS]
    if len(set(names)) != len(names):
        sys.exit("two rows share a name")
    if args.only:
        unknown = [n for n in args.only if n not in names]
        if unknown:
            sys.exit("no such row: " + " ".join(unknown))
    chosen = [m for m in MUTATIONS if not args.only or m[0] in args.only]

    # The rows are located in the source as it is (the clone will hold the same text).
    files = source_files(source)
    results = {}
    runnable = []
    for name, snippet, replacement, _ in chosen:
        rel, stale = locate(source, files, snippet)
        if stale:
            results[name] = (stale, "")
        else:
            runnable.append((name, rel, snippet, replacement))
    # Rows of one file one after the other: the restore's rebuild of a file is then the next
    # row's rebuild anyway.
    runnable.sort(key=lambda row: row[1])

    log(f"mutation probe of {source} at {commit[:12]}" + (" (with uncommitted changes)"
                                                           if diff else ""))
    log(f"{len(chosen)} rows, {len(runnable)} to run, {len(chosen) - len(runnable)} stale; "
        f"{args.parallel} scratch folder(s), ctest -j {args.jobs}")
    base = tempfile.mkdtemp(prefix="tavrel-mutation-")
    status = 0
    try:
        workers = max(1, min(args.parallel, len(runnable)))
        # Whole files to each folder, the largest groups first, onto the least loaded folder.
        groups = {}
        for row in runnable:
            groups.setdefault(row[1], []).append(row)
        shares = [[] for _ in range(workers)]
        for group in sorted(groups.values(), key=len, reverse=True):
            min(shares, key=len).extend(group)
        scratches = [Scratch(source, base, i, args.build_jobs) for i in range(workers)]
        baselines = [None] * workers
        errors = []

        def prepare(i):
            try:
                s = scratches[i]
                s.make(commit, diff)
                built, output = s.compile()
                if not built:
                    raise RuntimeError("the unmutated source does not build:\n" + output[-4000:])
                failing = s.suite(args.jobs, args.timeout)
                # Only a test that fails again on its own is left out of the count: one that lost
                # a race with the load on the machine still decides the rows.
                if failing and all(not n.startswith("(") for n in failing):
                    failing &= s.suite(args.jobs, args.timeout, failing)
                baselines[i] = failing
            except Exception as e:  # reported below, and the probe fails
                errors.append(str(e))

        started = time.time()
        if runnable:
            threads = [threading.Thread(target=prepare, args=(i,)) for i in range(workers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if errors:
                raise RuntimeError(errors[0])
            failing = set().union(*baselines)
            if failing:
                log("tests failing before any mutation (not counted as kills): " +
                    ", ".join(sorted(failing)))
            log(f"built and checked in {time.time() - started:.0f} s")
            lock = threading.Lock()
            threads = [threading.Thread(target=probe_rows,
                                        args=(scratches[i], shares[i], args.jobs, args.timeout,
                                              baselines[i], results, lock))
                       for i in range(workers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            missing = [row[0] for row in runnable if row[0] not in results]
            if missing:
                raise RuntimeError("rows not run: " + " ".join(missing))

        log("")
        width = max(len(n) for n, *_ in chosen)
        for name, _, _, why in chosen:
            outcome, detail = results[name]
            log(f"{name:{width}}  {outcome:16}  {why if outcome == 'SURVIVED' else detail}")
            if outcome == "SURVIVED" and detail:
                log(f"{'':{width}}  {'':16}  ({detail})")
        killed = sum(1 for o, _ in results.values() if o == "killed")
        uncompiled = sum(1 for o, _ in results.values() if o == "did not compile")
        survived = [n for n, *_ in chosen if results[n][0] == "SURVIVED"]
        stale = sum(1 for o, _ in results.values() if o.startswith("stale"))
        log("")
        log(f"{killed} killed, {len(survived)} survived, {stale} stale" +
            (f", {uncompiled} did not compile" if uncompiled else "") +
            f" ({time.time() - started:.0f} s)")
        if survived:
            log("survivors: " + " ".join(survived))
    except RuntimeError as e:
        print(f"the probe could not run: {e}", file=sys.stderr)
        status = 2
    finally:
        if args.keep:
            log(f"scratch kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
