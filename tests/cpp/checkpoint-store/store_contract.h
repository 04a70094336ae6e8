// What every checkpoint store does, run against each store: the in-memory,
// SQLite and PostgreSQL cases instantiate it with their own targets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <ostream>
#include <thread>

#include "store_fixture.h"

namespace quennal::store::testing {

struct StoreKind {
  std::string name;
  // The target text of a fresh store, given a temporary folder.
  std::function<std::string(const TempDir&)> target;
  // Rows of a query on the store's database as text (NULL as ""); none for
  // the in-memory store.
  std::function<std::vector<std::vector<std::string>>(const TempDir&, const std::string&)> query;

  friend void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }
};

class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Another handle on the same store: a second connection for the durable
  // stores, the same object for the in-memory one.
  std::shared_ptr<Checkpointer> open(const StoreOptions& options = {}) {
    const std::string target = GetParam().target(dir_);
    if (target == "memory") {
      if (!memory_) memory_ = must_open(target);
      return memory_;
    }
    return must_open(target, options);
  }

  TempDir dir_;
  std::shared_ptr<Checkpointer> memory_;
};

inline std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param.name;
}

}  // namespace quennal::store::testing
