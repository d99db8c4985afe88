#pragma once

#include <sqlite3.h>

#include <set>
#include <string>

#include "base/error.h"

namespace vizidu::inventory {

// A small owner of one SQLite connection; errors carry SQLite's own text.
class Database {
 public:
  static Result<Database> Open(const std::string& file);
  Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  // Runs one or more statements.
  Result<void> Exec(const std::string& sql);
  // The column names that "PRAGMA table_info(table)" reports.
  Result<std::set<std::string>> TableColumns(const std::string& table);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Error LastError() const;
  sqlite3* db_;
};

}  // namespace vizidu::inventory
