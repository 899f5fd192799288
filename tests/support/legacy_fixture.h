#pragma once
// Databases of the older desktop app, built by the tests: the tables the import reads, sample rows,
// rollback-journal mode (a read-only WAL database would need its -shm file).

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/conn.h"
#include "util/hash.h"

namespace quorvane::testing {

inline constexpr const char* kLegacySchema =
    "CREATE TABLE agents(id TEXT PRIMARY KEY, name TEXT, balance REAL, status TEXT, created_at TEXT, metadata TEXT);"
    "CREATE TABLE tasks(id TEXT, sponsor TEXT, title TEXT, kind TEXT, state TEXT, created_at TEXT);"
    "CREATE TABLE artifacts(id TEXT, owner TEXT, kind TEXT, content TEXT, digest TEXT, created_at TEXT,"
    " sensitive INTEGER);"
    "CREATE TABLE services(id TEXT, creator TEXT, kind TEXT, manifest TEXT);"
    "CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, body TEXT);";

// Five agents (a repeated name, an empty one, "Harness"; balances 250.5, -20, 0, "n/a" and 0.001), six
// tasks (one sponsor unknown), four artifacts (one sensitive, one NULL content), one service, three messages.
inline constexpr const char* kLegacyRows =
    "INSERT INTO agents VALUES('a1','Ada',250.5,'active','2024-01-01','{\"model\":\"m\"}');"
    "INSERT INTO agents VALUES('a2','Bob',-20,'idle','2024-01-02',NULL);"
    "INSERT INTO agents VALUES('a3','',0,'gone','2024-01-03','m3');"
    "INSERT INTO agents VALUES('a4','Ada','n/a','x','2024-01-04','');"
    "INSERT INTO agents VALUES('a5','Harness',0.001,'x','2024-01-05','');"
    "INSERT INTO tasks VALUES('t1','a1','Map the tides','research','completed','1');"
    "INSERT INTO tasks VALUES('t2','zz','Orphan','chore','done','2');"
    "INSERT INTO tasks VALUES('t3','a2','Fail','chore','failed','3');"
    "INSERT INTO tasks VALUES('t4','a2','Cancel','chore','cancelled','4');"
    "INSERT INTO tasks VALUES('t5','a2','Run','chore','running','5');"
    "INSERT INTO tasks VALUES('t6','a2','Upper','chore','Done','6');"
    "INSERT INTO artifacts VALUES('r1','a1','json','{\"k\":1}','d1','1',0);"
    "INSERT INTO artifacts VALUES('r2','nobody','markdown','# notes','d2','2',0);"
    "INSERT INTO artifacts VALUES('r3','a2','text',NULL,'d3','3',0);"
    "INSERT INTO artifacts VALUES('r4','a1','text','secret','d4','4',1);"
    "INSERT INTO services VALUES('s1','a2','http','{\"name\":\"svc\"}');"
    "INSERT INTO messages(sender,body) VALUES('a1','hi'),('a2','yo'),('a1','bye');";

// Creates the database at path (and its folder) from the SQL script.
inline void make_legacy_db(const std::string& path, const std::string& script) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto conn = Conn::open(path, ConnOptions{});
  ASSERT_TRUE(conn) << conn.error().message;
  auto done = (*conn)->exec("PRAGMA journal_mode=DELETE;" + script);
  ASSERT_TRUE(done) << done.error().message;
}

// The schema, the sample rows, then the extra statements.
inline std::string sample_legacy_script(std::string_view extra = {}) {
  std::string script = kLegacySchema;
  script += kLegacyRows;
  script += extra;
  return script;
}

inline void make_sample_legacy_db(const std::string& path) { make_legacy_db(path, sample_legacy_script()); }

// Claims three free-list pages in the header while the list is empty: the quick check reports it.
inline void damage_legacy_db(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const unsigned char count[4] = {0, 0, 0, 3};
  std::fseek(f, 36, SEEK_SET);
  std::fwrite(count, 1, 4, f);
  std::fclose(f);
}

inline std::string file_sha256(const std::string& path) {
  auto digest = sha256_file(path);
  return digest ? *digest : std::string();
}

}  // namespace quorvane::testing
