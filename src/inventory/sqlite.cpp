/*
 * Opens a SQLite database file, creating it if absent, closes it with its owner, and runs
 * statements or lists a table's columns through that one handle.
 */
#include "inventory/sqlite.h"

namespace vizidu::inventory {

Result<Database> Database::Open(const std::string& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed;
    // without one the result code gives the text.
    Error e = Error::plain(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return Fail(e);
  }
  return Database(db);
}

Database::~Database() {
  if (db_) sqlite3_close(db_);
}

Error Database::LastError() const { return Error::plain(sqlite3_errmsg(db_)); }

Result<void> Database::Exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(LastError());
  return {};
}

Result<std::set<std::string>> Database::TableColumns(const std::string& table) {
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "PRAGMA table_info(" + table + ")";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return Fail(LastError());
  std::set<std::string> names;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(stmt, 1);
    if (name) names.insert(reinterpret_cast<const char*>(name));
  }
  sqlite3_finalize(stmt);
  // The loop also stops on an error, which finalize leaves readable in the connection. An unknown
  // table gives no rows and so an empty set.
  if (rc != SQLITE_DONE) return Fail(LastError());
  return names;
}

}  // namespace vizidu::inventory
