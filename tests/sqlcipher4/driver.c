/* A SQLCipher 4.5.5 client for the tests: an independent implementation of the SQLCipher format
 * that makes files, checks them and dies mid-transaction, so that the tests can see what the
 * engine and SQLCipher make of each other's files, journals and WALs.
 *
 *   driver [OPTIONS] create DB ROWS   table t(id, v, b) with ROWS rows, an index on v, every
 *                                     third row deleted
 *   driver [OPTIONS] check DB         integrity check, then "ok rows=N digest=X"; exit 1 otherwise
 *   driver [OPTIONS] die DB           updates every row under a small cache and _exit(9)s before
 *                                     the commit (with --after-commit: after it)
 *   driver [OPTIONS] exec DB SQL      runs SQL, prints each row's columns joined by '|'
 *   driver [OPTIONS] hold DB SQL READY GO   runs SQL, makes READY, waits for GO, runs SQL again
 *
 * Options, anywhere: --compat N (PRAGMA cipher_compatibility), --page-size N (PRAGMA
 * cipher_page_size; a file made with one is read with it too), --journal-mode delete|wal (create),
 * --after-commit (die). The key is $SQLCIPHER_KEY, never an argument: it would show in ps. It is
 * applied before any other statement, for a statement before it would read the file, and roll back
 * a hot journal, without it. Errors go to stderr with exit status 1; usage errors exit 2. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sqlite3.h"

static sqlite3* db;

/* Reports `what` and SQLite's message, and ends the run with status 1. */
static void fail(const char* what) {
  fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "no connection");
  exit(1);
}

static void exec_or_fail(const char* sql) {
  char* err = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &err) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql, err ? err : "error");
    exit(1);
  }
}

/* Opens `path` and keys it from $SQLCIPHER_KEY before any statement, then applies the options that
 * must come before the first read. */
static void open_keyed(const char* path, int create, const char* compat, const char* page_size) {
  const char* key = getenv("SQLCIPHER_KEY");
  char sql[64];
  if (!key || !*key) {
    fprintf(stderr, "SQLCIPHER_KEY is not set\n");
    exit(2);
  }
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), NULL) !=
      SQLITE_OK) {
    fail(path);
  }
  if (sqlite3_key(db, key, (int)strlen(key)) != SQLITE_OK) fail("sqlite3_key");
  if (compat) {
    snprintf(sql, sizeof sql, "PRAGMA cipher_compatibility=%d", atoi(compat));
    exec_or_fail(sql);
  }
  if (page_size) {
    snprintf(sql, sizeof sql, "PRAGMA cipher_page_size=%d", atoi(page_size));
    exec_or_fail(sql);
  }
}

/* The row `id` holds: a text that sorts apart from its neighbours, and 300 bytes that differ from
 * every other row's. */
static void row_values(int64_t id, char* v, size_t v_size, unsigned char* b, size_t b_size) {
  uint32_t x = (uint32_t)id * 2654435761u;
  size_t i;
  snprintf(v, v_size, "value %08x of row %lld", (unsigned)x, (long long)id);
  for (i = 0; i < b_size; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = (unsigned char)(x >> 16);
  }
}

static int create(const char* path, int rows, const char* journal_mode, const char* compat,
                  const char* page_size) {
  sqlite3_stmt* insert;
  char v[64], sql[64];
  unsigned char b[300];
  int id;
  open_keyed(path, 1, compat, page_size);
  if (journal_mode) {
    snprintf(sql, sizeof sql, "PRAGMA journal_mode=%.20s", journal_mode);
    exec_or_fail(sql);
  }
  exec_or_fail("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, b BLOB); BEGIN");
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, NULL) != SQLITE_OK) {
    fail("prepare");
  }
  for (id = 1; id <= rows; ++id) {
    row_values(id, v, sizeof v, b, sizeof b);
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_text(insert, 2, v, -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, b, (int)sizeof b, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  /* Free pages, so that a compaction of the file has something to gain. */
  exec_or_fail("CREATE INDEX t_v ON t(v); DELETE FROM t WHERE id % 3 = 0; COMMIT");
  if (sqlite3_close(db) != SQLITE_OK) fail("close");
  return 0;
}

/* 64-bit FNV-1a, continued from `h` over `n` bytes. */
static uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const unsigned char* p = data;
  size_t i;
  for (i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

static int check(const char* path, const char* compat, const char* page_size) {
  sqlite3_stmt* st;
  uint64_t h = 14695981039346656037ull;
  long long rows = 0;
  int ok = 0, rc;
  open_keyed(path, 0, compat, page_size);
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, NULL) != SQLITE_OK) fail("check");
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* line = (const char*)sqlite3_column_text(st, 0);
    if (line && strcmp(line, "ok") == 0) {
      ok = 1;
    } else {
      printf("%s\n", line ? line : "");
    }
  }
  if (rc != SQLITE_DONE) fail("integrity_check");
  sqlite3_finalize(st);
  if (!ok) {
    sqlite3_close(db);
    return 1;
  }
  /* The digest of every row in id order: id in decimal, '|', v, '|', b, '\n', as FNV-1a 64. */
  if (sqlite3_prepare_v2(db, "SELECT id, v, b FROM t ORDER BY id", -1, &st, NULL) != SQLITE_OK) {
    fail("select");
  }
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    char id[24];
    snprintf(id, sizeof id, "%lld", (long long)sqlite3_column_int64(st, 0));
    h = fnv(h, id, strlen(id));
    h = fnv(h, "|", 1);
    h = fnv(h, sqlite3_column_text(st, 1), (size_t)sqlite3_column_bytes(st, 1));
    h = fnv(h, "|", 1);
    h = fnv(h, sqlite3_column_blob(st, 2), (size_t)sqlite3_column_bytes(st, 2));
    h = fnv(h, "\n", 1);
    ++rows;
  }
  if (rc != SQLITE_DONE) fail("select");
  sqlite3_finalize(st);
  if (sqlite3_close(db) != SQLITE_OK) fail("close");
  printf("ok rows=%lld digest=%016llx\n", rows, (unsigned long long)h);
  return 0;
}

