// Names for the cases of value-parameterised tests that read well in test
// listings and are the same in every build: the case's number, then the
// letters and digits of a label with each other run of bytes as one "_".
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace quennal::test_support {

inline constexpr std::size_t kMaxLabelLength = 64;

inline std::string case_name(std::size_t index, std::string_view label) {
  std::string name = std::to_string(index) + "_";
  for (char c : label) {
    if (name.size() >= kMaxLabelLength) break;
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  if (name.back() == '_') name.pop_back();
  return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P whose label is one field of
// the case: `CaseNameBy<&Case::input>()`.
template <auto Field>
struct CaseNameBy {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return case_name(info.index, info.param.*Field);
  }
};

}  // namespace quennal::test_support
