// Posts "{}" to the URL given through the engine's HTTP client and prints
// "status N" or "failed: why". The wheel's test relinks it against the
// libraries a wheel carries, so their TLS stack is checked as the engine uses it.
#include <cstdio>

#include "llm-gateway/http.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tls_probe URL\n");
    return 2;
  }
  quennal::llm::HttpClient client;
  auto reply = client.post(argv[1], {}, "{}");
  if (!reply) {
    std::printf("failed: %s\n", reply.error().c_str());
    return 1;
  }
  std::printf("status %ld\n", reply->status);
  return 0;
}
