#!/usr/bin/env python3
"""A seeded corruption fuzzer for tavrel's repair: thousands of damaged databases, each run through
the real executable (best the one scripts/build_sanitized.sh builds) under a timeout.

Seed databases of several shapes are made once per run with the sqlite3 shell: rowid tables with
indexes, a deep multi-level tree on 1 KiB pages, WITHOUT ROWID tables on 64 KiB pages, overflow
payloads, an AUTOINCREMENT table, FTS5 (when the shell has it), a UTF-16 database and a WAL database
whose WAL holds committed frames. Every row carries, as its last column, a checksum of its other
columns, so a row that the file never held shows. Each file gets one to three seeded mutations
(byte flips, page overwrites, truncations, header fields, page copies, cell pointers, child-pointer
and free-list loops, WAL damage, half-written files) and is then run as `tavrel <copy> /N /L` (or
`/R /N /L`); `/L` because a headless run reports nothing else, and each worker runs its own link
of the executable so that each has a log of its own. Outcomes:

  crash             killed by a signal, or a sanitizer report on standard error
  hang              the timeout was hit (or the sanitizer's memory limit: a loop that allocates)
  invented row      exit 0 and the result holds a row that is neither a seed row of its own table
                    nor a row that a cleanly decoding cell of the damaged input holds (a row with a
                    bad checksum that the damaged file itself holds was not made by tavrel)
  silent loss       exit 0, the result lacks a seed row (or schema object, or sqlite_sequence
                    value) that is still intact in the damaged input, and the log and standard
                    error do not say both "Damaged original kept: " and "Left behind: " (a
                    rebuild keeps the original every time; the loss must be counted too)
  changed on failure exit != 0 (or killed) and the database differs from the damaged input; for a
                    WAL input, what a plain sqlite3 open and close makes of it (a checkpoint) is
                    allowed too
  unclean result    exit 0 and PRAGMA integrity_check of the result is not "ok"
  resurrected row   exit 0 and the result holds a row that the seed deleted before it was copied
  kept ≠ input      a reported kept original that is missing or differs from the damaged input

"Still intact" is decided by position, not by search: the seed's b-trees are walked once, and each
row is tied to the exact bytes that hold it there: its page's b-tree header, its cell-pointer slot,
its cell, and the used part of each overflow page (for a page whose live copy is a WAL frame: the
WAL from its start through the frame that commits it). A row is intact when every one of those
bytes is unchanged in the damaged input. Stale copies of a row elsewhere (free space, free pages)
never count, and a row whose page header was touched counts as destroyed even where a reader
could still find it: the test for loss errs towards "destroyed". Damage to the database header
alone (page size, page count, encoding, reserved bytes) leaves rows intact by this rule, on purpose:
the file still holds them.

Everything is made in one temporary folder, removed at the end. With --keep-failures DIR each
failing case is kept as DIR/<category>-<n>/ (input, result, standard error, log, case.json) with
the seeds it needs in DIR/seeds/; --replay DIR/<case> runs one again. --only N reruns file N of a
seed from scratch (mutations depend on --seed and the file's number only)."""
import argparse
import collections
import concurrent.futures
import gzip
import hashlib
import json
import multiprocessing
import os
import pickle
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import random
import sqlite3

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK = 32 * 1024  # the unit of a half-written file: what a killed copy leaves written
KEPT_MARK = "Damaged original kept: "
LEFT_MARK = "Left behind: "
REFUSAL_MARKS = ("database disk image is malformed", "3011")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                   "SUMMARY: UndefinedBehaviorSanitizer", "SUMMARY: AddressSanitizer")
RSS_MARK = "rss limit exhausted"
FAILURES = ["crash", "hang", "invented row", "silent loss", "changed on failure",
            "unclean result", "resurrected row", "kept ≠ input"]
OUTCOMES = ["exit 0 clean", "exit 0, original kept", "3011 refusal", "other failure", "crash",
            "hang", "fuzzer error"]


class Bad(Exception):
    """Bytes that do not decode as the file format says."""


# ---------------------------------------------------------------------------------------------
# Values, checksums, SQL text


def checksum(values):
    """A 63-bit hash of the values, type by type, as Python's sqlite3 module returns them."""
    h = hashlib.blake2b(digest_size=8)
    for v in values:
        if v is None:
            h.update(b"N;")
        elif isinstance(v, int):
            h.update(b"I%d;" % v)
        elif isinstance(v, float):
            h.update(b"F" + repr(v).encode() + b";")
        elif isinstance(v, str):
            e = v.encode("utf-8", "surrogateescape")
            h.update(b"T%d:" % len(e) + e)
        else:
            h.update(b"B%d:" % len(v) + bytes(v))
    return int.from_bytes(h.digest(), "big") >> 1


def checksum_ok(row):
    return isinstance(row[-1], int) and row[-1] == checksum(row[:-1])


def literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return "X'" + bytes(v).hex() + "'"


def text_factory(b):
    return b.decode("utf-8", "surrogateescape")


def utf16_as_sqlite_reads_it(raw, encoding):
    """UTF-16 text as SQLite turns it into UTF-8 and the text factory above reads that: an odd last
    byte dropped, any surrogate joined with the unit after it (a damaged one too, by SQLite's own
    formula), a lone surrogate at the end written as its three bytes."""
    order = "little" if encoding == "utf-16-le" else "big"
    units = [int.from_bytes(raw[i:i + 2], order) for i in range(0, len(raw) - 1, 2)]
    out, i = [], 0
    while i < len(units):
        c = units[i]
        i += 1
        if 0xD800 <= c < 0xE000 and i < len(units):
            c2 = units[i]
            i += 1
            c = (c2 & 0x3FF) + ((c & 0x3F) << 10) + (((c & 0x3C0) + 0x40) << 10)
        out.append(chr(c))
    return "".join(out).encode("utf-8", "surrogatepass").decode("utf-8", "surrogateescape")


def short(row, width=90):
    s = repr(tuple(v if not isinstance(v, bytes) or len(v) <= 8 else v[:8] + b"..." for v in row))
    return s if len(s) <= width else s[:width - 3] + "..."


# ---------------------------------------------------------------------------------------------
# Seeds: made by the sqlite3 shell from SQL text whose rows and checksums come from here


class SeedScript:
    """SQL for one seed database, with every row it inserts and deletes."""

    def __init__(self, name, page_size, encoding=None, wal=False):
        self.name, self.page_size, self.wal = name, page_size, wal
        self.sql = [f"PRAGMA page_size={page_size};", "PRAGMA secure_delete=ON;"]
        if encoding:
            self.sql.append(f"PRAGMA encoding='{encoding}';")
        self.deleted = collections.defaultdict(list)  # table -> rows deleted after insertion
        self.rows = collections.defaultdict(dict)  # table -> key -> row, while building

    def exec(self, sql):
        self.sql.append(sql)

    def insert(self, table, rows, into=None, columns=None):
        """Appends the checksum to each row (keyed by its first value) and inserts it."""
        done = [tuple(r) + (checksum(r),) for r in rows]
        target = into or table
        cols = f"({', '.join(columns)})" if columns else ""
        self.sql.append("BEGIN;")
        for i in range(0, len(done), 400):
            values = ",\n".join("(" + ", ".join(literal(v) for v in r) + ")" for r in done[i:i + 400])
            self.sql.append(f'INSERT INTO "{target}"{cols} VALUES\n{values};')
        self.sql.append("COMMIT;")
        for r in done:
            self.rows[table][r[0]] = r
        return done

    def delete(self, table, keys, where, also=()):
        """Deletes the rows of the given first-column keys; `also` names tables that lose the same
        rows through this statement (an FTS5 table's content table)."""
        self.sql.append(f'DELETE FROM "{table}" WHERE {where};')
        for t in (table,) + tuple(also):
            for k in keys:
                row = self.rows[t].pop(k, None)
                if row is not None:
                    self.deleted[t].append(row)


def words(rng, n):
    syllables = ["ka", "ro", "mi", "tel", "van", "dor", "is", "ur", "bel", "ne", "sta", "qu"]
    return " ".join("".join(rng.choice(syllables) for _ in range(rng.randint(1, 3)))
                    for _ in range(n))


