// The secrets a request sends, and their removal from every text the engine
// quotes from a reply or a URL (error texts, log records, events).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennal::llm {

// What a redacted secret is replaced by.
inline constexpr std::string_view kRedacted = "[redacted]";

class Secrets {
 public:
  Secrets() = default;

  // What a request to url with key sends: the key; the user name and
  // password of the URL's user information, each as written and
  // percent-decoded, and the basic-auth token made of them; the values of
  // query parameters whose names look secret (key, token, secret, password,
  // auth, signature, credential in any case and spelling around them), as
  // written and percent-decoded.
  static Secrets of_request(std::string_view url, std::optional<std::string_view> key);

  // text with every occurrence of every secret replaced by kRedacted; longer
  // secrets first, so that a secret inside another goes with it. Linear in
  // text for each secret.
  std::string redact(std::string_view text) const;

 private:
  void add(std::string_view secret);

  std::vector<std::string> secrets_;  // not empty, longest first
};

}  // namespace quennal::llm
