/*
 * Posts request bodies over HTTP or HTTPS with libcurl and turns the replies into gateway results.
 * HttpClient owns one curl multi and easy handle pair and lets a mutex admit one post at a time.
 * Each post resets the easy handle, sets CA options, headers and time limits, and Handle::run
 * polls the transfer while watching for cancellation, interrupts and stalls. take_body collects
 * the body under a size cap and, for 2xx replies, feeds it to an optional sink that can end the
 * transfer early. post_json adds service names and secret redaction, mapping transport failures,
 * non-2xx statuses and failed bodies to LlmError values.
 */
#include "llm-gateway/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "base/cancel_token.h"
#include "base/internal_fault.h"
#include "base/interrupt.h"
#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/ca_bundle.h"
#include "text/utf8.h"

namespace quennal::llm {

namespace {

// curl_global_init must run before any handle is made; if it throws inside call_once, the flag
// stays unset and the next client tries again.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw InternalFault("HTTP client library cannot be initialised");
    }
  });
}

// Either character would split one header into several lines, so post refuses any header that
// holds one.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Owns a curl header list.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void append(const std::string& line) {
    // curl_slist_append returns null on failure and leaves the old list intact, so list is
    // replaced only on success and the destructor still frees every line.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

using Clock = std::chrono::steady_clock;

// Upper bound on each curl_multi_poll wait, so interrupts and stalls are noticed within about a
// tenth of a second even when no data arrives.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// What one transfer has received, and why the client ended it, if it did.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;  // given the bytes of a 2xx body
  std::string body;
  // Cap on the body's size in bytes; take_body refuses any chunk that would pass it.
  std::size_t max_body = 0;
  bool whole = false;  // the sink has the whole reply: the transfer ended a success
  std::optional<std::string> abort_reason;
  std::exception_ptr sink_failure;  // what the sink threw; it ended the transfer
};

// Makes room for the whole body its length announces (within the cap) at
// once, so a large reply is not copied each time the buffer grows.
void reserve_announced(Transfer& transfer) {
  curl_off_t announced = -1;  // stays so when the length is unknown
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // An unknown or zero length reserves nothing, and a length above max_body reserves only
  // max_body: 5000 announced under a cap of 1000 reserves 1000.
  if (announced <= 0) return;
  transfer.body.reserve(std::min(static_cast<std::size_t>(announced), transfer.max_body));
}

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& transfer = *static_cast<Transfer*>(out);
  const std::size_t length = size * count;
  // Compared against the room left so the sum cannot overflow; since a chunk is appended only when
  // it fits, body.size() never exceeds max_body and the subtraction cannot wrap.
  if (length > transfer.max_body - transfer.body.size()) {
    transfer.abort_reason =
        "response too large: more than " + std::to_string(transfer.max_body) + " bytes";
    return 0;  // ends the transfer with a write error
  }
  // Done on the first chunk only, when the headers, and so the announced length, have arrived.
  if (transfer.body.empty()) reserve_announced(transfer);
  transfer.body.append(data, length);
  if (transfer.sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // Only a 2xx body goes to the sink; an error body is kept in body alone, for post_json to
    // report.
    if (status >= 200 && status <= 299) {
      // No exception may cross libcurl's frames: it is kept, and thrown again
      // once the transfer is over.
      try {
        if ((*transfer.sink)(std::string_view(data, length)) == BodyProgress::kWhole) {
          transfer.whole = true;
          return 0;  // nothing more is read, however long the server holds on
        }
      } catch (...) {
        transfer.sink_failure = std::current_exception();
        // Returning 0 ends the transfer as a write error; post rethrows the kept exception before
        // it looks at the code.
        return 0;
      }
    }
  }
  // Returning the full length tells curl every byte was taken; any other count aborts the
  // transfer.
  return length;
}

// Watches a body that has begun: from its first byte on, each span of
// stall_time must bring at least stall_bytes bytes.
class StallWatch {
 public:
  explicit StallWatch(const HttpLimits& limits)
      : span_(limits.stall_time), min_bytes_(limits.stall_bytes) {}

  // body_bytes: the body's bytes received so far.
  bool stalled(std::size_t body_bytes, Clock::time_point now) {
    if (body_bytes == 0) return false;  // the model may still be thinking
    if (!span_start_) {
      span_start_ = now;  // the bytes that began the body count for this span
      return false;
    }
    // Worked example with a 30 s span and 100 bytes: first seen at 50 bytes; 30 s later at 120,
    // and 120 − 0 ≥ 100, so a new span starts with base 120; under 220 bytes 30 s after that is a
    // stall.
    if (now - *span_start_ < span_) return false;
    if (body_bytes - span_base_ < min_bytes_) return true;
    span_start_ = now;
    span_base_ = body_bytes;
    return false;
  }

