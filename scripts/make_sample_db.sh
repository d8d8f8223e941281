#!/usr/bin/env bash
# Makes a sample SQLite database with plenty of free pages: ROWS rows of about 1 KB, every other
# one deleted afterwards. Usage: make_sample_db.sh PATH [ROWS]
set -euo pipefail
db=$1
rows=${2:-20000}
rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
sqlite3 "$db" <<SQL
CREATE TABLE customer(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, notes BLOB);
CREATE INDEX customer_city ON customer(city);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO customer
  SELECT i, 'customer ' || i, 'city ' || (i % 97), randomblob(1000) FROM n;
DELETE FROM customer WHERE id % 2 = 0;
SQL
