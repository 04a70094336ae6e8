/*
 * Checks, case by case, that Secrets::of_request gathers the secrets a request carries and that
 * redact replaces every echo of them with [redacted]. The secrets are the API key, the user and
 * password in the URL (both as written and percent-decoded), the basic-auth token built from them,
 * and secret-looking query values. It also checks that endpoint_label and endpoint_url derive a
 * display label and a request URL from a base URL.
 */
#include "llm-gateway/redaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "llm-gateway/url.h"

namespace quennal::llm {
namespace {

TEST(SecretsTest, EverySecretARequestSendsIsRedacted) {
  struct Case {
    std::string label;
    std::string url;
    std::optional<std::string> key;
    std::string text;
    std::string redacted;
  };
  // Only values under secret-looking names are redacted, whatever their case (Token, X-Signature),
  // while model=m and code=c survive. The longest-first case is a worked example: key k-longer and
  // password k-long in "k-longer k-long" must give two whole [redacted]. If k-long were replaced
  // first, the key would become "[redacted]er".
  const Case cases[] = {
      {"the key, wherever and however often it is echoed", "https://h/v1", "sk-123",
       "bad key sk-123 (Bearer sk-123)", "bad key [redacted] (Bearer [redacted])"},
      {"an empty key redacts nothing", "https://h/v1", "", "nothing here", "nothing here"},
      {"user and password, as written and decoded, and the basic-auth token",
       "https://alice:p%40ss@h/v1", std::nullopt,
       "user alice, password p@ss or p%40ss, header Basic YWxpY2U6cEBzcw==",
       "user [redacted], password [redacted] or [redacted], header Basic [redacted]"},
      {"secret-looking query values, as written and decoded",
       "https://h/v1?api_key=a%2Bb&Token=t0k&model=m&X-Signature=s1g&code=c", std::nullopt,
       "got api_key=a%2Bb, a+b, t0k, s1g; model m, code c",
       "got api_key=[redacted], [redacted], [redacted], [redacted]; model m, code c"},
      {"a query after the path only, not a fragment", "https://h/v1#key=frag", std::nullopt, "frag",
       "frag"},
      {"the longer secret first, so none is left in part", "https://k:k-long@h", "k-longer",
       "k-longer k-long", "[redacted] [redacted]"},
      {"an at sign in the path is no user information", "https://h/v1/a@b", std::nullopt, "a b",
       "a b"},
  };
  // The label is printed on a mismatch, so a failure names the case rather than only its index in
  // the table.
  for (const Case& c : cases) {
    EXPECT_EQ(Secrets::of_request(c.url, c.key).redact(c.text), c.redacted) << c.label;
  }
}

TEST(UrlTest, LabelsAndPathsOfBaseUrls) {
  struct Case {
    std::string base_url;
    std::string label;
    std::string messages_url;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1",
       "https://api.example.com/v1/chat/completions"},
      {"http://127.0.0.1:8080/v1//", "http://127.0.0.1:8080/v1",
       "http://127.0.0.1:8080/v1/chat/completions"},
      {"https://u:p@h/v1/?api_key=k#f", "https://h/v1",
       "https://u:p@h/v1/chat/completions?api_key=k#f"},
      {"h:1", "h:1", "h:1/chat/completions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endpoint_label(c.base_url), c.label) << c.base_url;
    EXPECT_EQ(endpoint_url(c.base_url, "/chat/completions"), c.messages_url) << c.base_url;
  }
}

}  // namespace
}  // namespace quennal::llm
