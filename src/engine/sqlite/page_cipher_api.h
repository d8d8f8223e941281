/* The page cipher of a keyed connection, as the engine's SQLite build exports it. Each works on
 * one page in place, as page `pgno` of a file of `size`-byte pages, with the cipher, key and
 * reserved bytes of the connection's main database. */
#ifndef TAVREL_ENGINE_SQLITE_PAGE_CIPHER_API_H_
#define TAVREL_ENGINE_SQLITE_PAGE_CIPHER_API_H_

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;

/* The bytes at each page's end that the cipher keeps for itself; -1 when `db` is not keyed. */
int tavrel_page_cipher_reserved(struct sqlite3* db);
/* SQLITE_OK once `page` holds the plain page; an error code when it does not decrypt (a MAC that
 * fails) or `db` is not keyed. */
int tavrel_page_decrypt(struct sqlite3* db, unsigned int pgno, unsigned char* page, int size);
/* SQLITE_OK once `page` holds the page as it would be stored; an error code otherwise. */
int tavrel_page_encrypt(struct sqlite3* db, unsigned int pgno, unsigned char* page, int size);

#ifdef __cplusplus
}
#endif

#endif
