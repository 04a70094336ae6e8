/*
 * Splits a base URL into views and rebuilds from them the label shown in texts and the URLs of
 * requests.
 */
#include "llm-gateway/url.h"

#include <algorithm>

namespace quennal::llm {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const std::size_t scheme = url.find("://");
  // Without "://" the authority starts at 0 and the scheme is empty.
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  parts.scheme = url.substr(0, authority);
  const std::size_t path_end = std::min(url.find_first_of("?#", authority), url.size());
  parts.suffix = url.substr(path_end);
  if (parts.suffix.starts_with('?')) {
    // Without "#", find gives npos, and substr clamps the length to the end.
    parts.query = parts.suffix.substr(1, parts.suffix.find('#') - 1);
  }
  std::string_view rest = url.substr(authority, path_end - authority);
  const std::size_t at = rest.substr(0, rest.find('/')).rfind('@');
  if (at != std::string_view::npos) {
    parts.user_info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  parts.host_and_path = rest;
  return parts;
}

std::string endpoint_label(std::string_view base_url) {
  const UrlParts parts = split_url(base_url);
  return std::string(parts.scheme) + std::string(without_trailing_slashes(parts.host_and_path));
}

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  const UrlParts parts = split_url(base_url);
  std::string_view head = base_url.substr(0, base_url.size() - parts.suffix.size());
  std::string url(without_trailing_slashes(head));
  url += path;
  url += parts.suffix;
  return url;
}

}  // namespace quennal::llm
