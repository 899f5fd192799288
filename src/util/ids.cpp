/*
 * Draws bytes from the system random source and shapes them into ids and tokens. Failures to open
 * or read that source come back as errors, never as weaker randomness.
 */
#include "util/ids.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "util/hash.h"

namespace quorvane {

Result<std::string> random_bytes(size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error_from_io(errno, "cannot open the system random source"));
  std::string out(n, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop goes on until all n are there.
  while (got < n) {
    size_t want = std::min<size_t>(n - got, INT_MAX);
    ssize_t r = ::read(fd, out.data() + got, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return fail(error_from_io(err, "cannot read the system random source"));
    }
    if (r == 0) {
      ::close(fd);
      return fail("io", "the system random source ended early");
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return out;
}

Result<std::string> new_id_at(std::string_view prefix, int64_t ms) {
  auto rnd = random_bytes(8);
  if (!rnd) return fail(rnd.error());
  std::string id;
  id.reserve(prefix.size() + 18);
  id.append(prefix);
  id.push_back('_');
  uint64_t t = static_cast<uint64_t>(ms);
  // Nine characters of 5 bits each, highest bits first. For ms 1000 the last two are alphabet
  // positions 31 and 8 (31 * 32 + 8), and the seven before them are position 0.
  for (int shift = 40; shift >= 0; shift -= 5) id.push_back(kIdAlphabet[(t >> shift) & 31]);
  // 256 is a multiple of 32, so the mask favours no character; eight of them carry 40 random bits.
  for (unsigned char b : *rnd) id.push_back(kIdAlphabet[b & 31]);
  return id;
}

Result<std::string> new_id(std::string_view prefix) { return new_id_at(prefix, now_ms()); }

Result<std::string> new_token_hex() {
  auto rnd = random_bytes(24);
  if (!rnd) return fail(rnd.error());
  return hex_encode(*rnd);
}

}  // namespace quorvane
