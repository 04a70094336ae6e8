#include "json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace quennal::json {
namespace {

// The lookup against a plain search, on names that share sizes and first bytes.
TEST(FieldIndex, FindsTheSameFieldAsAPlainSearch) {
  static constexpr std::array<Field, 6> kFields{
      {{"id", true}, {"to", true}, {"type", true}, {"from", false}, {"", false}, {"tag", false}}};
  auto plain_search = [](std::string_view key) {
    std::size_t index = 0;
    while (index < kFields.size() && kFields[index].name != key) ++index;
    return index;
  };
  for (std::string_view key : std::initializer_list<std::string_view>{
           "id", "to", "type", "from", "", "tag", "ti", "tap", "typ", "types", "fro", "i", "ID",
           std::string_view("t\0o", 3)}) {
    EXPECT_EQ(field_index(kFields, key), plain_search(key)) << key;
  }
}

}  // namespace
}  // namespace quennal::json
