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
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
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
