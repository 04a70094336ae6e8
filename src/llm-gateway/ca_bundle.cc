/*
 * Decides which certificate authorities a curl handle trusts: the SSL_CERT_FILE and SSL_CERT_DIR
 * variables when either is set and not empty, else the first readable file from a list of
 * well-known bundle paths. find_ca_certificates returns that choice as a CaCertificates pair, with
 * an empty string for any part not given. When it fails, it returns a message that always ends by
 * saying how to set both variables. trust_ca_certificates calls it afresh on each use, so the
 * environment is read for every request. It writes the pair into both the direct and the proxy CA
 * options, and when nothing is found it fails only for https URLs.
 */
#include "llm-gateway/ca_bundle.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ranges>

namespace quennal::llm {

namespace {

// Tried front to back by find_ca_certificates; the first readable regular file wins, so on a
// system that has several bundles an earlier path shadows the later ones.
constexpr std::array<std::string_view, 8> kSystemBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch
    "/etc/ssl/cert.pem",                                  // Alpine, Arch
    "/etc/pki/tls/cacert.pem",                            // older RHEL
};

constexpr std::string_view kHowToSet =
    "set SSL_CERT_FILE to a CA certificate bundle or SSL_CERT_DIR to a directory of CA "
    "certificates";

// The variable's value, or nullopt when it is unset or empty.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so an SSL_CERT_FILE that is set but empty falls back to the
  // system bundles instead of failing.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_readable_file(const std::string& path) {
  std::error_code error;
  // True only for a regular file the process may read; a directory, a missing path or a stat error
  // (reported through error, not thrown) all give false.
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
}

// SSL_CERT_DIR may list several directories separated by ':', as OpenSSL reads it.
bool are_directories(std::string_view list) {
  // Every entry of the list must exist as a directory for the whole list to pass.
  for (auto entry : list | std::views::split(':')) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::string(std::string_view(entry)), error)) return false;
  }
  return true;
}

// For example, failure("no CA certificate bundle found on this system") gives that text, then ";
// ", then the hint that names both variables.
std::string failure(std::string_view what) {
  return std::string(what) + "; " + std::string(kHowToSet);
}

// Empty means not given, so curl receives a null pointer for that option rather than an empty
// path.
const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::span<const std::string_view> system_ca_bundles() { return kSystemBundles; }

std::expected<CaCertificates, std::string> find_ca_certificates(
    std::span<const std::string_view> bundles) {
  std::optional<std::string> file = setting("SSL_CERT_FILE");
  std::optional<std::string> directory = setting("SSL_CERT_DIR");
  // Once either variable is set, the bundle list is never consulted, even when the variable that
  // is set fails its check.
  if (file || directory) {
    if (file && !is_readable_file(*file)) {
      return std::unexpected(failure("SSL_CERT_FILE does not name a readable file"));
    }
    if (directory && !are_directories(*directory)) {
      return std::unexpected(failure("SSL_CERT_DIR does not name a directory"));
    }
    // A variable that was not set stays an empty string, which or_null later passes to curl as
    // null.
    return CaCertificates{file.value_or(""), directory.value_or("")};
  }
  for (std::string_view bundle : bundles) {
    // Only the file part is filled from the bundle list; the directory stays empty.
    if (std::string path(bundle); is_readable_file(path)) return CaCertificates{path, ""};
  }
  return std::unexpected(failure("no CA certificate bundle found on this system"));
}

std::expected<void, std::string> trust_ca_certificates(CURL* easy, std::string_view url) {
  // Looked up on every call, so a change to the environment takes effect with the next request.
  auto found = find_ca_certificates();
  if (!found) {
    // A failed lookup is fatal only for https; for a plain http URL the handle gets no CA options
    // and the call succeeds.
    if (is_https(url)) return std::unexpected(found.error());
    return {};  // plain HTTP checks no certificates
  }
  // curl copies the texts; an HTTPS proxy is checked against the same authorities.
  curl_easy_setopt(easy, CURLOPT_CAINFO, or_null(found->file));
  // CAINFO and CAPATH cover the server, and the PROXY_ variants make an HTTPS proxy verified
  // against the same file and directory.
  curl_easy_setopt(easy, CURLOPT_CAPATH, or_null(found->directory));
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, or_null(found->file));
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, or_null(found->directory));
  return {};
}

}  // namespace quennal::llm
