#pragma once
// A fake peer written for Node.js (tests/fixtures/*.js) as a child on 127.0.0.1: started with its
// arguments, ready once its first output line has named the port, and stopped with the fixture.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/files.h"

namespace quorvane::testing {

class NodeFixture {
 public:
  // Runs `node <script> <args…>` (the script relative to tests/fixtures) and waits up to 60 s for the port.
  NodeFixture(const std::string& script, const std::vector<std::string>& args);
  ~NodeFixture();
  NodeFixture(const NodeFixture&) = delete;
  NodeFixture& operator=(const NodeFixture&) = delete;

  uint16_t port() const { return port_; }
  // Why it has no port.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_fd_;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace quorvane::testing
