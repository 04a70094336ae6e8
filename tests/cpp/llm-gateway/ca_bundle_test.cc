// Where HTTPS requests find the certificate authorities they trust.
#include "llm-gateway/ca_bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quennal::llm {
namespace {

namespace fs = std::filesystem;

// Both variables find_ca_certificates reads; SetUp, TearDown and each case clear them so one
// case's setting cannot leak into the next.
constexpr const char* kVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};

// A folder with one bundle file and one certificate directory; the two
// variables cleared for the test and put back afterwards.
class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // Only variables that were set are saved, so TearDown leaves unset ones unset.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    // The process id and the test name make the folder unique per run and per test, so test
    // processes running at once do not share files.
    root_ = fs::temp_directory_path() /
            ("quennal-ca-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "certs");
    // The text is not a certificate; the cases rely only on this regular file existing.
    std::ofstream(root_ / "bundle.pem") << "not parsed here\n";
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(root_);
  }

  std::string path(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(CaBundleTest, FollowsTheVariablesElseTheFirstSystemBundle) {
  const std::string bundle = path("bundle.pem"), certs = path("certs"), absent = path("absent");
  struct Case {
    const char* what;
    std::optional<std::string> file, dir;
    std::vector<std::string> system;
    CaCertificates expected;
  };
  // Each case gives both variables, the system candidates tried in order, and the expected file
  // and directory, with an empty string meaning none. A set variable wins over the system list, a
  // colon-separated directory list passes through unchanged, and empty variables count as unset.
  // Among system candidates, a missing path and a directory are both passed over for the first
  // regular file.
  const Case cases[] = {
      {"file alone", bundle, {}, {absent}, {bundle, ""}},
      {"directory alone", {}, certs, {bundle}, {"", certs}},
      {"both", bundle, certs, {}, {bundle, certs}},
      {"directory list", {}, certs + ":" + certs, {}, {"", certs + ":" + certs}},
      {"empty means unset", "", "", {absent, bundle}, {bundle, ""}},
      {"first existing system bundle", {}, {}, {absent, certs, bundle}, {bundle, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : kVariables) unsetenv(name);
    if (c.file) setenv("SSL_CERT_FILE", c.file->c_str(), 1);
    if (c.dir) setenv("SSL_CERT_DIR", c.dir->c_str(), 1);
    // The views point into c.system, which lives through the call.
    std::vector<std::string_view> system(c.system.begin(), c.system.end());
    auto found = find_ca_certificates(system);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->file, c.expected.file);
    EXPECT_EQ(found->directory, c.expected.directory);
  }
}

TEST_F(CaBundleTest, FailuresNameBothVariables) {
  const std::string how =
      "; set SSL_CERT_FILE to a CA certificate bundle or SSL_CERT_DIR to a directory of CA "
      "certificates";
  struct Case {
    const char* variable;
    std::string value;
    std::string expected;
  };
  // A file variable naming a directory fails like a missing file, and a directory list fails when
  // any entry is not a directory.
  const Case cases[] = {
      {"SSL_CERT_FILE", path("absent"), "SSL_CERT_FILE does not name a readable file" + how},
      {"SSL_CERT_FILE", path("certs"), "SSL_CERT_FILE does not name a readable file" + how},
      {"SSL_CERT_DIR", path("bundle.pem"), "SSL_CERT_DIR does not name a directory" + how},
      {"SSL_CERT_DIR", path("certs") + ":" + path("absent"),
       "SSL_CERT_DIR does not name a directory" + how},
      {nullptr, "", "no CA certificate bundle found on this system" + how},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    for (const char* name : kVariables) unsetenv(name);
    if (c.variable != nullptr) setenv(c.variable, c.value.c_str(), 1);
    // A system bundle exists, yet a variable that is set is all that counts.
    const std::string system_bundle = path(c.variable != nullptr ? "bundle.pem" : "absent");
    std::vector<std::string_view> system{system_bundle};
    auto found = find_ca_certificates(system);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), c.expected);
  }
}

}  // namespace
}  // namespace quennal::llm
