// Which certificate authorities HTTPS peers are checked against.
//
// A TLS stack carried inside a wheel keeps the CA path compiled in where it
// was built, which another distribution may not have. So the engine names
// the certificates itself: what SSL_CERT_FILE and SSL_CERT_DIR say, else the
// system bundle in a distribution's well-known place. Verification is never
// switched off; without certificates an HTTPS request fails.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quennal::llm {

// A bundle file, a directory of hashed certificates, or both; empty is none.
struct CaCertificates {
  std::string file;
  std::string directory;
};

// The bundle files of the common distributions, in the order they are tried.
std::span<const std::string_view> system_ca_bundles();

// SSL_CERT_FILE and SSL_CERT_DIR when either is set, each checked to exist;
// else the first of bundles that is a readable file. Failures name both
// variables.
std::expected<CaCertificates, std::string> find_ca_certificates(
    std::span<const std::string_view> bundles = system_ca_bundles());

// Makes easy, for the URL it is about to fetch, trust exactly what
// find_ca_certificates finds. Fails only for an HTTPS URL.
std::expected<void, std::string> trust_ca_certificates(CURL* easy, std::string_view url);

}  // namespace quennal::llm
