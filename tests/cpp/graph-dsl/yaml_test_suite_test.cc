// The YAML step against every case of the YAML test suite (tests/yaml-test-suite,
// see its SOURCE.txt). Each case's document is read and carried as a channel's
// default, the one place where a graph document holds an arbitrary value.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "graph-dsl/parser.h"
#include "json/parser.h"
#include "json/writer.h"
#include "yaml/reader.h"

namespace quennal::dsl {
namespace {

namespace fs = std::filesystem;

// Cases outside the simple rule (an `error` case is refused, any other reads to
// its in.json value), each with what the YAML step does and why.
enum class Outcome { kRefused, kRead };
struct Listed {
  Outcome outcome;
  std::string_view reason;
};

// By design: a graph document is exactly one document with scalar keys.
constexpr Listed kSeveralDocuments{Outcome::kRefused, "several documents"};
constexpr Listed kNoDocument{Outcome::kRefused, "no document"};
constexpr Listed kCollectionKey{Outcome::kRefused, "a collection as a mapping key"};
// Valid YAML that the suite gives no JSON form for; read with the key's text.
constexpr Listed kEmptyKey{Outcome::kRead, "an empty or null mapping key (no JSON form)"};

const std::map<std::string, Listed, std::less<>> kListed = {
    {"35KP", kSeveralDocuments}, {"5TYM", kSeveralDocuments}, {"6WLZ", kSeveralDocuments},
    {"6XDY", kSeveralDocuments}, {"6ZKB", kSeveralDocuments}, {"7Z25", kSeveralDocuments},
    {"9DXL", kSeveralDocuments}, {"9KAX", kSeveralDocuments}, {"9WXW", kSeveralDocuments},
    {"JHB9", kSeveralDocuments}, {"KSS4", kSeveralDocuments}, {"L383", kSeveralDocuments},
    {"M7A3", kSeveralDocuments}, {"NKF9", kSeveralDocuments}, {"PUW8", kSeveralDocuments},
    {"RZT7", kSeveralDocuments}, {"U9NS", kSeveralDocuments}, {"UT92", kSeveralDocuments},
    {"W4TN", kSeveralDocuments}, {"8G76", kNoDocument},       {"98YD", kNoDocument},
    {"AVM7", kNoDocument},       {"HWV9", kNoDocument},       {"QT73", kNoDocument},
    {"4FJ6", kCollectionKey},    {"6BFJ", kCollectionKey},    {"6PBE", kCollectionKey},
    {"9MMW", kCollectionKey},    {"KK5P", kCollectionKey},    {"LX3P", kCollectionKey},
    {"M2N8/00", kCollectionKey}, {"M2N8/01", kCollectionKey}, {"M5DY", kCollectionKey},
    {"Q9WF", kCollectionKey},    {"RZP5", kCollectionKey},    {"SBG9", kCollectionKey},
    {"V9D5", kCollectionKey},    {"X38W", kCollectionKey},    {"XW4D", kCollectionKey},
    {"2JQS", kEmptyKey},         {"4ABK", kEmptyKey},         {"6M2F", kEmptyKey},
    {"CFD4", kEmptyKey},         {"DFF7", kEmptyKey},         {"FH7J", kEmptyKey},
    {"FRK4", kEmptyKey},         {"NHX8", kEmptyKey},         {"PW8X", kEmptyKey},
    {"S3PD", kEmptyKey},         {"SM9W/01", kEmptyKey},      {"UKK6/00", kEmptyKey},
    {"UKK6/02", kEmptyKey},
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The suite's case folders: tests/ID, or tests/ID/NN for a case with variants.
std::vector<fs::path> case_folders() {
  std::vector<fs::path> folders;
  const fs::path root = fs::path(QUENNAL_SOURCE_DIR) / "tests/yaml-test-suite/tests";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "in.yaml") folders.push_back(entry.path().parent_path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::string case_id(const fs::path& folder) {
  const std::string parent = folder.parent_path().filename().string();
  return parent == "tests" ? folder.filename().string() : parent + "/" + folder.filename().string();
}

// Equal as JSON: numbers by value, whatever their kind.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return *a.as_f64() == *b.as_f64();
  if (a.kind() != b.kind()) return false;
  if (const json::Array* items = a.if_array()) {
    const json::Array& others = b.as_array();
    return std::equal(items->begin(), items->end(), others.begin(), others.end(), same_json);
  }
  if (const json::Object* members = a.if_object()) {
    const json::Object& others = b.as_object();
    auto same_member = [](const auto& x, const auto& y) {
      return x.first == y.first && same_json(x.second, y.second);
    };
    return std::equal(members->begin(), members->end(), others.begin(), others.end(), same_member);
  }
  return a == b;
}

// The document's value as a graph carries it in a channel's default.
std::expected<json::Value, std::string> read_as_channel_default(const std::string& yaml) {
  auto value = yaml::read_yaml(yaml);
  if (!value) return std::unexpected(value.error());
  const json::Object channel{{"default", std::move(*value)}};
  const json::Value document(json::Object{{"channels", json::Object{{"c", channel}}}});
  return *build_graph_ast(document, "graph.yaml").channels.at(0).default_value;
}

TEST(YamlTestSuite, EveryCaseReadsOrIsRefusedAsYamlSays) {
  std::size_t refused_errors = 0, matched = 0;
  std::map<std::string_view, std::size_t> listed;  // by reason
  const std::vector<fs::path> folders = case_folders();
  ASSERT_FALSE(folders.empty());
  for (const fs::path& folder : folders) {
    const std::string id = case_id(folder);
    SCOPED_TRACE(id + ": " + file_text(folder / "==="));
    const auto read = read_as_channel_default(file_text(folder / "in.yaml"));
    if (const auto found = kListed.find(id); found != kListed.end()) {
      const Listed& expected = found->second;
      EXPECT_EQ(read.has_value(), expected.outcome == Outcome::kRead)
          << expected.reason << ": " << (read ? json::to_string(*read) : read.error());
      ++listed[expected.reason];
    } else if (fs::exists(folder / "error")) {
      EXPECT_FALSE(read.has_value()) << "invalid YAML read as " << json::to_string(*read);
      ++refused_errors;
    } else {
      const auto expected = json::parse(file_text(folder / "in.json"));
      if (!read || !expected) {
        ADD_FAILURE() << (read ? "in.json: " + expected.error().message() : read.error());
        continue;
      }
      EXPECT_TRUE(same_json(*read, *expected))
          << json::to_string(*read) << " != " << json::to_string(*expected);
      ++matched;
    }
  }
  std::cout << "yaml-test-suite: " << folders.size() << " cases; " << refused_errors
            << " invalid ones refused, " << matched
            << " read to their JSON value, and as listed:\n";
  for (const auto& [reason, count] : listed) std::cout << "  " << count << " " << reason << "\n";
}

}  // namespace
}  // namespace quennal::dsl
