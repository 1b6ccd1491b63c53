// Small RAII helpers over the SQLite C API for the recorder's index.
//
// Every connection opened here keeps the index of the write-ahead log in
// this process's memory (see Db::Open): the connections of one process share
// it, and no other process can open the database while one is open.
//
// Thread safety: a Db and its statements belong to one thread at a time.

#ifndef DVR_STORE_SQLITE_DB_H_
#define DVR_STORE_SQLITE_DB_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace dvr::rec {

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (`create`: creating) the database file; false with `error` set.
  bool Open(const std::string& path, bool create, std::string& error);
  // Closes the database (its statements must be finalized first).
  void Close();
  sqlite3* get() const { return db_; }
  // Runs statements without results; false with `error` set.
  bool Exec(const char* sql, std::string& error);
  std::string LastError() const { return db_ == nullptr ? "no database" : sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// A read transaction for as long as it lives: the statements run meanwhile
// see one snapshot of the database, whatever commits between them.
class ReadTransaction {
 public:
  explicit ReadTransaction(Db& db) : db_(db) {
    std::string ignored;
    open_ = db_.Exec("BEGIN", ignored);
  }
  ~ReadTransaction() {
    std::string ignored;
    if (open_) db_.Exec("COMMIT", ignored) || db_.Exec("ROLLBACK", ignored);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Db& db_;
  bool open_ = false;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool Prepare(const Db& db, const char* sql, std::string& error);
  void Finalize() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  Stmt& Bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Stmt& Bind(int index, const std::string& value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int index, const std::string& value) {
    sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  // Runs a statement without results to the end and resets it.
  bool Run() {
    const int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string_view Blob(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  std::string Text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace dvr::rec

#endif  // DVR_STORE_SQLITE_DB_H_