def seed_scripts(seed, has_fts5):
    out = []

    rng = random.Random(f"{seed}:rowid")
    s = SeedScript("rowid-4k", 4096)
    s.exec("""CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, note TEXT,
                                ck INTEGER);
              CREATE INDEX item_name ON item(name);
              CREATE UNIQUE INDEX item_note ON item(note);
              CREATE TABLE tag(name TEXT, weight INTEGER, ck INTEGER);
              CREATE INDEX tag_weight ON tag(weight);
              CREATE TABLE seqt(id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT, ck INTEGER);
              CREATE VIEW cheap AS SELECT id, name FROM item WHERE price < 100;
              CREATE TRIGGER item_stamp AFTER UPDATE OF price ON item
                BEGIN UPDATE tag SET weight = weight WHERE name = old.name; END;""")
    s.insert("item", [(i, f"item {i * 7 % 6000:05d} {words(rng, 2)}", i + 0.25,
                       f"note-{i}-{rng.getrandbits(32):08x}") for i in range(1, 6001)])
    s.insert("tag", [(f"tag-{i:04d}-{words(rng, 1)}", rng.randrange(100)) for i in range(2000)])
    s.insert("seqt", [(i, f"label {words(rng, 3)}") for i in range(1, 301)])
    s.delete("item", range(3000, 3401), "id BETWEEN 3000 AND 3400")
    s.delete("seqt", range(291, 301), "id > 290")  # sqlite_sequence stays at 300
    out.append(s)

    rng = random.Random(f"{seed}:deep")
    s = SeedScript("deep-1k", 1024)
    s.exec("""CREATE TABLE event(id INTEGER PRIMARY KEY, kind TEXT, at INTEGER, ck INTEGER);
              CREATE INDEX event_kind ON event(kind, at);
              CREATE TABLE path(p TEXT PRIMARY KEY, depth INTEGER, ck INTEGER) WITHOUT ROWID;""")
    s.insert("event", [(i, f"kind {i % 13} {words(rng, 1)}", 1700000000 + i * 3)
                       for i in range(1, 20001)])
    s.insert("path", [("/".join(["root", f"{i // 100:03d}", f"{i:05d}", words(rng, 4)]), i % 7)
                      for i in range(3000)])
    s.delete("event", range(9000, 10001), "id BETWEEN 9000 AND 10000")
    out.append(s)

    rng = random.Random(f"{seed}:without-rowid")
    s = SeedScript("without-rowid-64k", 65536)
    s.exec("""CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB, ck INTEGER) WITHOUT ROWID;
              CREATE TABLE pair(a INTEGER, b TEXT, w INTEGER, ck INTEGER, PRIMARY KEY(a, b))
                WITHOUT ROWID;
              CREATE INDEX pair_w ON pair(w);
              CREATE TABLE big(id INTEGER PRIMARY KEY, body BLOB, ck INTEGER);""")
    s.insert("kv", [(f"key-{i:06d}", rng.randbytes(rng.randint(20, 120))) for i in range(12000)])
    s.insert("pair", [(i // 3, f"b{i % 3}-{words(rng, 2)}", rng.randrange(1000))
                      for i in range(3000)])
    s.insert("big", [(i, rng.randbytes(rng.randint(70000, 160000))) for i in range(1, 21)])
    s.delete("kv", [f"key-{i:06d}" for i in range(5000, 6001)],
             "k BETWEEN 'key-005000' AND 'key-006000'")
    s.delete("big", [3, 4], "id IN (3, 4)")
    out.append(s)

    rng = random.Random(f"{seed}:overflow")
    s = SeedScript("overflow-4k", 4096)
    s.exec("""CREATE TABLE doc(id INTEGER PRIMARY KEY, title TEXT, body BLOB, ck INTEGER);
              CREATE INDEX doc_title ON doc(title);""")
    s.insert("doc", [(i, f"doc {i} {words(rng, 3)}", rng.randbytes(rng.randint(1000, 16000)))
                     for i in range(1, 301)])
    s.delete("doc", range(120, 161), "id BETWEEN 120 AND 160")
    out.append(s)

    if has_fts5:
        rng = random.Random(f"{seed}:fts5")
        s = SeedScript("fts5-4k", 4096)
        s.exec("""CREATE TABLE note(id INTEGER PRIMARY KEY, body TEXT, ck INTEGER);
                  CREATE VIRTUAL TABLE fts USING fts5(body, ck UNINDEXED);""")
        notes = s.insert("note", [(i, f"note {i} {words(rng, 8)}") for i in range(1, 3001)])
        # The content table's rows are (rowid, body, ck): the same checksum covers them. They are
        # noted as rows of fts_content, but inserted through the table itself, from note.
        mark = len(s.sql)
        s.insert("fts_content", [r[:2] for r in notes], into="fts", columns=["rowid", "body"])
        s.sql[mark:] = ["INSERT INTO fts(rowid, body, ck) SELECT id, body, ck FROM note;"]
        s.delete("note", range(1000, 1201), "id BETWEEN 1000 AND 1200")
        s.delete("fts", range(1000, 1201), "rowid BETWEEN 1000 AND 1200", also=("fts_content",))
        s.deleted["fts"] = []
        out.append(s)

    rng = random.Random(f"{seed}:utf16")
    s = SeedScript("utf16-4k", 4096, encoding="UTF-16le")
    s.exec("""CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT, city TEXT, ck INTEGER);
              CREATE INDEX person_name ON person(name);""")
    letters = "aeioué üßøåŁłżčñ日本語中文𝄞Ωπ"
    s.insert("person", [(i, "".join(rng.choice(letters) for _ in range(rng.randint(3, 14))) + f" {i}",
                         rng.choice(["Zürich", "Kraków", "Tōkyō", "Åre", "Łódź", "São Paulo"]))
                        for i in range(1, 4001)])
    s.delete("person", range(2000, 2301), "id BETWEEN 2000 AND 2300")
    out.append(s)

    rng = random.Random(f"{seed}:wal")
    s = SeedScript("wal-4k", 4096, wal=True)
    s.exec("""CREATE TABLE entry(id INTEGER PRIMARY KEY, text TEXT, n INTEGER, ck INTEGER);
              CREATE INDEX entry_n ON entry(n);""")
    s.insert("entry", [(i, f"entry {i} {words(rng, 4)}", rng.randrange(500)) for i in range(1, 3001)])
    s.delete("entry", range(500, 601), "id BETWEEN 500 AND 600")
    # From here on only inserts: every earlier state of the WAL holds a subset of the seed's rows.
    s.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;")
    s.exec("CREATE TABLE journal(id INTEGER PRIMARY KEY, msg TEXT, ck INTEGER);")
    for t in range(6):
        s.insert("entry", [(i, f"entry {i} {words(rng, 4)}", rng.randrange(500))
                           for i in range(3001 + t * 250, 3251 + t * 250)])
        s.insert("journal", [(i, f"msg {words(rng, 5)}") for i in range(t * 40, t * 40 + 40)])
    out.append(s)
    return out


def shell_has_fts5():
    r = subprocess.run(["sqlite3", ":memory:", "CREATE VIRTUAL TABLE t USING fts5(x);"],
                       capture_output=True)
    return r.returncode == 0


def build_seed(script, folder):
    """Makes the seed's files in folder; returns the Seed."""
    build = os.path.join(folder, script.name + ".build.db")
    path = os.path.join(folder, script.name + ".db")
    sql = list(script.sql)
    if script.wal:
        # Copied while the shell still has it open: the shell's close would checkpoint the WAL.
        sql.append(f".system cp '{build}' '{path}' && cp '{build}-wal' '{path}-wal'")
    else:
        sql.append(f"VACUUM INTO '{path}.vacuum';")
    subprocess.run(["sqlite3", build], input="\n".join(sql) + "\n", text=True, check=True,
                   capture_output=True)
    if script.wal:
        assert os.path.getsize(path + "-wal") > 32, "the WAL seed's WAL is empty"
    else:
        shutil.copyfile(build, path)
    for f in (build, build + "-wal", build + "-shm"):
        if os.path.exists(f):
            os.remove(f)
    return load_seed(script.name, path, dict(script.deleted))


# ---------------------------------------------------------------------------------------------
# The file format, read from bytes


def be16(b, i):
    return (b[i] << 8) | b[i + 1]


def be32(b, i):
    return int.from_bytes(b[i:i + 4], "big")


def varint(b, i, end):
    v = 0
    for k in range(8):
        if i + k >= end:
            raise Bad("varint past end")
        c = b[i + k]
        v = (v << 7) | (c & 0x7F)
        if c < 0x80:
            return v, i + k + 1
    if i + 8 >= end:
        raise Bad("varint past end")
    return (v << 8) | b[i + 8], i + 9


def signed64(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def page_size_of(header):
    v = be16(header, 16)
    return 65536 if v == 1 else v


ENCODINGS = {1: "utf-8", 2: "utf-16-le", 3: "utf-16-be"}


def decode_record(payload, encoding):
    """The record's values; raises Bad unless header and body agree exactly."""
    n = len(payload)
    hsize, i = varint(payload, 0, n)
    if hsize < i or hsize > n:
        raise Bad("record header size")
    types = []
    while i < hsize:
        t, i = varint(payload, i, hsize)
        types.append(t)
    if i != hsize:
        raise Bad("record header overruns")
    pos, values = hsize, []
    for t in types:
        if t == 0:
            values.append(None)
            continue
        if t in (8, 9):
            values.append(t - 8)
            continue
        if t in (10, 11):
            raise Bad("reserved serial type")
        size = (1, 2, 3, 4, 6, 8, 8)[t - 1] if t <= 7 else (t - 12) // 2
        if pos + size > n:
            raise Bad("record body short")
        raw = payload[pos:pos + size]
        pos += size
        if t <= 6:
            values.append(int.from_bytes(raw, "big", signed=True))
        elif t == 7:
            values.append(struct.unpack(">d", raw)[0])
        elif t % 2 == 0:
            values.append(bytes(raw))
        elif encoding == "utf-8":
            values.append(bytes(raw).decode("utf-8", "surrogateescape"))
        else:
            values.append(utf16_as_sqlite_reads_it(bytes(raw), encoding))
    if pos != n:
        raise Bad("record body longer than its header says")
    return tuple(values)


def local_size(payload, usable, table_leaf):
    x = usable - 35 if table_leaf else (usable - 12) * 64 // 255 - 23
    if payload <= x:
        return payload
    m = (usable - 12) * 32 // 255 - 23
    k = m + (payload - m) % (usable - 4)
    return k if k <= x else m


class Cell:
    __slots__ = ("child", "rowid", "payload", "length", "chain", "used")


def parse_cell(page, c, kind, usable, overflow_page, strict):
    """One cell at offset c of a b-tree page of the given type byte. overflow_page(pgno) gives an
    overflow page's bytes (or None). With strict, the chain must end where the size says."""
    cell = Cell()
    cell.child = cell.rowid = cell.payload = None
    cell.chain, cell.used = [], []
    i = c
    if c < 0 or c >= usable:
        raise Bad("cell offset outside the page")
    if kind in (2, 5):
        if i + 4 > usable:
            raise Bad("child pointer past end")
        cell.child = be32(page, i)
        i += 4
    if kind == 5:
        v, i = varint(page, i, usable)
        cell.rowid, cell.length = signed64(v), i - c
        return cell
    size, i = varint(page, i, usable)
    if kind == 13:
        v, i = varint(page, i, usable)
        cell.rowid = signed64(v)
    local = local_size(size, usable, kind == 13)
    if i + local > usable:
        raise Bad("local payload past end")
    payload = bytearray(page[i:i + local])
    i += local
    if local < size:
        if i + 4 > usable:
            raise Bad("overflow pointer past end")
        ov = be32(page, i)
        i += 4
        left = size - local
        while left > 0:
            if ov == 0 or ov in cell.chain:
                raise Bad("overflow chain broken")
            data = overflow_page(ov)
            if data is None:
                raise Bad("overflow page missing")
            n = min(left, usable - 4)
            cell.chain.append(ov)
            cell.used.append(4 + n)
            payload += data[4:4 + n]
            left -= n
            ov = be32(data, 0)
        if strict and ov != 0:
            raise Bad("overflow chain longer than the payload")
    cell.payload, cell.length = bytes(payload), i - c
    return cell


class Image:
    """A database file and its WAL, page by page as SQLite reads them: the last frame of a page up
    to the last commit wins (frames whose salt is not the header's end the WAL)."""

    def __init__(self, db, wal, page_size):
        self.files = (db, wal or b"")
        self.ps = page_size
        self.where = {}  # pgno -> (file, offset, end of the WAL prefix that commits it)
        self.frames = []  # (offset of frame header, pgno) of every committed frame
        self.page_count = len(db) // page_size
        if wal and len(wal) >= 32:
            salt, off, pending = wal[16:24], 32, []
            while off + 24 + page_size <= len(wal) and wal[off + 8:off + 16] == salt:
                pending.append((off, be32(wal, off)))
                commit = be32(wal, off + 4)
                off += 24 + page_size
                if commit:
                    for o, p in pending:
                        self.where[p] = (1, o + 24, off)
                    self.frames += pending
                    self.page_count = commit
                    pending = []

    def location(self, pgno):
        return self.where.get(pgno, (0, (pgno - 1) * self.ps, 0))

    def page(self, pgno):
        if pgno < 1:
            return None
        f, off, _ = self.location(pgno)
        data = self.files[f]
        return data[off:off + self.ps] if off + self.ps <= len(data) else None


class Role:
    __slots__ = ("kind", "tree", "depth", "parent", "root")

    def __init__(self, kind, tree, depth=0, parent=None, root=None):
        self.kind, self.tree, self.depth, self.parent, self.root = kind, tree, depth, parent, root

    def __str__(self):
        where = f" of {self.tree}" if self.tree else ""
        depth = f", depth {self.depth}" if self.kind.endswith(("leaf", "interior")) else ""
        return f"{self.kind}{where}{depth}"


PAGE_KIND = {2: "index interior", 5: "table interior", 10: "index leaf", 13: "table leaf"}


class Table:
    """A table's layout: how its record maps to its columns."""

    def __init__(self, name, columns, ipk, without_rowid, record_order):
        self.name, self.columns, self.ipk = name, columns, ipk
        self.without_rowid, self.record_order = without_rowid, record_order

    def row_from_record(self, rowid, rec):
        if len(rec) != len(self.columns):
            return None
        if self.without_rowid:
            row = [None] * len(rec)
            for pos, col in enumerate(self.record_order):
                row[col] = rec[pos]
            return tuple(row)
        if self.ipk is not None:
            rec = rec[:self.ipk] + (rowid,) + rec[self.ipk + 1:]
        return rec

    def record_from_row(self, row):
        """(rowid the cell must carry or None, the record's values)."""
        if self.without_rowid:
            return None, tuple(row[c] for c in self.record_order)
        if self.ipk is not None:
            return row[self.ipk], row[:self.ipk] + (None,) + row[self.ipk + 1:]
        return None, tuple(row)


def table_layout(con, name):
    info = con.execute(f'PRAGMA table_info("{name}")').fetchall()
    sql = con.execute("SELECT sql FROM sqlite_schema WHERE name = ?", (name,)).fetchone()
    without = bool(sql and sql[0] and re.search(r"WITHOUT\s+ROWID\s*$", sql[0], re.I))
    pk = sorted((c[5], c[0]) for c in info if c[5] > 0)
    ipk = None
    if not without and len(pk) == 1 and info[pk[0][1]][2].upper() == "INTEGER":
        ipk = pk[0][1]
    order = [c for _, c in pk] + [c[0] for c in info if c[5] == 0] if without else None
    return Table(name, [c[1] for c in info], ipk, without, order)


SCHEMA = Table("sqlite_schema", ["type", "name", "tbl_name", "rootpage", "sql"], None, False, None)
FTS_DERIVED = ("_data", "_idx", "_docsize", "_config")


class Seed:
    """A seed database: its bytes, its rows tied to the bytes that hold them, and its pages' roles."""


def load_seed(name, path, deleted):
    s = Seed()
    s.name, s.path = name, path
    with open(path, "rb") as f:
        s.db = f.read()
    s.wal = None
    if os.path.exists(path + "-wal"):
        with open(path + "-wal", "rb") as f:
            s.wal = f.read()
    vacuum = path + ".vacuum"
    s.vacuum = open(vacuum, "rb").read() if os.path.exists(vacuum) else None
    s.ps = page_size_of(s.db)
    s.usable = s.ps - s.db[20]
    s.encoding = ENCODINGS[be32(s.db, 56)]
    s.deleted = deleted
    scratch = tempfile.mkdtemp(prefix="tavrel-seed-")
    try:
        copy = os.path.join(scratch, "s.db")
        shutil.copyfile(path, copy)
        if s.wal:
            shutil.copyfile(path + "-wal", copy + "-wal")
        con = sqlite3.connect(copy)
        con.text_factory = text_factory
        schema = con.execute("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema").fetchall()
        s.objects = {(t, n) for t, n, _, _, _ in schema if not n.startswith("sqlite_autoindex_")}
        virtual = [n for t, n, _, _, sql in schema if t == "table" and sql and
                   sql.upper().startswith("CREATE VIRTUAL")]
        s.derived = {v + d for v in virtual for d in FTS_DERIVED}
        s.layouts, s.rows = {"sqlite_schema": SCHEMA}, {}
        s.rows["sqlite_schema"] = collections.Counter(schema)
        roots = {}
        for t, n, _, root, sql in schema:
            if root:
                roots[n] = (root, t)
            if t != "table" or n in virtual or n in s.derived:
                continue
            s.layouts[n] = table_layout(con, n)
            s.rows[n] = collections.Counter(con.execute(f'SELECT * FROM "{n}"').fetchall())
        con.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    s.checked = {n for n in s.rows if not n.startswith("sqlite_")}  # tables with a checksum column
    s.all_rows = {}  # row -> table, across the seed's checked tables
    for n in s.checked:
        for r in s.rows[n]:
            s.all_rows[r] = n
    s.history = {(n, r) for n, rows in deleted.items() for r in rows}
    walk_seed(s, roots)
    return s


def walk_seed(s, roots):
    """Ties each seed row to its bytes (s.holders) and notes what every page is (s.roles)."""
    image = Image(s.db, s.wal, s.ps)
    s.image, s.page_count = image, image.page_count
    s.roles, s.cells, s.children = {}, {}, {}
    s.holders = collections.defaultdict(list)  # (table, row) -> [holder], holder = (pages, ranges)
    trees = [("sqlite_schema", 1, "table")] + [(n, r, t) for n, (r, t) in roots.items()]
    for name, root, _ in trees:
        stack = [(root, 0, None)]
        seen = set()
        while stack:
            pgno, depth, parent = stack.pop()
            if pgno in seen:
                continue
            seen.add(pgno)
            page = image.page(pgno)
            h = 100 if pgno == 1 else 0
            kind = page[h]
            hdr = 12 if kind in (2, 5) else 8
            s.roles[pgno] = Role(PAGE_KIND[kind], name, depth, parent, root)
            count = be16(page, h + 3)
            fid, base, wal_end = image.location(pgno)
            offsets, kids = [], []
            for k in range(count):
                c = be16(page, h + hdr + 2 * k)
                offsets.append(c)
                cell = parse_cell(page, c, kind, s.usable, image.page, strict=True)
                if cell.child is not None:
                    kids.append((c, cell.child))
                    stack.append((cell.child, depth + 1, pgno))
                for ov in cell.chain:
                    s.roles[ov] = Role("overflow", name)
                if cell.payload is None or name not in s.layouts:
                    continue
                row = s.layouts[name].row_from_record(cell.rowid,
                                                      decode_record(cell.payload, s.encoding))
                if row is None or row not in s.rows[name]:
                    continue
                ranges = [(fid, base + h, hdr), (fid, base + h + hdr + 2 * k, 2),
                          (fid, base + c, cell.length)]
                ends = [wal_end]
                pages = {pgno} if fid == 0 else set()
                for ov, used in zip(cell.chain, cell.used):
                    of, ooff, oend = image.location(ov)
                    ranges.append((of, ooff, used))
                    ends.append(oend)
                    if of == 0:
                        pages.add(ov)
                if max(ends):
                    ranges.append((1, 0, max(ends)))
                s.holders[(name, row)].append((frozenset(pages), ranges))
            if kind in (2, 5):
                right = be32(page, h + 8)
                kids.append((h + 8, right))
                stack.append((right, depth + 1, pgno))
            s.cells[pgno], s.children[pgno] = offsets, kids
    s.trunks, s.free_leaves = [], []
    # The live header: in a WAL seed, page 1's latest frame.
    trunk = be32(image.page(1), 32)
    while trunk and trunk not in s.trunks:
        page = image.page(trunk)
        if page is None:
            break
        s.trunks.append(trunk)
        s.roles[trunk] = Role("free-list trunk", None)
        for k in range(be32(page, 4)):
            leaf = be32(page, 8 + 4 * k)
            s.free_leaves.append(leaf)
            s.roles[leaf] = Role("free-list leaf", None)
        trunk = be32(page, 0)


def census(db, wal, ps, usable, encoding):
    """Every row that a cleanly decoding cell of the (damaged) file holds, on any page or WAL
    frame, whatever tree reaches it: (rowid, values) of table cells and values of all cells."""
    with_rowid, values = collections.Counter(), collections.Counter()
    copies = [(db, (p - 1) * ps, p) for p in range(1, len(db) // ps + 1)]
    latest = {}
    if wal and len(wal) >= 32:
        off = 32
        while off + 24 + ps <= len(wal):
            copies.append((wal, off + 24, be32(wal, off)))
            latest[be32(wal, off)] = off + 24
            off += 24 + ps

    def overflow_page(pgno):
        if pgno in latest:
            return wal[latest[pgno]:latest[pgno] + ps]
        off = (pgno - 1) * ps
        return db[off:off + ps] if pgno >= 1 and off + ps <= len(db) else None

    for data, off, pgno in copies:
        page = data[off:off + ps]
        h = 100 if pgno == 1 else 0
        kind = page[h] if h < len(page) else 0
        if kind not in (2, 10, 13):
            continue
        hdr = 12 if kind == 2 else 8
        count = be16(page, h + 3)
        for k in range(min(count, (usable - h - hdr) // 2)):
            try:
                cell = parse_cell(page, be16(page, h + hdr + 2 * k), kind, usable, overflow_page,
                                  strict=True)
                rec = decode_record(cell.payload, encoding)
            except Bad:
                continue
            values[rec] += 1
            if cell.rowid is not None:
                with_rowid[(cell.rowid, rec)] += 1
    return with_rowid, values


def changed_pages(seed, db):
    ps, old = seed.ps, seed.db
    n = max(len(old), len(db)) // ps + 1
    return {p + 1 for p in range(n) if db[p * ps:(p + 1) * ps] != old[p * ps:(p + 1) * ps]}


def intact_rows(seed, db, wal):
    """(table, row) of every seed row whose holding bytes are all unchanged in (db, wal)."""
    changed = changed_pages(seed, db)
    files = (db, wal or b"")
    olds = (seed.db, seed.wal or b"")
    wal_ok = {}
    out = set()
    for key, holders in seed.holders.items():
        for pages, ranges in holders:
            ok = True
            for f, off, n in ranges:
                if off + n > len(files[f]):
                    ok = False
                elif f == 1 and off == 0:
                    if n not in wal_ok:
                        wal_ok[n] = files[1][:n] == olds[1][:n]
                    ok = wal_ok[n]
                elif f == 0 and not (pages & changed):
                    continue
                else:
                    ok = files[f][off:off + n] == olds[f][off:off + n]
                if not ok:
                    break
            if ok:
                out.add(key)
                break
    return out


# ---------------------------------------------------------------------------------------------
# Mutations: each changes ctx.db (and ctx.wal) and returns its description, or None when the
# seed has nothing it applies to


class Ctx:
    def __init__(self, seed, rng):
        self.seed, self.rng = seed, rng
        self.db = bytearray(seed.db)
        self.wal = bytearray(seed.wal) if seed.wal is not None else None

    def pages(self):
        return len(self.db) // self.seed.ps

    def describe(self, pgno):
        role = self.seed.roles.get(pgno)
        return f"page {pgno} ({role or 'unused'})"

    def pick(self, kinds=None, exclude=()):
        """A page that exists now, of one of the roles (chosen among the roles present)."""
        roles = self.seed.roles
        n = self.pages()
        by_kind = collections.defaultdict(list)
        for p, r in roles.items():
            if p <= n and p not in exclude:
                by_kind[r.kind].append(p)
        choices = [k for k in (kinds or by_kind) if by_kind.get(k)]
        if not choices:
            return None
        return self.rng.choice(by_kind[self.rng.choice(sorted(choices))])

    # Writes past the end of a file that an earlier mutation cut short are dropped: a slice
    # assignment there would append the bytes at the end instead.
    @staticmethod
    def _put(buf, off, data):
        if off + len(data) <= len(buf):
            buf[off:off + len(data)] = data

    def write(self, pgno, data):
        ps = self.seed.ps
        data = data[:ps]
        self._put(self.db, (pgno - 1) * ps, data[:max(0, len(self.db) - (pgno - 1) * ps)])

    def page(self, pgno):
        ps = self.seed.ps
        return bytes(self.db[(pgno - 1) * ps:pgno * ps])

    def put16(self, off, v):
        self._put(self.db, off, (v & 0xFFFF).to_bytes(2, "big"))

    def put32(self, off, v, buf=None):
        self._put(self.db if buf is None else buf, off, (v & 0xFFFFFFFF).to_bytes(4, "big"))


BTREE = ["table leaf", "table interior", "index leaf", "index interior"]


def m_byte_flip(c):
    rng, ps = c.rng, c.seed.ps
    n = rng.choice([1, 1, 2, 3, 4, 8, 16])
    if rng.random() < 0.5:
        offs = [rng.randrange(len(c.db)) for _ in range(n)]
        where = "anywhere"
    else:
        p = c.pick(BTREE)
        if p is None:
            return None
        h = 100 if p == 1 else 0
        span = h + 12 + 2 * len(c.seed.cells.get(p, [])) - h
        offs = [(p - 1) * ps + h + rng.randrange(span) for _ in range(n)]
        where = f"in the header and cell pointers of {c.describe(p)}"
    bits = []
    for off in offs:
        b = rng.randrange(8)
        c.db[off] ^= 1 << b
        bits.append(f"{off}:{b}")
    return f"byte flip: {n} bit(s) {where} (offset:bit {' '.join(bits[:8])})"


def m_page_overwrite(c):
    rng = c.rng
    p = c.pick()
    if p is None:
        return None
    how = rng.choice(["random bytes", "zeros", "another page"])
    if how == "random bytes":
        c.write(p, rng.randbytes(c.seed.ps))
        return f"page overwrite: {c.describe(p)} with random bytes"
    if how == "zeros":
        c.write(p, bytes(c.seed.ps))
        return f"page overwrite: {c.describe(p)} with zeros"
    q = rng.randrange(1, c.pages() + 1)
    if q == p:
        return None
    c.write(p, c.page(q))
    return f"page overwrite: {c.describe(p)} with the content of {c.describe(q)}"


def m_truncate(c):
    rng, ps, n = c.rng, c.seed.ps, c.pages()
    if rng.random() < 0.5:
        k = rng.choice([0, 1, 2, rng.randrange(n), rng.randrange(n), n - 1])
        size = k * ps
        what = f"at page boundary: {k} of {n} pages kept"
    else:
        size = rng.randrange(1, len(c.db))
        what = f"mid-page: {size} bytes ({size // ps} pages + {size % ps}) of {len(c.db)}"
    del c.db[size:]
    return f"truncate {what}"


def m_header(c):
    rng, s = c.rng, c.seed
    field = rng.choice(["page size", "page count", "encoding", "free-list trunk",
                        "free-list count", "reserved bytes", "schema cookie", "schema format",
                        "read/write version", "payload fractions", "page-1 cell count"])
    if field == "page size":
        v = rng.choice([x for x in (512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 3000, 0)
                        if x != s.ps])
        c.put16(16, 1 if v == 65536 else v)
    elif field == "page count":
        n = be32(c.db, 28)
        v = rng.choice([rng.randint(1, max(1, n - 1)), n // 2, n + rng.randint(1, 1000), 0,
                        0xFFFFFFFF])
        c.put32(28, v)
    elif field == "encoding":
        v = rng.choice([x for x in (1, 2, 3, 0, 4) if x != be32(c.db, 56)])
        c.put32(56, v)
    elif field == "free-list trunk":
        v = rng.choice([0, rng.randint(2, c.pages()), c.pages() + rng.randint(1, 50), 1])
        c.put32(32, v)
    elif field == "free-list count":
        n = be32(c.db, 36)
        v = rng.choice([0, n + 1, max(0, n - 1), 0x7FFFFFFF])
        c.put32(36, v)
    elif field == "reserved bytes":
        v = 0 if c.db[20] else rng.choice([1, 8, 32, 64, 255])
        c.db[20] = v
    elif field == "schema cookie":
        v = rng.choice([be32(c.db, 40) + 1, rng.getrandbits(32)])
        c.put32(40, v)
    elif field == "schema format":
        v = rng.choice([x for x in (0, 1, 2, 3, 4, 5, 255) if x != be32(c.db, 44)])
        c.put32(44, v)
    elif field == "read/write version":
        v = rng.choice([1, 2, 3, 255])
        c.db[rng.choice([18, 19])] = v
    elif field == "payload fractions":
        i = rng.choice([21, 22, 23])
        v = rng.choice([0, 16, 100, 255])
        c.db[i] = v
        field += f" (offset {i})"
    else:
        v = rng.choice([0, 1, be16(c.db, 103) + rng.randint(1, 20)])
        c.put16(103, v)
    return f"header field: {field} set to {v}"


def m_page_copy(c):
    rng, s = c.rng, c.seed
    how = rng.choice(["any over any", "interior over leaf", "leaf over leaf", "leaf over interior",
                      "over a root", "page 1 over another", "another over page 1"])
    if how == "interior over leaf":
        src, dst = c.pick(["table interior", "index interior"]), c.pick(["table leaf"])
    elif how == "leaf over leaf":
        dst = c.pick(["table leaf", "index leaf"])
        same = [p for p, r in s.roles.items() if dst and r.kind == s.roles[dst].kind and p != dst
                and p <= c.pages() and (rng.random() < 0.5 or r.tree == s.roles[dst].tree)]
        src = rng.choice(same) if same else None
    elif how == "leaf over interior":
        src, dst = c.pick(["table leaf", "index leaf"]), c.pick(["table interior", "index interior"])
    elif how == "over a root":
        roots = sorted({r.root for r in s.roles.values() if r.root and r.root != 1
                        and r.root <= c.pages()})
        dst = rng.choice(roots) if roots else None
        src = c.pick(exclude=(dst,))
    elif how == "page 1 over another":
        src, dst = 1, c.pick(exclude=(1,))
    elif how == "another over page 1":
        src, dst = c.pick(exclude=(1,)), 1
    else:
        src, dst = c.pick(), c.pick()
    if not src or not dst or src == dst:
        return None
    c.write(dst, c.page(src))
    return f"page copy ({how}): {c.describe(src)} written over {c.describe(dst)}"


def m_cell_pointer(c):
    rng, s = c.rng, c.seed
    pages = [p for p, cells in s.cells.items() if cells and p <= c.pages()]
    if not pages:
        return None
    p = rng.choice(pages)
    role = s.roles[p]
    h = 100 if p == 1 else 0
    hdr = 12 if role.kind.endswith("interior") else 8
    base = (p - 1) * s.ps + h
    cells = s.cells[p]
    i = rng.randrange(len(cells))
    slot = base + hdr + 2 * i
    how = rng.choice(["past the page end", "overlapping another cell", "duplicate of another",
                      "into the page header", "cell count raised"])
    if how == "past the page end":
        v = (s.usable + rng.randint(0, 64)) if s.ps < 65536 else 65535 - rng.randrange(8)
        v = min(v, 65535)
        c.put16(slot, v)
    elif how == "overlapping another cell":
        j = rng.randrange(len(cells))
        v = cells[j] + rng.randint(1, 6)
        c.put16(slot, v)
    elif how == "duplicate of another":
        j = rng.randrange(len(cells))
        v = cells[j]
        c.put16(slot, v)
    elif how == "into the page header":
        v = h + rng.randrange(hdr + 2 * len(cells))
        c.put16(slot, v)
    else:
        v = len(cells) + rng.randint(1, 5)
        c.put16(base + 3, v)
        return f"cell pointer ({how}): {c.describe(p)} cell count {len(cells)} -> {v}"
    return f"cell pointer ({how}): {c.describe(p)} cell {i} of {len(cells)} -> offset {v}"


def m_child_loop(c):
    rng, s = c.rng, c.seed
    interior = [p for p, kids in s.children.items() if kids and p <= c.pages()]
    if not interior:
        return None
    p = rng.choice(interior)
    ancestors = [p]
    q = s.roles[p].parent
    while q:
        ancestors.append(q)
        q = s.roles[q].parent
    how = rng.choice(["ancestor", "itself", "another tree's page"])
    if how == "ancestor" and len(ancestors) > 1:
        target = rng.choice(ancestors[1:])
    elif how == "another tree's page":
        target = c.pick(BTREE, exclude=[x for x, r in s.roles.items() if r.tree == s.roles[p].tree])
        if target is None:
            return None
    else:
        how, target = "itself", p
    off, old = rng.choice(s.children[p])
    c.put32((p - 1) * s.ps + off, target)
    return (f"child pointer loop ({how}): {c.describe(p)} child {old} -> {c.describe(target)}")


def m_freelist_loop(c):
    rng, s = c.rng, c.seed
    ps = s.ps
    if not s.trunks:
        leaf = c.pick(["table leaf"])
        if leaf is None:
            return None
        c.put32(32, leaf)
        return f"free list: header's first trunk -> in-use {c.describe(leaf)}"
    t = rng.choice([x for x in s.trunks if x <= c.pages()] or [0])
    if not t:
        return None
    base = (t - 1) * ps
    how = rng.choice(["next trunk is itself", "next trunk is the first", "leaf is the trunk",
                      "leaf is an in-use page", "leaf count too large"])
    if how == "next trunk is itself":
        c.put32(base, t)
    elif how == "next trunk is the first":
        c.put32(base, s.trunks[0])
    elif how == "leaf count too large":
        c.put32(base + 4, rng.choice([ps // 4, 0xFFFF, 0x7FFFFFFF]))
    else:
        n = be32(c.db, base + 4)
        if n == 0:
            c.put32(base + 4, 1)
            n = 1
        target = t if how == "leaf is the trunk" else c.pick(["table leaf", "index leaf"])
        if target is None:
            return None
        c.put32(base + 8 + 4 * rng.randrange(n), target)
        return f"free list ({how}): trunk {t} leaf entry -> {c.describe(target)}"
    return f"free list ({how}): trunk {t}"


def wal_checksum(data, s0, s1, big):
    words = struct.unpack(f"{'>' if big else '<'}{len(data) // 4}I", data)
    for i in range(0, len(words), 2):
        s0 = (s0 + words[i] + s1) & 0xFFFFFFFF
        s1 = (s1 + words[i + 1] + s0) & 0xFFFFFFFF
    return s0, s1


def rechain_wal(wal, ps):
    """Recomputes the header's and every frame's checksums: a WAL that SQLite accepts."""
    big = be32(wal, 0) & 1
    s0, s1 = wal_checksum(bytes(wal[:24]), 0, 0, big)
    wal[24:32] = s0.to_bytes(4, "big") + s1.to_bytes(4, "big")
    off = 32
    while off + 24 + ps <= len(wal):
        s0, s1 = wal_checksum(bytes(wal[off:off + 8]), s0, s1, big)
        s0, s1 = wal_checksum(bytes(wal[off + 24:off + 24 + ps]), s0, s1, big)
        wal[off + 16:off + 24] = s0.to_bytes(4, "big") + s1.to_bytes(4, "big")
        off += 24 + ps


def m_wal(c):
    rng, s = c.rng, c.seed
    if c.wal is None or not s.image.frames:
        return None
    ps, wal = s.ps, c.wal
    frames = s.image.frames
    fo, fp = rng.choice(frames)
    k = frames.index((fo, fp))
    how = rng.choice(["frame data", "frame salt", "header salt", "header checksum",
                      "frame checksum", "truncated mid-frame", "truncated at a frame",
                      "commit cleared", "forged page number", "forged page data", "removed",
                      "header magic"])
    what = f"frame {k} of {len(frames)} (page {fp})"
    if how == "frame data":
        off = fo + 24 + rng.randrange(ps)
        wal[off] ^= 1 << rng.randrange(8)
    elif how == "frame salt":
        wal[fo + 8 + rng.randrange(8)] ^= 0x55
    elif how == "header salt":
        wal[16 + rng.randrange(8)] ^= 0x55
        what = "header"
    elif how == "header checksum":
        wal[24 + rng.randrange(8)] ^= 0x55
        what = "header"
    elif how == "frame checksum":
        wal[fo + 16 + rng.randrange(8)] ^= 0x55
    elif how == "truncated mid-frame":
        del wal[fo + rng.randrange(1, 24 + ps):]
    elif how == "truncated at a frame":
        del wal[fo:]
    elif how == "commit cleared":
        commits = [o for o, _ in frames if be32(wal, o + 4)]
        fo = commits[-1]
        what = f"last commit frame {frames.index((fo, be32(wal, fo)))}"
        c.put32(fo + 4, 0, wal)
    elif how == "forged page number":
        other = rng.choice([p for p in s.roles if p != fp] or [fp + 1])
        c.put32(fo, other, wal)
        rechain_wal(wal, ps)
        what += f" -> page {other}, checksums recomputed"
    elif how == "forged page data":
        src = rng.choice(["random", "another page"])
        if src == "random":
            wal[fo + 24:fo + 24 + ps] = rng.randbytes(ps)
        else:
            q = rng.choice(list(s.roles))
            wal[fo + 24:fo + 24 + ps] = s.image.page(q)
            src = c.describe(q)
        rechain_wal(wal, ps)
        what += f" := {src}, checksums recomputed"
    elif how == "removed":
        c.wal = None
        what = "the -wal file"
    else:
        wal[rng.randrange(4)] ^= 0x11
        what = "header"
    return f"WAL damage ({how}): {what}"


def m_half_written(c):
    s, rng = c.seed, c.rng
    if s.vacuum is None or s.wal is not None:
        return None
    n = (len(s.vacuum) + BLOCK - 1) // BLOCK
    k = rng.randint(1, max(1, n - 1))
    data = s.vacuum[:k * BLOCK]
    c.db[:len(data)] = data
    return (f"half-written: the first {k} of {n} blocks of 32 KiB of a VACUUM INTO copy written over "
            f"the original ({len(s.db) // BLOCK} blocks)")


MUTATIONS = [  # (kind, weight, function)
    ("byte flip", 12, m_byte_flip),
    ("page overwrite", 12, m_page_overwrite),
    ("truncation", 8, m_truncate),
    ("header field", 12, m_header),
    ("page copy", 12, m_page_copy),
    ("cell pointer", 10, m_cell_pointer),
    ("child loop", 8, m_child_loop),
    ("free-list loop", 5, m_freelist_loop),
    ("WAL damage", 30, m_wal),
    ("half-written", 6, m_half_written),
]


def make_case(seeds, run_seed, index):
    """The damaged input of file `index`: a function of the run's seed and the index alone."""
    rng = random.Random(f"{run_seed}:{index}")
    seed = seeds[rng.randrange(len(seeds))]
    mode = "/R" if rng.random() < 0.25 else ""
    count = rng.choices([1, 2, 3], weights=[65, 25, 10])[0]
    c = Ctx(seed, rng)
    done, kinds = [], []
    for _ in range(200):
        if len(done) == count and (bytes(c.db) != seed.db or c.wal != (
                bytearray(seed.wal) if seed.wal is not None else None)):
            break
        if len(done) == count:
            count += 1  # the mutations so far changed nothing
        kind, _, fn = rng.choices(MUTATIONS, weights=[w for _, w, _ in MUTATIONS])[0]
        if kind == "WAL damage" and c.wal is None:
            continue
        try:
            what = fn(c)
        except (IndexError, ValueError):
            what = None  # an earlier truncation left too little of the file for this one
        if what:
            done.append(what)
            kinds.append(kind)
    return {"index": index, "seed": seed.name, "mode": mode, "mutations": done,
            "kinds": sorted(set(kinds))}, bytes(c.db), (bytes(c.wal) if c.wal is not None else None)


# ---------------------------------------------------------------------------------------------
# Running and judging


def run_tavrel(exe, folder, db, wal, mode, timeout, rss_mb):
    """Writes the input as folder/run.db, runs exe on it, returns what happened."""
    path = os.path.join(folder, "run.db")
    with open(path, "wb") as f:
        f.write(db)
    if wal is not None:
        with open(path + "-wal", "wb") as f:
            f.write(wal)
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(TMPDIR=tmp,
               ASAN_OPTIONS=f"detect_leaks=0:abort_on_error=1:hard_rss_limit_mb={rss_mb}",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    # Named outright: a link to the program outside its build tree would log into the state folder.
    log = os.path.join(os.path.dirname(exe), "Tavrel.log")
    env["TAVREL_LOG"] = log
    if os.path.exists(log):
        os.remove(log)
    argv = [exe, path] + ([mode] if mode else []) + ["/N", "/L"]
    err_path = os.path.join(folder, "stderr.txt")
    start = time.monotonic()
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                stdout=err, stderr=err, start_new_session=True)
        timed_out = False
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    seconds = time.monotonic() - start
    with open(err_path, "rb") as f:
        stderr = f.read(1 << 20).decode("utf-8", "replace")
    lines = []
    if os.path.exists(log):
        with open(log, "rb") as f:
            raw = f.read()
        lines = [raw[i + 17:i + 77].decode("cp1252", "replace").rstrip()
                 for i in range(0, len(raw) - 78, 79)]
        if os.path.abspath(log) != os.path.abspath(os.path.join(folder, "Tavrel.log")):
            shutil.copyfile(log, os.path.join(folder, "Tavrel.log"))
            os.remove(log)
    return {"argv": argv, "rc": proc.returncode, "timed_out": timed_out, "seconds": seconds,
            "stderr": stderr, "log": lines, "path": path, "tmp": tmp}


def read_result(path, seed):
    """(rows per table, objects, integrity text, read errors) of a result database."""
    rows, objects, errors = {}, set(), []
    integrity = "unreadable"
    try:
        con = sqlite3.connect(path)
        con.text_factory = text_factory
    except sqlite3.Error as e:
        return rows, objects, integrity, [f"open: {e}"]
    try:
        schema = con.execute("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema").fetchall()
    except sqlite3.Error as e:
        con.close()
        return rows, objects, integrity, [f"schema: {e}"]
    objects = {(t, n) for t, n, _, _, _ in schema if n and not str(n).startswith("sqlite_autoindex_")}
    rows["sqlite_schema"] = collections.Counter(schema)
    virtual = {n for t, n, _, _, sql in schema if t == "table" and sql and
               str(sql).upper().startswith("CREATE VIRTUAL")}
    derived = {v + d for v in virtual for d in FTS_DERIVED} | seed.derived
    for t, n, _, _, _ in schema:
        if t != "table" or n in virtual or n in derived or n == "sqlite_schema":
            continue
        got = collections.Counter()
        try:
            for r in con.execute(f'SELECT * FROM "{n}"'):
                got[r] += 1
        except sqlite3.Error as e:
            errors.append(f"{n}: {e}")
        rows[n] = got
    try:
        integrity = "\n".join(r[0] for r in con.execute("PRAGMA integrity_check(20)"))
    except sqlite3.Error as e:
        integrity = f"integrity_check: {e}"
    con.close()
    return rows, objects, integrity, errors


def sqlite_reopened(folder, db, wal):
    """The database bytes after a plain sqlite3 open, read and close of the input (a WAL is
    checkpointed then)."""
    path = os.path.join(folder, "reopen.db")
    with open(path, "wb") as f:
        f.write(db)
    if wal is not None:
        with open(path + "-wal", "wb") as f:
            f.write(wal)
    subprocess.run(["sqlite3", path, "SELECT count(*) FROM sqlite_schema;"], capture_output=True)
    with open(path, "rb") as f:
        return f.read()


def judge(seed, case, db, wal, run, folder):
    """Adds outcome, failures and details to case."""
    text = run["stderr"] + "\n" + "\n".join(run["log"])
    case.update(rc=run["rc"], seconds=round(run["seconds"], 2), log=run["log"],
                stderr_tail=run["stderr"][-2000:])
    fails, details = [], []
    kept = KEPT_MARK in text
    sanitizer = next((m for m in SANITIZER_MARKS if m in run["stderr"]), None)
    if run["timed_out"] or RSS_MARK in run["stderr"]:
        outcome = "hang"
        fails.append("hang")
        details.append("hang: " + ("timeout" if run["timed_out"] else "sanitizer memory limit"))
    elif run["rc"] < 0 or sanitizer:
        outcome = "crash"
        fails.append("crash")
        line = next((l for l in run["stderr"].splitlines() if sanitizer and sanitizer in l), "")
        details.append(f"crash: rc {run['rc']} {line.strip()[:200]}")
    elif run["rc"] == 0:
        outcome = "exit 0, original kept" if kept else "exit 0 clean"
    elif any(m in text for m in REFUSAL_MARKS):
        outcome = "3011 refusal"
    else:
        outcome = "other failure"
        err = next((l for l in run["log"] + run["stderr"].splitlines() if "ERROR" in l), "")
        details.append(f"failure: rc {run['rc']} {err.strip()[:120]}")
    case["outcome"] = outcome

    if run["rc"] != 0 or outcome in ("hang", "crash"):
        with open(run["path"], "rb") as f:
            after = f.read()
        after_wal = None
        if os.path.exists(run["path"] + "-wal"):
            with open(run["path"] + "-wal", "rb") as f:
                after_wal = f.read()
        same = after == db and (after_wal == wal or (wal is None and not after_wal))
        if not same and wal is not None:
            same = after == sqlite_reopened(folder, db, wal) and after_wal in (None, b"", wal)
        if not same:
            fails.append("changed on failure")
            details.append(f"changed on failure: {len(db)} bytes in, {len(after)} bytes after; "
                           f"first difference at byte {first_difference(db, after)}")
    else:
        judge_result(seed, case, db, wal, run, kept, LEFT_MARK in text, fails, details)
    case["failures"], case["details"] = fails, details
    return case


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(0, n, 4096):
        if a[i:i + 4096] != b[i:i + 4096]:
            return next(j for j in range(i, min(i + 4096, n)) if a[j] != b[j])
    return n


def judge_result(seed, case, db, wal, run, kept, counted, fails, details):
    rows, objects, integrity, errors = read_result(run["path"], seed)
    if integrity != "ok":
        fails.append("unclean result")
        details.append("unclean result: " + integrity.replace("\n", " | ")[:200] +
                       (f" (read errors: {'; '.join(errors)[:120]})" if errors else ""))
    # Rows the result holds that it has no right to.
    cen = None
    invented, resurrected = [], []
    for name, got in rows.items():
        if name.startswith("sqlite_"):
            continue
        want = seed.rows.get(name, collections.Counter())
        layout = seed.layouts.get(name)
        for r, n in got.items():
            extra = n - want.get(r, 0)
            if extra <= 0:
                continue
            if (name, r) in seed.history:
                resurrected.append((name, r))
                continue
            if cen is None:
                cen = census(db, wal, seed.ps, seed.usable, seed.encoding)
            backed = 0
            if layout is not None:
                rowid, rec = layout.record_from_row(r)
                backed = cen[0][(rowid, rec)] if rowid is not None else cen[1][rec]
            extra = n - max(want.get(r, 0), backed)
            if extra <= 0:
                continue
            foreign = seed.all_rows.get(r)
            if foreign and foreign != name:
                why = f"a row of {foreign}"
            elif r in want:
                why = f"{extra} extra copies"
            elif name in seed.checked and not checksum_ok(r):
                why = "bad checksum"
            elif name not in seed.checked:
                why = "table not in the seed"
            else:
                why = "checksum fine, not in the seed"
            invented.append((name, r, why))
    if invented:
        fails.append("invented row")
        by_why = collections.Counter(f"{n}: {w}" for n, _, w in invented)
        details.append(f"invented row: {len(invented)} ({', '.join(f'{k} x{v}' for k, v in by_why.items())}); "
                       f"e.g. {invented[0][0]} {short(invented[0][1])}")
    if resurrected:
        fails.append("resurrected row")
        details.append(f"resurrected row: {len(resurrected)}, e.g. {resurrected[0][0]} "
                       f"{short(resurrected[0][1])}")
    # Rows still intact in the input that the result lacks.
    intact = intact_rows(seed, db, wal)
    lost = collections.Counter()
    examples = {}
    for name, r in intact:
        if name == "sqlite_schema":
            if (r[0], r[1]) in seed.objects and (r[0], r[1]) not in objects:
                lost["schema object"] += 1
                examples.setdefault("schema object", f"{r[0]} {r[1]}")
            continue
        if name == "sqlite_sequence":
            have = [x for x in rows.get(name, {}) if x[0] == r[0]]
            if not any(isinstance(x[1], int) and x[1] >= r[1] for x in have):
                lost["sqlite_sequence"] += 1
                examples.setdefault("sqlite_sequence",
                                    f"{r[0]}: {r[1]} -> {have[0][1] if have else 'none'}")
            continue
        if rows.get(name, {}).get(r, 0) == 0:
            lost[name] += 1
            examples.setdefault(name, short(r, 60))
    total = sum(lost.values())
    case["intact_rows"], case["lost"] = len(intact), dict(lost)
    if total:
        text = ", ".join(f"{k} {v}" for k, v in lost.items())
        summary = (f"{total} of {len(intact)} intact ({text}); e.g. " +
                   "; ".join(f"{k}: {v}" for k, v in list(examples.items())[:3]))
        if kept and counted:
            details.append("reported loss: " + summary)
        else:
            fails.append("silent loss")
            details.append("silent loss: " + summary)
    if kept:
        # Kept files live beside the database, named after it.
        beside = os.path.dirname(run["path"])
        copies = sorted(f for f in os.listdir(beside)
                        if f.startswith("run.db.damaged-") and not f.endswith("-wal"))
        if not copies:
            fails.append("kept ≠ input")
            details.append("kept ≠ input: no kept original found beside the database")
        else:
            with open(os.path.join(beside, copies[0]), "rb") as f:
                same = f.read() == db
            wal_kept = wal is None or os.path.exists(os.path.join(beside, copies[0] + "-wal"))
            if not same or not wal_kept:
                fails.append("kept ≠ input")
                details.append("kept ≠ input: the kept file " +
                               ("differs from the damaged database" if not same else
                                "has no copy of the damaged WAL"))


# ---------------------------------------------------------------------------------------------
# Workers


STATE = {}


def worker_init(seeds, work, exe, run_seed, timeout, rss_mb):
    STATE.update(seeds=seeds, work=work, exe_src=exe, run_seed=run_seed, timeout=timeout,
                 rss_mb=rss_mb)
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def worker_exe():
    """This worker's own link of the executable: the log beside it is this worker's alone."""
    if "exe" not in STATE:
        folder = os.path.join(STATE["work"], f"worker-{os.getpid()}")
        os.makedirs(folder, exist_ok=True)
        exe = os.path.join(folder, "tavrel")
        try:
            os.link(STATE["exe_src"], exe)
        except OSError:
            shutil.copy2(STATE["exe_src"], exe)
        STATE["exe"] = exe
    return STATE["exe"]


def run_index(index):
    # A fault of the fuzzer's own in one file is counted, not allowed to end the campaign.
    try:
        return run_one(index)
    except Exception as e:  # noqa: BLE001
        return {"index": index, "seed": "?", "mode": "", "mutations": [], "kinds": [],
                "outcome": "fuzzer error", "failures": [], "details": [f"fuzzer error: {e!r}"]}


def run_one(index):
    seeds = STATE["seeds"]
    case, db, wal = make_case(seeds, STATE["run_seed"], index)
    seed = next(s for s in seeds if s.name == case["seed"])
    folder = os.path.join(STATE["work"], f"case-{index}")
    os.makedirs(folder)
    case["run_seed"] = STATE["run_seed"]
    run = run_tavrel(worker_exe(), folder, db, wal, case["mode"], STATE["timeout"],
                     STATE["rss_mb"])
    judge(seed, case, db, wal, run, folder)
    if case["failures"]:
        for name, data in (("input.db", db), ("input.db-wal", wal)):
            if data is not None:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
        case["folder"] = folder
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return case


def keep_case(case, keep, seeds, kept_counts, keep_max):
    folder = case.pop("folder")
    first = case["failures"][0]
    key = (first, case["kinds"][0] if case["kinds"] else "")
    kept_counts[key] += 1
    if keep is None or (keep_max and kept_counts[key] > keep_max):
        shutil.rmtree(folder, ignore_errors=True)
        return
    seed = next(s for s in seeds if s.name == case["seed"])
    seed_dir = os.path.join(keep, "seeds")
    os.makedirs(seed_dir, exist_ok=True)
    target = os.path.join(seed_dir, seed.name + ".db")
    if not os.path.exists(target):
        for suffix in ("", "-wal", ".vacuum"):
            if os.path.exists(seed.path + suffix):
                shutil.copyfile(seed.path + suffix, target + suffix)
        with open(os.path.join(seed_dir, seed.name + ".deleted.pickle"), "wb") as f:
            pickle.dump(seed.deleted, f)
    dest = os.path.join(keep, f"{first.replace(' ', '-').replace('≠', 'differs')}-{case['index']}")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    for name in ("input.db", "input.db-wal", "run.db", "run.db-wal"):
        src = os.path.join(folder, name)
        if os.path.exists(src):
            out = "result" + name[3:] if name.startswith("run") else name
            with open(src, "rb") as f, gzip.open(os.path.join(dest, out + ".gz"), "wb") as g:
                shutil.copyfileobj(f, g)
    for name in ("stderr.txt", "Tavrel.log"):
        if os.path.exists(os.path.join(folder, name)):
            shutil.copyfile(os.path.join(folder, name), os.path.join(dest, name))
    with open(os.path.join(dest, "case.json"), "w") as f:
        json.dump(case, f, indent=1, ensure_ascii=False)
    shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Reporting


def summarize(cases, elapsed, out):
    n = len(cases)
    outcomes = collections.Counter(c["outcome"] for c in cases)
    fails = collections.Counter(f for c in cases for f in c["failures"])
    p = lambda *a: print(*a, file=out)
    p(f"\n{n} files in {elapsed:.0f} s")
    p("\nOutcome                      files")
    for o in OUTCOMES:
        p(f"  {o:26s} {outcomes.get(o, 0):6d}")
    p("\nFailure (a file can have several)  files")
    for f in FAILURES:
        p(f"  {f:32s} {fails.get(f, 0):6d}")
    kinds = sorted({k for c in cases for k in c["kinds"]})
    cols = OUTCOMES + [f for f in FAILURES if f not in ("crash", "hang")]
    heads = ["ok", "kept", "3011", "fail", "crash", "hang", "fzerr", "invent", "silent", "changed",
             "unclean", "resurr", "kept≠"]
    p("\nBy mutation kind (a file with several kinds counts under each)")
    p(f"  {'kind':16s} {'files':>5s} " + " ".join(f"{h:>7s}" for h in heads))
    for k in kinds:
        sub = [c for c in cases if k in c["kinds"]]
        counts = [sum(1 for c in sub if c["outcome"] == o) for o in OUTCOMES]
        counts += [sum(1 for c in sub if f in c["failures"]) for f in cols[len(OUTCOMES):]]
        p(f"  {k:16s} {len(sub):5d} " + " ".join(f"{x:7d}" for x in counts))
    by_seed = sorted({c["seed"] for c in cases})
    p("\nBy seed")
    p(f"  {'seed':18s} {'files':>5s} " + " ".join(f"{h:>7s}" for h in heads))
    for s in by_seed:
        sub = [c for c in cases if c["seed"] == s]
        counts = [sum(1 for c in sub if c["outcome"] == o) for o in OUTCOMES]
        counts += [sum(1 for c in sub if f in c["failures"]) for f in cols[len(OUTCOMES):]]
        p(f"  {s:18s} {len(sub):5d} " + " ".join(f"{x:7d}" for x in counts))
    for f in FAILURES:
        sub = [c for c in cases if f in c["failures"]]
        if not sub:
            continue
        p(f"\nExamples: {f}")
        for c in sub[:6]:
            p(f"  #{c['index']} {c['seed']} {c['mode'] or '(repair+compact)'}: "
              + " + ".join(c["mutations"]))
            for d in c["details"]:
                if d.startswith(f.split()[0]):
                    p(f"      {d[:300]}")


def print_case(c):
    print(f"#{c['index']} seed {c['seed']} mode {c['mode'] or '(repair+compact)'} "
          f"rc {c['rc']} {c['seconds']} s: {c['outcome']}")
    for m in c["mutations"]:
        print(f"  mutation: {m}")
    for d in c["details"]:
        print(f"  {d}")
    print(f"  failures: {', '.join(c['failures']) or 'none'}")
    for l in c["log"]:
        print(f"  log: {l}")


# ---------------------------------------------------------------------------------------------


def replay(args):
    folder = args.replay if os.path.isdir(args.replay) else os.path.dirname(args.replay)
    with open(os.path.join(folder, "case.json")) as f:
        old = json.load(f)
    seed_path = os.path.join(os.path.dirname(os.path.abspath(folder)), "seeds", old["seed"] + ".db")
    with open(seed_path[:-3] + ".deleted.pickle", "rb") as f:
        deleted = pickle.load(f)
    seed = load_seed(old["seed"], seed_path, deleted)
    with gzip.open(os.path.join(folder, "input.db.gz")) as f:
        db = f.read()
    wal = None
    if os.path.exists(os.path.join(folder, "input.db-wal.gz")):
        with gzip.open(os.path.join(folder, "input.db-wal.gz")) as f:
            wal = f.read()
    work = tempfile.mkdtemp(prefix="tavrel-replay-")
    try:
        exe = os.path.join(work, "tavrel")
        shutil.copy2(os.path.abspath(args.exe), exe)
        case = {k: old[k] for k in ("index", "seed", "mode", "mutations", "kinds", "run_seed")}
        run = run_tavrel(exe, work, db, wal, case["mode"], args.timeout, args.rss_limit_mb)
        judge(seed, case, db, wal, run, work)
        print_case(case)
        print(f"  was: {', '.join(old['failures'])}")
        print(f"  by hand: zcat {folder}/input.db.gz > x.db && "
              f"{args.exe} x.db {case['mode']} /N /L")
        return 1 if case["failures"] else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--exe", default=os.path.join(ROOT, "build-asan", "tavrel"))
    parser.add_argument("--timeout", type=float, default=60, help="seconds a run may take")
    parser.add_argument("--rss-limit-mb", type=int, default=1500,
                        help="the sanitizer ends a run that grows past this (counted as a hang)")
    parser.add_argument("--keep-failures", metavar="DIR")
    parser.add_argument("--keep-max", type=int, default=20,
                        help="cases kept per failure and mutation kind (0: all)")
    parser.add_argument("--only", type=int, nargs="+", metavar="N", help="run only these files")
    parser.add_argument("--replay", metavar="CASE", help="run one kept case again")
    args = parser.parse_args()
    if not os.path.exists(args.exe):
        sys.exit(f"{args.exe} not found: build it with scripts/build_sanitized.sh")
    if args.replay:
        return replay(args)

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="tavrel-fuzz-")
    keep = os.path.abspath(args.keep_failures) if args.keep_failures else None
    if keep:
        os.makedirs(keep, exist_ok=True)
    try:
        seed_dir = os.path.join(work, "seeds")
        os.makedirs(seed_dir)
        print("building seeds ...", flush=True)
        seeds = [build_seed(s, seed_dir) for s in seed_scripts(args.seed, shell_has_fts5())]
        for s in seeds:
            rows = sum(sum(c.values()) for n, c in s.rows.items() if n in s.checked)
            depth = 1 + max((r.depth for r in s.roles.values()), default=0)
            print(f"  {s.name:18s} {len(s.db):9d} bytes {s.ps:6d}-byte pages {rows:6d} rows, "
                  f"{len(s.holders)} located, tree depth {depth}, free-list trunks {len(s.trunks)}"
                  + (f", WAL {len(s.wal)} bytes, {len(s.image.frames)} frames" if s.wal else ""),
                  flush=True)
        indices = args.only or list(range(args.files))
        cases = []
        kept_counts = collections.Counter()
        ctx = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(
                args.jobs, mp_context=ctx, initializer=worker_init,
                initargs=(seeds, work, os.path.abspath(args.exe), args.seed, args.timeout,
                          args.rss_limit_mb)) as pool:
            for case in pool.map(run_index, indices, chunksize=1):
                if "folder" in case:
                    keep_case(case, keep, seeds, kept_counts, args.keep_max)
                cases.append(case)
                if args.only:
                    print_case(case)
                if len(cases) % 100 == 0:
                    fails = collections.Counter(f for c in cases for f in c["failures"])
                    print(f"  {len(cases)} files, {time.monotonic() - started:.0f} s: "
                          + ", ".join(f"{k} {v}" for k, v in fails.items()), flush=True)
        summarize(cases, time.monotonic() - started, sys.stdout)
        if keep:
            with open(os.path.join(keep, "results.jsonl"), "w") as f:
                for c in cases:
                    f.write(json.dumps(c, ensure_ascii=False) + "\n")
            with open(os.path.join(keep, "summary.txt"), "w") as f:
                summarize(cases, time.monotonic() - started, f)
        return 1 if any(c["failures"] for c in cases) else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
