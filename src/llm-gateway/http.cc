#include "llm-gateway/http.h"

#include <curl/curl.h>

#include <new>
#include <utility>

#include "base/internal_fault.h"
#include "text/utf8.h"

namespace quennal::llm {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw InternalFault("HTTP client library cannot be initialised");
    }
  });
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Owns a curl header list.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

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

struct HttpClient::Handle {
  CURL* easy;
  Handle() {
    init_curl_once();
    easy = curl_easy_init();
    if (easy == nullptr) throw InternalFault("HTTP client cannot be made");
  }
  ~Handle() { curl_easy_cleanup(easy); }
};

HttpClient::HttpClient(HttpTimeouts timeouts)
    : handle_(std::make_unique<Handle>()), timeouts_(timeouts) {}

HttpClient::~HttpClient() = default;

std::expected<HttpReply, std::string> HttpClient::post(const std::string& url,
                                                       const std::vector<HttpHeader>& headers,
                                                       std::string_view body) const {
  HeaderList header_list;
  for (const HttpHeader& header : headers) {
    if (has_line_break(header.name) || has_line_break(header.value)) {
      return std::unexpected("header " + header.name + " holds a line break");
    }
    header_list.append(header.name + ": " + header.value);
  }
  header_list.append("Expect:");  // no 100-continue round trip for large bodies

  std::lock_guard lock(mutex_);
  CURL* easy = handle_->easy;
  curl_easy_reset(easy);  // keeps the connection cache
  std::string received;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  CURLcode code = curl_easy_perform(easy);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The buffer must not outlive this call.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_OK) return HttpReply{status, std::move(received)};
  std::string why = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  if (status == 0) return std::unexpected(std::move(why));
  return HttpReply{status, std::unexpected(std::move(why))};
}

std::string status_line(long status) {
  std::string line = std::to_string(status);
  if (std::string_view phrase = reason_phrase(status); !phrase.empty()) {
    line += ' ';
    line += phrase;
  }
  return line;
}

std::expected<std::string, LlmError> post_json(const HttpClient& client, std::string_view service,
                                               const std::string& url,
                                               std::vector<HttpHeader> headers,
                                               std::string_view body) {
  headers.push_back({"content-type", "application/json"});
  auto reply = client.post(url, headers, body);
  auto failure = [&](std::string_view what, std::string_view detail) {
    return std::unexpected(
        LlmError::provider(std::string(service) + " " + std::string(what) + ": " + std::string(detail)));
  };
  if (!reply) return failure("request failed", reply.error());
  if (reply->status < 200 || reply->status > 299) {
    std::string text = reply->body ? text::lossy_utf8(*reply->body) : std::string();
    return failure("returned " + status_line(reply->status), text);
  }
  if (!reply->body) return std::unexpected(decode_failure(service, reply->body.error()));
  return std::move(*reply->body);
}

LlmError decode_failure(std::string_view service, std::string_view why) {
  return LlmError::provider(std::string(service) + " response decode failed: " + std::string(why));
}

}  // namespace quennal::llm
