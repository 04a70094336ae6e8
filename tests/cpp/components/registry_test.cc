/*
 * Checks that the registry lists twenty-eight kinds in a fixed order, and that build_handler
 * rejects any name not matching a kind exactly, including an empty, wrong-case or trailing-space
 * name.
 */
#include "components/registry.h"

#include <gtest/gtest.h>

namespace quennal::components {
namespace {

TEST(RegistryTest, ListsTheTwentyEightKindsInOrder) {
  const std::span<const std::string_view> names = kind_names();
  ASSERT_EQ(names.size(), 28u);
  EXPECT_EQ(names.front(), "promptBuilder");
  EXPECT_EQ(names[6], "textCleaner");
  EXPECT_EQ(names.back(), "documentWriter");
}

TEST(RegistryTest, UnknownKindsAreComparedByteForByte) {
  for (std::string_view kind : {"Router", "", "textcleaner", "textCleaner "}) {
    auto built = ComponentRegistry::build_handler(kind, json::Value());
    ASSERT_FALSE(built) << kind;
    EXPECT_EQ(built.error().message(), "unknown component kind: " + std::string(kind));
  }
}

}  // namespace
}  // namespace quennal::components
