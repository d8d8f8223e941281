/* The engine's SQLite as fetched, with one addition: the page cipher of a keyed connection, for
 * the places where Tavrel handles an encrypted database's pages as they are stored (its own
 * rollback journal, the census of a damaged file). The cipher's internals are private to the
 * amalgamation, so the addition is compiled inside it. */
#include "sqlite3.c"

#include "engine/sqlite/page_cipher_api.h"

static Codec* tavrel_main_codec(sqlite3* db) {
  Codec* codec = sqlite3mcGetMainCodec(db);
  return codec != NULL && sqlite3mcIsEncrypted(codec) ? codec : NULL;
}

int tavrel_page_cipher_reserved(sqlite3* db) {
  Codec* codec = tavrel_main_codec(db);
  if (codec == NULL) return -1;
  return codec->m_readReserved >= 0 ? codec->m_readReserved : codec->m_reserved;
}

int tavrel_page_decrypt(sqlite3* db, unsigned int pgno, unsigned char* page, int size) {
  Codec* codec = tavrel_main_codec(db);
  if (codec == NULL || !sqlite3mcHasReadCipher(codec)) return SQLITE_MISUSE;
  return sqlite3mcDecrypt(codec, (int)pgno, page, size);
}

int tavrel_page_encrypt(sqlite3* db, unsigned int pgno, unsigned char* page, int size) {
  Codec* codec = tavrel_main_codec(db);
  if (codec == NULL || !sqlite3mcHasWriteCipher(codec)) return SQLITE_MISUSE;
  return sqlite3mcEncrypt(codec, (int)pgno, page, size, 1);
}
