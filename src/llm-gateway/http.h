// A small HTTP(S) client over libcurl for the adapters' ports.
//
// TLS verification stays on; proxies come from the usual environment
// variables. Header values are sent and never echoed into error texts. Every
// wait is bounded (see HttpLimits) and can be cut short by the process-wide
// cancellation hook, and at once by cancelling the calling thread's current
// CancelToken (a request so ended fails with the text "cancelled").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "json/value.h"
#include "llm-gateway/error.h"
#include "llm-gateway/redaction.h"
#include "llm-gateway/url.h"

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

// The bounds on one client's waits and replies. A model may think long
// before it writes (its first byte may come late, even after the head of a
// streamed reply); a body that has begun must keep arriving.
struct HttpLimits {
  // Connecting to the server.
  std::chrono::milliseconds connect{10'000};
  // One whole exchange, the wait for the body's first byte included.
  std::chrono::milliseconds request{600'000};
  // All exchanges of one client together: for a run that owns its client,
  // the run's whole waiting time.
  std::chrono::milliseconds total{900'000};
  // From the body's first byte on, each span of stall_time (the bytes that
  // begin it counted) must bring at least stall_bytes bytes, or the transfer
  // ends as "transfer stalled: less than {stall_bytes} bytes in {stall_time}".
  std::chrono::milliseconds stall_time{30'000};
  std::size_t stall_bytes = 100;
  // The largest reply body read; a longer one fails as "response too large".
  std::size_t max_reply_bytes = std::size_t{64} << 20;
};

// What a sink makes of the body so far: more is to come, or the reply is
// whole (a stream's end marker came), which ends the transfer as a success
// even when the server holds the connection open.
enum class BodyProgress : std::uint8_t { kMore, kWhole };

// Takes the body of a 2xx reply piece by piece as it arrives (the reply
// keeps it too). An exception it throws ends the transfer and leaves post.
using BodySink = std::function<BodyProgress(std::string_view bytes)>;

// One connection cache per client; calls through one client run one at a time.
class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails with the client's error text when no response arrives. Every
  // limit holds however the body arrives, with or without a sink.
  std::expected<HttpReply, std::string> post(const std::string& url,
                                             const std::vector<HttpHeader>& headers,
                                             std::string_view body,
                                             const BodySink* sink = nullptr) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  HttpLimits limits_;
  mutable Mutex mutex_;
  mutable std::chrono::milliseconds waited_ GUARDED_BY(mutex_){0};
};

// "429 Too Many Requests": the code and its standard reason phrase.
std::string status_line(long status);

// "quennal/{engine version}", sent as the User-Agent of every request.
std::string_view user_agent();

// Who a port speaks to: the name of its wire format in error texts
// ("anthropic", "openai-compatible"), the label people know the service by
// ("Anthropic", "Mistral", "Ollama", or a named endpoint's base URL without
// user information or query), carried by its errors as their service_label,
// and the secrets its requests send, which no error text shows.
struct Service {
  std::string_view name;
  std::string label;
  Secrets secrets;
};

// Posts a JSON body for a service's port and gives the 2xx body, handing it
// to sink as it arrives when there is one. Failures
// are provider errors worded "{service} request failed: {}" and
// "{service} returned {status line}: {body}" (the body cut past
// kMaxErrorBodyBytes); a body cut short on a 2xx reply is
// decode_failure(service, why).
std::expected<std::string, LlmError> post_json(const HttpClient& client, const Service& service,
                                               const std::string& url,
                                               std::vector<HttpHeader> headers,
                                               std::string_view body,
                                               const BodySink* sink = nullptr);

// The part of an error body shown in an error text.
inline constexpr std::size_t kMaxErrorBodyBytes = 2048;

// "{service} response decode failed: {why}", why without the secrets.
LlmError decode_failure(const Service& service, std::string_view why);
// The decode failure of a 2xx body holding an error object instead of a
// reply: "the reply holds an error instead of an answer: {message}", the
// error's message or, when it has none, its JSON text, cut past
// kMaxErrorBodyBytes.
LlmError reported_failure(const Service& service, const json::Value& error);

}  // namespace quennal::llm