 private:
  std::chrono::milliseconds span_;
  std::size_t min_bytes_;
  std::optional<Clock::time_point> span_start_;
  std::size_t span_base_ = 0;  // the body's bytes before the current span
};

// Whole seconds and a truncated tenth: 2500 ms gives "2.5 s", 1999 ms gives "1.9 s".
std::string seconds_text(std::chrono::milliseconds span) {
  return std::to_string(span.count() / 1000) + "." + std::to_string(span.count() % 1000 / 100) +
         " s";
}

// The text cut past limit bytes at a character boundary, with a mark that
// says how much was left out.
std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back over UTF-8 continuation bytes (top bits 10) so the cut falls before the first byte
  // of a character, never inside one.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The count in the mark is the number of bytes left out, measured from the moved cut.
  return std::string(text.substr(0, end)) + "… [" + std::to_string(text.size() - end) +
         " more bytes]";
}

// The message of an error value: the string itself, or an object's
// "message" string.
std::optional<std::string> message_of(const json::Value& error) {
  // A bare string is its own message; an object without a string "message" gives nullopt, and
  // reported_failure then prints the whole value instead.
  if (const std::string* text = error.if_string()) return *text;
  const json::Object* object = error.if_object();
  const json::Value* message = object ? object->find("message") : nullptr;
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return message->as_string();
}

// "{service} {what}: {detail}", the detail without the service's secrets.
LlmError service_failure(const Service& service, std::string_view what, std::string_view detail) {
  // Only detail is redacted; the service name and what are written as given.
  return LlmError::provider(
      std::string(service.name) + " " + std::string(what) + ": " + service.secrets.redact(detail),
      service.label);
}

// Empty for any status not listed, so status_line then prints only the number.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace

// Holds one multi handle and one easy handle for a client; the same pair serves every post, and
// the easy handle is added to multi only for the length of a run.
struct HttpClient::Handle {
  CURLM* multi;
  CURL* easy;
  Handle() {
    init_curl_once();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
      // release cleans whichever handle was made; a constructor that throws does not run the
      // destructor, so this call is the only cleanup.
      release();
      throw InternalFault("HTTP client cannot be made");
    }
  }
  ~Handle() { release(); }
  void release() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Drives the added transfer to its end; an abort reason ends it early.
  CURLcode run(Transfer& transfer, const HttpLimits& limits) {
    curl_multi_add_handle(multi, easy);
    StallWatch watch(limits);
    // The calling thread's run, when it is cancelled, ends the wait at once.
    const CancelToken* run = current_cancel_token();
    std::optional<CancelToken::Registration> woken;
    // The wakeup breaks off a curl_multi_poll in progress, so a cancel is seen at once rather than
    // after kPollInterval; the registration is held in woken until run returns.
    if (run != nullptr) woken.emplace(run->on_cancel([this] { curl_multi_wakeup(multi); }));
    CURLcode code = CURLE_OK;
    while (true) {
      int running = 0;
      // A failure of the multi interface itself is reported as CURLE_FAILED_INIT.
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      // With nothing running, the single transfer is over; its result comes from the info message,
      // or CURLE_OK when none is queued.
      if (running == 0) {
        int left = 0;
        CURLMsg* message = curl_multi_info_read(multi, &left);
        code = message != nullptr ? message->data.result : CURLE_OK;
        break;
      }
      // Checked after each perform in this order: cancellation outranks an interrupt, which
      // outranks a stall.
      if (run != nullptr && run->cancelled()) {
        transfer.abort_reason = "cancelled";
      } else if (interrupt_requested()) {
        transfer.abort_reason = "interrupted";
      } else if (watch.stalled(transfer.body.size(), Clock::now())) {
        transfer.abort_reason = "transfer stalled: less than " +
                                std::to_string(limits.stall_bytes) + " bytes in " +
                                seconds_text(limits.stall_time);
      }
      if (transfer.abort_reason) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    }
    // Removed from multi so the next post can reset the easy handle and add it again.
    curl_multi_remove_handle(multi, easy);
    return code;
  }
};

// Making the Handle throws InternalFault when curl cannot be initialised or a handle cannot be
// made.
HttpClient::HttpClient(HttpLimits limits) : handle_(std::make_unique<Handle>()), limits_(limits) {}

HttpClient::~HttpClient() = default;

