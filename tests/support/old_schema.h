#pragma once
// A database as an older build left it: migrations 1 to a given version applied by hand.

#include <gtest/gtest.h>

#include <string>

#include "store/conn.h"
#include "store/schema.h"

namespace quorvane::testing {

// Applies migrations 1 to `version` on a fresh connection, recording each as that build did.
inline void migrate_to(Conn& c, int version) {
  ASSERT_TRUE(c.exec("CREATE TABLE schema_version(version INTEGER NOT NULL)"));
  for (int v = 1; v <= version; ++v) {
    ASSERT_TRUE(c.exec(std::string(migration_sql(v))));
    ASSERT_TRUE(c.exec("INSERT INTO schema_version VALUES(" + std::to_string(v) + ")"));
  }
}

}  // namespace quorvane::testing
