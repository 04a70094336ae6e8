// The parts of a service's base URL that requests and error texts need.
#pragma once

#include <string>
#include <string_view>

namespace quennal::llm {

// scheme://user_info@host_and_path?query#fragment, each part a view into the URL.
struct UrlParts {
  std::string_view scheme;         // "https://", or empty when the URL has none
  std::string_view user_info;      // before the authority's "@"; empty when none
  std::string_view host_and_path;  // the rest of the authority, and the path
  std::string_view query;          // after "?", up to "#"
  std::string_view suffix;         // from the "?" or "#" that ends the path on
};
UrlParts split_url(std::string_view url);

// A base URL fit to show: without user information, query, fragment or
// trailing "/".
std::string endpoint_label(std::string_view base_url);
// The URL of path under a base URL: path after the base URL's path (without
// its trailing "/"), before its query.
std::string endpoint_url(std::string_view base_url, std::string_view path);

}  // namespace quennal::llm