std::expected<HttpReply, std::string> HttpClient::post(const std::string& url,
                                                       const std::vector<HttpHeader>& headers,
                                                       std::string_view body,
                                                       const BodySink* sink) const {
  // Headers are built before the lock is taken, so a header with CR or LF fails the post without
  // touching the client.
  HeaderList header_list;
  for (const HttpHeader& header : headers) {
    if (has_line_break(header.name) || has_line_break(header.value)) {
      return std::unexpected("header " + header.name + " holds a line break");
    }
    header_list.append(header.name + ": " + header.value);
  }
  // An empty "Expect:" line tells curl to leave that header out.
  header_list.append("Expect:");  // no 100-continue round trip for large bodies

  // One transfer at a time per client: every post shares the easy handle and waited_.
  const MutexLock lock(mutex_);
  // limits_.total is a budget across all posts of this client; each post's duration is added to
  // waited_, and once it is used up every later post fails at once.
  if (waited_ >= limits_.total) {
    return std::unexpected("the waiting time of " + seconds_text(limits_.total) +
                           " for replies is used up");
  }
  // Each post gets the smaller of the per-request limit and what is left: with request 60 s, total
  // 300 s and 270 s already waited, it gets 30 s.
  const auto timeout = std::min(limits_.request, limits_.total - waited_);
  CURL* easy = handle_->easy;
  curl_easy_reset(easy);  // keeps the connection cache
  // CA options are set after the reset, which would otherwise clear them; a missing bundle fails
  // only an https URL.
  if (auto trusted = trust_ca_certificates(easy, url); !trusted) {
    return std::unexpected(std::move(trusted.error()));
  }
  Transfer transfer;
  transfer.easy = easy;
  transfer.sink = sink;
  transfer.max_body = limits_.max_reply_bytes;
  // curl writes its error text here during the transfer; zeroed so that an empty first byte means
  // nothing was written.
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Restricts the transfer to http and https, whatever scheme url names.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // CURLOPT_POSTFIELDS does not copy the data, so body must outlive run, which finishes inside
  // this call.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Peer and host name verification are switched on for every post.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which matters when posts run on several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent().data());
  const auto started = Clock::now();
  CURLcode code = handle_->run(transfer, limits_);
  // Added whether the post succeeded or not, including the time spent in cancelled or stalled
  // transfers.
  waited_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  long status = 0;
  // 0 when no status line arrived, which below separates a transport failure from a failed reply.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The buffer must not outlive this call.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // A sink's exception is rethrown before any result is built, so it leaves post just as it left
  // the sink.
  if (transfer.sink_failure) std::rethrow_exception(transfer.sink_failure);
  // whole means the sink ended the transfer on purpose, which curl reports as a write error; the
  // reply still counts as complete.
  if (code == CURLE_OK || transfer.whole) return HttpReply{status, std::move(transfer.body)};
  // The reason is the client's own abort reason first, then curl's error buffer, then the generic
  // text for the code.
  std::string why = transfer.abort_reason   ? *transfer.abort_reason
                    : error_text[0] != '\0' ? std::string(error_text)
                                            : std::string(curl_easy_strerror(code));
  // With no status, the failure belongs to the transport; otherwise the reply keeps its status and
  // carries the reason as its body's error, as when a 200 body passes the size cap.
  if (status == 0) return std::unexpected(std::move(why));
  return HttpReply{status, std::unexpected(std::move(why))};
}

// For example, 404 gives "404 Not Found" and 299 gives "299".
std::string status_line(long status) {
  std::string line = std::to_string(status);
  if (std::string_view phrase = reason_phrase(status); !phrase.empty()) {
    line += ' ';
    line += phrase;
  }
  return line;
}

// The version text comes from the build's QUENNAL_ENGINE_VERSION macro, pasted after the slash at
// compile time.
std::string_view user_agent() { return "quennal/" QUENNAL_ENGINE_VERSION; }

std::expected<std::string, LlmError> post_json(const HttpClient& client, const Service& service,
                                               const std::string& url,
                                               std::vector<HttpHeader> headers,
                                               std::string_view body, const BodySink* sink) {
  // The JSON content type is appended after the caller's headers on every call.
  headers.push_back({"content-type", "application/json"});
  auto reply = client.post(url, headers, body, sink);
  // No reply at all: the transport's reason, prefixed with the service name and "request failed".
  if (!reply) return std::unexpected(service_failure(service, "request failed", reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    // Secrets go before the cut, so that no part of one is left at its end.
    std::string text =
        reply->body ? service.secrets.redact(text::lossy_utf8(*reply->body)) : std::string();
    return std::unexpected(service_failure(service, "returned " + status_line(reply->status),
                                           excerpt(text, kMaxErrorBodyBytes)));
  }
  // A 2xx reply whose body was cut off or aborted is reported as a decode failure.
  if (!reply->body) return std::unexpected(decode_failure(service, reply->body.error()));
  return std::move(*reply->body);
}

LlmError decode_failure(const Service& service, std::string_view why) {
  return service_failure(service, "response decode failed", why);
}

LlmError reported_failure(const Service& service, const json::Value& error) {
  // Without a message string, the error's whole JSON text is used; it is redacted and cut to
  // kMaxErrorBodyBytes, and service_failure redacts the assembled detail once more.
  const std::string message = message_of(error).value_or(json::to_string(error));
  return decode_failure(service, "the reply holds an error instead of an answer: " +
                                     excerpt(service.secrets.redact(message), kMaxErrorBodyBytes));
}

}  // namespace quennal::llm