static int die(const char* path, int after_commit, const char* compat, const char* page_size) {
  open_keyed(path, 0, compat, page_size);
  /* A cache of ten pages spills changed pages into the file before the commit; with no automatic
   * checkpoint, committed frames stay in the WAL. */
  exec_or_fail("PRAGMA cache_size=10; PRAGMA wal_autocheckpoint=0; BEGIN");
  exec_or_fail("UPDATE t SET v = 'changed ' || v, b = zeroblob(length(b))");
  if (after_commit) exec_or_fail("COMMIT");
  fflush(stdout);
  _exit(9);
}

/* Runs each statement of SQL, printing each row's columns joined by '|'. */
static void run_sql(const char* sql) {
  const char* tail = sql;
  while (tail && *tail) {
    sqlite3_stmt* st = NULL;
    int rc;
    if (sqlite3_prepare_v2(db, tail, -1, &st, &tail) != SQLITE_OK) fail("prepare");
    if (!st) break;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      int i, n = sqlite3_column_count(st);
      for (i = 0; i < n; ++i) {
        const unsigned char* text = sqlite3_column_text(st, i);
        printf("%s%s", i ? "|" : "", text ? (const char*)text : "");
      }
      printf("\n");
    }
    if (rc != SQLITE_DONE) fail("step");
    sqlite3_finalize(st);
  }
}

static int exec_sql(const char* path, const char* sql, const char* compat, const char* page_size) {
  /* Creates the file too, so that scripts can make a database with their own SQL. */
  open_keyed(path, 1, compat, page_size);
  run_sql(sql);
  if (sqlite3_close(db) != SQLITE_OK) fail("close");
  return 0;
}

/* Runs SQL on one connection twice: once, then (after creating READY) again once GO exists, for at
 * most a minute. Shows what a connection held open across another program's change reads. */
static int hold(const char* path, const char* sql, const char* ready, const char* go,
                const char* compat, const char* page_size) {
  int round, waited;
  open_keyed(path, 0, compat, page_size);
  for (round = 0; round < 2; ++round) {
    run_sql(sql);
    if (round == 0) {
      FILE* f = fopen(ready, "w");
      if (!f) fail(ready);
      fclose(f);
      for (waited = 0; access(go, F_OK) != 0; ++waited) {
        if (waited == 6000) fail("no go");
        usleep(10000);
      }
    }
  }
  if (sqlite3_close(db) != SQLITE_OK) fail("close");
  return 0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: driver [--compat N] [--page-size N] create DB ROWS [--journal-mode M]\n"
          "       driver [--compat N] [--page-size N] check DB\n"
          "       driver [--compat N] [--page-size N] die DB [--after-commit]\n"
          "       driver [--compat N] [--page-size N] exec DB SQL\n"
          "       driver [--compat N] [--page-size N] hold DB SQL READY GO\n");
  return 2;
}

int main(int argc, char** argv) {
  const char* compat = NULL;
  const char* page_size = NULL;
  const char* journal_mode = NULL;
  const char* args[5];
  int after_commit = 0, n = 0, i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--after-commit") == 0) {
      after_commit = 1;
    } else if (i + 1 < argc && strcmp(argv[i], "--compat") == 0) {
      compat = argv[++i];
    } else if (i + 1 < argc && strcmp(argv[i], "--page-size") == 0) {
      page_size = argv[++i];
    } else if (i + 1 < argc && strcmp(argv[i], "--journal-mode") == 0) {
      journal_mode = argv[++i];
    } else if (strncmp(argv[i], "--", 2) == 0 || n == 5) {
      return usage();
    } else {
      args[n++] = argv[i];
    }
  }
  if (n == 3 && strcmp(args[0], "create") == 0 && atoi(args[2]) > 0) {
    return create(args[1], atoi(args[2]), journal_mode, compat, page_size);
  }
  if (n == 2 && strcmp(args[0], "check") == 0) return check(args[1], compat, page_size);
  if (n == 2 && strcmp(args[0], "die") == 0) return die(args[1], after_commit, compat, page_size);
  if (n == 3 && strcmp(args[0], "exec") == 0) return exec_sql(args[1], args[2], compat, page_size);
  if (n == 5 && strcmp(args[0], "hold") == 0) {
    return hold(args[1], args[2], args[3], args[4], compat, page_size);
  }
  return usage();
}
