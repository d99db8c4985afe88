/*
 * Prepares the daemon's data directory: creates it, settles the node's identity and brings the
 * SQLite schema up to date. New runs these steps in that order because the identity file and the
 * database both live in the directory, and the first error ends it. The schema work runs in one
 * transaction on a connection local to withConn. All of it is repeated at each start, so every
 * step has to accept what an earlier start left.
 */
#include "inventory/inventory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "inventory/sqlite.h"

namespace vizidu::inventory {
namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added here would reach new
// databases only. Later columns are added in initialize.
constexpr const char* kFirstSchema = R"sql(
CREATE TABLE IF NOT EXISTS artifacts (
  id INTEGER PRIMARY KEY,
  ref TEXT NOT NULL UNIQUE,
  revision TEXT,
  variant TEXT,
  format TEXT,
  manifest_digest TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS replicas (
  id INTEGER PRIMARY KEY,
  artifact_id INTEGER NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL,
  path TEXT NOT NULL,
  scope TEXT NOT NULL,
  management TEXT NOT NULL,
  state TEXT NOT NULL,
  verification_level TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0,
  last_seen TEXT NOT NULL,
  UNIQUE(node_id, path)
);
)sql";

// An alias is unique across all artifacts, a tag only within one. audit_log has no foreign key, so
// its rows stay when an artifact is deleted.
constexpr const char* kSecondSchema = R"sql(
CREATE TABLE IF NOT EXISTS artifact_aliases (
  artifact_id INTEGER NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
  alias TEXT NOT NULL UNIQUE,
  PRIMARY KEY (artifact_id, alias)
);
CREATE TABLE IF NOT EXISTS artifact_tags (
  artifact_id INTEGER NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  PRIMARY KEY (artifact_id, tag)
);
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY,
  action TEXT NOT NULL,
  ref TEXT,
  details_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
)sql";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Text of nothing but whitespace becomes empty, which loadNodeID takes as no identity.
std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Mode 0600 applies only when the file is created; an existing file keeps its own. WriteAll knows
// just the descriptor, so the path is added to its error here.
Result<void> WriteFile(const std::string& file, std::string_view data) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::path("open", file, errno));
  if (Result<void> r = WriteAll(fd.get(), data); !r) return Fail(Error::path("write", file, r.error().errnum()));
  return {};
}

std::string Hostname() {
  // The last byte is never handed to gethostname, so the name stays terminated even if it is cut
  // at 255 bytes.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

Result<std::string> loadNodeID(const std::string& dataDir) {
  std::string file = path::Join({dataDir, "node-id"});
  Result<std::string> content = ReadFile(file);
  if (content) {
    if (std::string id = Trim(*content); !id.empty()) return id;
  } else if (!content.error().hasErrno(ENOENT)) {
    // Only a missing or blank file leads to a new identity. Any other read error stops here, as
    // going on would replace an identity that may still exist.
    return Fail(content.error());
  }
  Result<std::string> uuid = crypto::NewUUID();
  if (!uuid) return Fail(uuid.error());
  // Twelve characters of the UUID text are eight hex digits, a hyphen and three more, as in
  // "host-1234abcd-123".
  std::string id = Hostname() + "-" + uuid->substr(0, 12);
  if (Result<void> r = WriteFile(file, id + "\n"); !r) return Fail(r.error());
  return id;
}

Result<Database> connect(const std::string& dbPath) {
  Result<Database> db = Database::Open(dbPath);
  if (!db) return db;
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it
  // comes before BEGIN. ON DELETE CASCADE depends on it.
  if (Result<void> r = db->Exec("PRAGMA foreign_keys = ON"); !r) return Fail(r.error());
  if (Result<void> r = db->Exec("PRAGMA journal_mode = WAL"); !r) return Fail(r.error());
  return db;
}

Result<void> withConn(const std::string& dbPath, const std::function<Result<void>(Database&)>& work) {
  Result<Database> db = connect(dbPath);
  if (!db) return Fail(db.error());
  if (Result<void> r = db->Exec("BEGIN"); !r) return r;
  // The result of the rollback is dropped so that the caller gets the error that caused it.
  if (Result<void> r = work(*db); !r) {
    (void)db->Exec("ROLLBACK");
    return r;
  }
  return db->Exec("COMMIT");
}

// SQLite's schema changes are transactional, so under withConn a failure halfway undoes the
// earlier statements too.
Result<void> initialize(Database& db) {
  if (Result<void> r = db.Exec(kFirstSchema); !r) return r;
  // ADD COLUMN has no IF NOT EXISTS and fails on a duplicate, so the columns are looked up first.
  // A new database takes this path as well.
  Result<std::set<std::string>> columns = db.TableColumns("artifacts");
  if (!columns) return Fail(columns.error());
  if (!columns->contains("description")) {
    if (Result<void> r = db.Exec("ALTER TABLE artifacts ADD COLUMN description TEXT"); !r) return r;
  }
  if (!columns->contains("deleted_at")) {
    if (Result<void> r = db.Exec("ALTER TABLE artifacts ADD COLUMN deleted_at TEXT"); !r) return r;
  }
  return db.Exec(kSecondSchema);
}

}  // namespace

Result<Inventory> New(const std::string& dataDir) {
  Inventory inv;
  inv.DataDir = path::ExpandUser(dataDir);
  if (Result<void> r = MakeDirs(inv.DataDir, 0755); !r) return Fail(r.error());
  inv.DBPath = path::Join({inv.DataDir, "inventory.db"});
  Result<std::string> id = loadNodeID(inv.DataDir);
  if (!id) return Fail(id.error());
  inv.NodeID = *id;
  if (Result<void> r = withConn(inv.DBPath, initialize); !r) return Fail(r.error());
  return inv;
}

}  // namespace vizidu::inventory
