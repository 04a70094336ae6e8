// A small HTTP(S) client over libcurl for the adapters' ports.
//
// TLS verification stays on, connecting and the whole request time out;
// proxies come from the usual environment variables. Header values are sent
// and never echoed into error texts.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "llm-gateway/error.h"

namespace quennal::llm {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpReply {
  long status = 0;
  // The whole body, or why it could not be read to its end.
  std::expected<std::string, std::string> body;
};

// How long a request may take before it fails as "request failed". A model
// writes its whole reply before sending it, so the total bound is generous:
// by default 10 s to connect and 10 minutes for the whole exchange.
struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{600'000};
};

// One connection cache per client; calls through one client run one at a time.
class HttpClient {
 public:
  explicit HttpClient(HttpTimeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails with the client's error text when no response arrives.
  std::expected<HttpReply, std::string> post(const std::string& url,
                                             const std::vector<HttpHeader>& headers,
                                             std::string_view body) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  HttpTimeouts timeouts_;
  mutable std::mutex mutex_;
};

// "429 Too Many Requests": the code and its standard reason phrase.
std::string status_line(long status);

// Posts a JSON body for a service's port and gives the 2xx body. Failures
// are provider errors worded "{service} request failed: {}" and
// "{service} returned {status line}: {body}"; a body cut short on a 2xx
// reply is decode_failure(service, why).
std::expected<std::string, LlmError> post_json(const HttpClient& client, std::string_view service,
                                               const std::string& url,
                                               std::vector<HttpHeader> headers,
                                               std::string_view body);

// "{service} response decode failed: {why}"
LlmError decode_failure(std::string_view service, std::string_view why);

}  // namespace quennal::llm
