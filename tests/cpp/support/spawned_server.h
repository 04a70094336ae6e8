// A test server from tests/servers run as a child process on 127.0.0.1:
// lines written go to its stdin, lines read come from its stdout, and the
// first line it prints is its port. Stopped when it goes out of scope.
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
#include <vector>

#include "json/parser.h"
#include "json/value.h"

extern char** environ;

namespace quennal::test_support {

class SpawnedServer {
 public:
  // Runs `python3 tests/servers/{script} {arguments...}` and reads its port.
  // Throws std::runtime_error when it cannot start or says nothing.
  explicit SpawnedServer(std::string_view script, std::vector<std::string> arguments = {}) {
    int to_server[2], from_server[2];
    if (pipe(to_server) != 0) throw std::runtime_error("pipe");
    if (pipe(from_server) != 0) {
      close(to_server[0]);
      close(to_server[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], STDOUT_FILENO);
    for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::string python = "python3";
    std::string path = std::string(QUENNAL_SOURCE_DIR) + "/tests/servers/" + std::string(script);
    std::vector<char*> argv = {python.data(), path.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_server[0]);
    close(from_server[1]);
    in_ = fdopen(to_server[1], "w");
    out_ = fdopen(from_server[0], "r");
    if (failed != 0) {
      pid_ = 0;
      stop();
      throw std::runtime_error("cannot start python3");
    }
    try {
      port_ = std::stoi(read_line());
    } catch (...) {
      stop();
      throw;
    }
  }

  ~SpawnedServer() { stop(); }
  SpawnedServer(const SpawnedServer&) = delete;
  SpawnedServer& operator=(const SpawnedServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void write_line(std::string_view line) {
    std::fprintf(in_, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(in_);
  }

  // The next line the server prints, without its line break. Throws
  // std::runtime_error when the server has ended its output.
  std::string read_line() {
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = getline(&line, &capacity, out_);
    std::string text = length > 0 ? std::string(line, static_cast<std::size_t>(length)) : "";
    std::free(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) throw std::runtime_error("the test server said nothing");
    return text;
  }

 private:
  void stop() {
    if (in_ != nullptr) std::fclose(in_);
    in_ = nullptr;
    if (pid_ != 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  int port_ = 0;
};

// The scripted model server (llm_server.py): each reply is scripted ahead of
// its request, and the request the server received is read back afterwards.
class ScriptedModelServer : public SpawnedServer {
 public:
  ScriptedModelServer() : SpawnedServer("llm_server.py") {}

  // Scripts the reply to the next request.
  void expect(std::string_view reply_json) { write_line(reply_json); }

  // The last request the server received: method, path, headers, body.
  json::Value recorded() { return *json::parse(read_line()); }

  // Lets a streamed reply go on to its next group of events.
  void proceed() { write_line("go"); }
};

}  // namespace quennal::test_support
