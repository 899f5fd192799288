/*
 * Computes SHA-256 digests with OpenSSL and writes them as hexadecimal text. Bytes already in
 * memory take one call; files are read in 64 KiB pieces and fed to a Sha256, so their size does
 * not matter for memory. sha256_file opens through open_regular_file, which refuses folders, pipes
 * and devices, then leaves the reading to sha256_fd. A Sha256 takes its updates in content order,
 * then one finish_hex.
 */
#include "util/hash.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "util/files.h"

namespace quorvane {

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so a byte above 127 cannot give a negative index. 0xAF splits into 10 and 15,
    // written "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> sha256_file(const std::string& path) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(fd.error());
  return sha256_fd(fd->get(), path);
}

// The descriptor stays open and belongs to the caller, but its offset is left at the end.
Result<std::string> sha256_fd(int fd, const std::string& path) {
  Sha256 hash;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(error_from_io(errno, path));
    if (r == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(r)));
  }
  return hash.finish_hex();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // Differences are gathered without an early exit, so the time does not show where the first
  // mismatch lies.
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace quorvane
