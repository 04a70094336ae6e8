#include "llm-gateway/redaction.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/ascii.h"
#include "base/search.h"
#include "llm-gateway/url.h"

namespace quennal::llm {

namespace {

// Parts of query parameter names that mark their values as secret.
constexpr std::array<std::string_view, 8> kSecretNameParts = {"key",  "token", "secret", "pass",
                                                              "auth", "sig",   "cred",   "session"};

bool looks_secret(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), ascii::to_lower);
  return std::ranges::any_of(kSecretNameParts, [&](std::string_view part) {
    return lower.find(part) != std::string::npos;
  });
}

// %XX sequences decoded and, in a query, "+" read as a space; a malformed
// sequence stays as written.
std::string percent_decoded(std::string_view text, bool query) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size();
    const auto high = escape ? ascii::hex_digit(text[i + 1]) : std::nullopt;
    const auto low = high ? ascii::hex_digit(text[i + 2]) : std::nullopt;
    if (low) {
      decoded += static_cast<char>(*high * 16 + *low);
      i += 2;
    } else {
      decoded += query && text[i] == '+' ? ' ' : text[i];
    }
  }
  return decoded;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    for (std::size_t digit = 0; digit < 4; ++digit) {
      out += i + digit <= bytes.size() ? kDigits[(group >> (18 - 6 * digit)) & 63] : '=';
    }
  }
  return out;
}

}  // namespace

Secrets Secrets::of_request(std::string_view url, std::optional<std::string_view> key) {
  Secrets secrets;
  if (key) secrets.add(*key);
  const UrlParts parts = split_url(url);
  if (!parts.user_info.empty()) {
    const std::size_t colon = parts.user_info.find(':');
    const std::string_view user = parts.user_info.substr(0, colon);
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : parts.user_info.substr(colon + 1);
    for (std::string_view written : {user, password}) {
      secrets.add(written);
      secrets.add(percent_decoded(written, false));
    }
    secrets.add(base64(percent_decoded(user, false) + ":" + percent_decoded(password, false)));
  }
  std::string_view query = parts.query;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos &&
        looks_secret(percent_decoded(pair.substr(0, equals), true))) {
      secrets.add(pair.substr(equals + 1));
      secrets.add(percent_decoded(pair.substr(equals + 1), true));
    }
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return secrets;
}

void Secrets::add(std::string_view secret) {
  if (secret.empty() || std::ranges::find(secrets_, secret) != secrets_.end()) return;
  auto position = std::ranges::find_if(
      secrets_, [&](const std::string& kept) { return kept.size() < secret.size(); });
  secrets_.emplace(position, secret);
}

std::string Secrets::redact(std::string_view text) const {
  std::string result(text);
  for (const std::string& secret : secrets_) {
    std::size_t found = find_literal(result, secret);
    if (found == std::string::npos) continue;
    std::string replaced;
    std::size_t kept = 0;
    for (; found != std::string::npos; found = find_literal(result, secret, kept)) {
      replaced.append(result, kept, found - kept);
      replaced += kRedacted;
      kept = found + secret.size();
    }
    replaced.append(result, kept);
    result = std::move(replaced);
  }
  return result;
}

}  // namespace quennal::llm
