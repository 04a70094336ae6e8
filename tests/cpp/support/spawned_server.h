// A test server of tests/servers/ run as a separate process on 127.0.0.1:
// the scripted one (llm_server.py) or the misbehaving one (faulty_server.py).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/parser.h"
#include "json/value.h"

extern char** environ;

namespace quennal::testing {

// A server script started with its arguments; it prints its port on its
// first line. Stopped when it goes out of scope.
class SpawnedServer {
 public:
  // script names a file of tests/servers/.
  explicit SpawnedServer(std::string script = "llm_server.py", std::string argument = "") {
    int to_server[2], from_server[2];
    if (pipe(to_server) != 0 || pipe(from_server) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], STDOUT_FILENO);
    for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::string path = std::string(QUENNAL_SOURCE_DIR) + "/tests/servers/" + script;
    std::string python = "python3";
    char* argv[] = {python.data(), path.data(), argument.empty() ? nullptr : argument.data(),
                    nullptr};
    int failed = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_server[0]);
    close(from_server[1]);
    if (failed != 0) throw std::runtime_error("cannot start python3");
    in_ = fdopen(to_server[1], "w");
    out_ = fdopen(from_server[0], "r");
    port_ = std::stoi(read_line());
  }

  ~SpawnedServer() {
    std::fclose(in_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::fclose(out_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Scripts the reply to the next request (llm_server.py).
  void expect(std::string_view reply_json) {
    std::fprintf(in_, "%.*s\n", static_cast<int>(reply_json.size()), reply_json.data());
    std::fflush(in_);
  }

  // The last request the server received: method, path, headers, body
  // (llm_server.py).
  json::Value recorded() { return *json::parse(read_line()); }

 private:
  std::string read_line() {
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, out_);
    std::string text = length > 0 ? std::string(line, length) : std::string();
    std::free(line);
    if (text.empty()) throw std::runtime_error("the test server said nothing");
    return text;
  }

  SpawnedServer(const SpawnedServer&) = delete;
  SpawnedServer& operator=(const SpawnedServer&) = delete;

  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  int port_ = 0;
};

}  // namespace quennal::testing
