/*
 * Calls New on temporary directories in various starting states and checks the identity file, the
 * modes and the resulting schema. The fixture reads the database through its own SQLite
 * connection, so the schema is checked apart from the code that made it. Its helpers work below
 * dir_, which must point at the data directory under test.
 */
#include "inventory/inventory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/testing.h"

namespace vizidu::inventory {
namespace {

namespace fs = std::filesystem;

class InventoryTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name) << data; }

  std::vector<std::string> Columns(const std::string& table) {
    sqlite3* db;
    sqlite3_open((dir_ + "/inventory.db").c_str(), &db);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Must stay above dir_, whose initializer reads it: members are initialized in order of
  // declaration.
  vizidu::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();  // a test may point it inside
};

TEST_F(InventoryTest, CreatesIdentityAndSchema) {
  std::string data = dir_ + "/a/b";
  Result<Inventory> inv = New(data);
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->DBPath, data + "/inventory.db");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // The suffix is the first 12 characters of a UUID: 8 + 1 + 3.
  EXPECT_TRUE(std::regex_match(inv->NodeID, std::regex(std::string(host) + "-[0-9a-f]{8}-[0-9a-f]{3}")))
      << inv->NodeID;
  struct stat st;
  ASSERT_EQ(stat((data + "/node-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // umask sets a mask and returns the previous one, which was in force when New made the
  // directory. With 022 the result is 0755, with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~umask(022));

  // A second start changes nothing.
  Result<Inventory> again = New(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->NodeID, inv->NodeID);
  // Nine columns from CREATE TABLE, then the two that ALTER TABLE appends, in the order initialize
  // adds them.
  std::vector<std::string> want = {"id", "ref", "revision", "variant", "format", "manifest_digest", "metadata_json",
                                   "created_at", "updated_at", "description", "deleted_at"};
  dir_ = data;
  EXPECT_EQ(Columns("artifacts"), want);
  EXPECT_EQ(Columns("audit_log").size(), 5u);
  // Takes off the four characters of "/a/b" again.
  dir_ = dir_.substr(0, dir_.size() - 4);
}

TEST_F(InventoryTest, StoredIdentityIsTrimmedAndKept) {
  Write("node-id", "  name\n");
  Result<Inventory> inv = New(dir_);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->NodeID, "name");
  // Trimming affects only the value in memory; the file is not rewritten.
  EXPECT_EQ(Read("node-id"), "  name\n");
}

TEST_F(InventoryTest, BlankIdentityIsRegenerated) {
  Write("node-id", " \t\n");
  Result<Inventory> inv = New(dir_);
  ASSERT_TRUE(inv);
  EXPECT_EQ(Read("node-id"), inv->NodeID + "\n");
  // The last 12 characters are the UUID part, with its hyphen after eight hex digits.
  std::string suffix = inv->NodeID.substr(inv->NodeID.size() - 12);
  EXPECT_EQ(suffix[8], '-');
}

TEST_F(InventoryTest, IdentityDirectoryIsAnError) {
  // Reading a directory fails with something other than ENOENT, so New must report it and not
  // generate an identity.
  fs::create_directory(dir_ + "/node-id");
  Result<Inventory> inv = New(dir_);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().text(), "read " + dir_ + "/node-id: is a directory");
}

TEST_F(InventoryTest, DataDirThatIsAFile) {
  Write("file", "x");
  Result<Inventory> inv = New(dir_ + "/file");
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().cls(), Error::Class::kPath);
}

// The old table has ten columns, description among them. Adding that one again would fail as a
// duplicate, so success with 11 columns shows that only deleted_at was added.
TEST_F(InventoryTest, MigrationAddsOnlyMissingColumns) {
  sqlite3* db;
  sqlite3_open((dir_ + "/inventory.db").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE artifacts (id INTEGER PRIMARY KEY, ref TEXT NOT NULL UNIQUE, revision TEXT, variant TEXT, "
               "format TEXT, manifest_digest TEXT, metadata_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, "
               "updated_at TEXT NOT NULL, description TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_TRUE(New(dir_));
  std::vector<std::string> cols = Columns("artifacts");
  ASSERT_EQ(cols.size(), 11u);
  EXPECT_EQ(cols[9], "description");
  EXPECT_EQ(cols[10], "deleted_at");
}

}  // namespace
}  // namespace vizidu::inventory
