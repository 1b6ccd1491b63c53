#include "sqlite_db.h"

namespace dvr::rec {

Db::~Db() { Close(); }

void Db::Close() {
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Db::Open(const std::string& path, bool create, std::string& error) {
  Close();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  // "unix-excl": the index of the write-ahead log lives in this process's
  // memory, shared by all its connections to the file (the recorder's writer,
  // its searches, the console), instead of in index.db-shm mapped from the
  // store's disk, where a fault (an I/O error, the file cut or made
  // immutable) would kill the whole process with SIGBUS rather than fail a
  // statement. The price: while this process has the index open, another
  // process cannot open it (it gets "database is locked").
  if (sqlite3_open_v2(path.c_str(), &db_, flags, "unix-excl") != SQLITE_OK) {
    error = path + ": " + LastError();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  // The writer commits in short transactions; readers and a second writer
  // (a check while the recorder runs) wait for it rather than fail.
  sqlite3_busy_timeout(db_, 5000);
  return true;
}

bool Db::Exec(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : LastError();
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Stmt::Prepare(const Db& db, const char* sql, std::string& error) {
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    error = db.LastError();
    return false;
  }
  return true;
}

}  // namespace dvr::rec
