#pragma once
// SHA-256 digests as lower-case hexadecimal text.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

std::string hex_encode(std::string_view bytes);
// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything added, as hexadecimal text; the hasher is spent afterwards.
  std::string finish_hex();

 private:
  void* ctx_;
};
std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file(const std::string& path);
// The content read from the descriptor's offset to its end; path only names the file in errors.
Result<std::string> sha256_fd(int fd, const std::string& path);
// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorvane
