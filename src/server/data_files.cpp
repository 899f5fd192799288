/*
 * Answers a request for a file in the data folder, whole or as one byte range. The path is
 * resolved and checked, opened, and checked again through the descriptor; a file of the object
 * store must also still hash to its name. Only then are the range and headers worked out and the
 * content streamed through one buffer. Refusals have to come before respond_head, because once the
 * head is out a failure can only cut the body short.
 */
#include "server/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capabilities/authorship/objects.h"
#include "platform/paths.h"
#include "server/replies.h"
#include "store/query.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {

namespace {

constexpr std::string_view kOutsideOrMissing = "file is outside Quorvane's data folder or missing";
// Bounds the buffer of one request at 256 KiB, however large the file is.
constexpr size_t kSendChunk = size_t{256} << 10;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// HTML is listed as plain text, so together with nosniff a browser shows its source instead of
// rendering it. The array's count must match its entries: a spare slot would hold an empty
// extension, which a path ending in a dot would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes = {{
    {"md", kPlainText},         {"py", kPlainText},     {"js", kPlainText},
    {"ts", kPlainText},         {"rs", kPlainText},     {"sh", kPlainText},
    {"txt", kPlainText},        {"csv", kPlainText},    {"yml", kPlainText},
    {"log", kPlainText},        {"htm", kPlainText},    {"html", kPlainText},
    {"toml", kPlainText},       {"yaml", kPlainText},   {"png", "image/png"},
    {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"webp", "image/webp"},     {"svg", "image/svg+xml"}, {"pdf", "application/pdf"},
    {"json", "application/json"},
}};

// `lower` must already be in lower case. Only A to Z are folded, whatever the locale.
bool ascii_lower_equal(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

HttpResponse error_reply(int status, std::string code, std::string message) {
  return json_reply(status, error_json(AppError{std::move(code), std::move(message)}));
}

std::string os_text(int err) { return std::strerror(err); }

// At most `left` bytes into the buffer; 0 at the end of the file, -1 (errno set) on failure.
ssize_t read_piece(int fd, std::string& buf, uint64_t left) {
  // The cap at `left` keeps a file that grows while it is sent from running past the announced
  // length.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
  if (want == 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), want);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The path an open descriptor names now, as the system resolved it.
std::optional<std::string> opened_path(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  // readlink cuts a long path without an error, so a result that fills the buffer is treated as no
  // path rather than a shortened one.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Whether the canonical path may be served from the canonical data folder.
bool servable(const std::string& path, const std::string& data) {
  struct stat st {};
  // The folder test comes first, so a path outside the data folder is not even looked up.
  // Requiring a regular file shuts out folders, fifos and devices.
  return path_within(path, data) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         !is_private_service_file(path, data);
}

// The hash a path of the object store names it by: <data>/objects/<first two>/<64 hex digits>.
std::optional<std::string> stored_object_name(std::string_view path, std::string_view data) {
  if (!path_within(path, data)) return std::nullopt;
  std::string_view rel = path.substr(data.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  constexpr std::string_view kObjects = "objects/";
  if (!rel.starts_with(kObjects)) return std::nullopt;
  rel.remove_prefix(kObjects.size());
  // What remains must be 67 bytes: two digits, a slash and the 64-digit hash, whose own first two
  // digits repeat the folder's. Any other shape is not taken for an object, and the file is served
  // without the hash check.
  if (rel.size() != 2 + 1 + 64 || rel[2] != '/') return std::nullopt;
  std::string_view hash = rel.substr(3);
  if (hash.substr(0, 2) != rel.substr(0, 2) || !is_object_name(hash)) return std::nullopt;
  return std::string(hash);
}

// The refusal of a damaged object, naming the newest version that keeps it.
AppError damaged_object_refusal(Store& store, const std::string& hash) {
  auto kept = store.read_pooled([&](Conn& c) -> Result<Json> {
    return query_json_first(c,
                                   "SELECT contribution_id, id FROM versions WHERE content_hash=?1 AND "
                                   "content_ref='object:' || ?1 ORDER BY created_at DESC, seq DESC LIMIT 1",
                                   {hash});
  });
  std::string contribution = "(none)";
  std::string version = "(none)";
  // A failed query, or a hash that no version keeps, leaves both names at "(none)", so the refusal
  // can still be sent.
  if (kept && kept->is_object()) {
    contribution = text_member(*kept, "contribution_id");
    version = text_member(*kept, "id");
  }
  return object_damaged(hash, contribution, version);
}

}  // namespace

std::string_view content_type_for_path(std::string_view path) {
  const size_t dot = path.rfind('.');
  // The last dot of the whole path counts, even one in a folder name: "a.md/notes" yields
  // "md/notes", which matches nothing and falls to the binary type.
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& [known, type] : kContentTypes) {
    if (ascii_lower_equal(extension, known)) return type;
  }
  return "application/octet-stream";
}

// None means the header is ignored and the whole file is sent; the unsatisfiable mark leads to a
// 416. For 1000 bytes, "bytes=900-5000" gives 900 to 999, "bytes=-200" gives 800 to 999, and
// "bytes=1000-" is unsatisfiable. Several ranges, as in "bytes=0-1,5-6", fail as a number after
// the first dash and give none.
std::optional<ByteRange> requested_byte_range(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  // An empty file leaves here, so `size - 1` below cannot wrap around.
  if (size == 0 || header.size() < kUnit.size() || !ascii_lower_equal(header.substr(0, kUnit.size()), kUnit))
    return std::nullopt;
  std::string_view asked = header.substr(kUnit.size());
  while (!asked.empty() && (asked.front() == ' ' || asked.front() == '\t')) asked.remove_prefix(1);
  while (!asked.empty() && (asked.back() == ' ' || asked.back() == '\t')) asked.remove_suffix(1);
  const size_t dash = asked.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    // Nineteen digits fit in 64 bits whatever they are, so the sum below cannot overflow; a longer
    // number makes the header ignored.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  const std::string_view from = asked.substr(0, dash);
  const std::string_view to = asked.substr(dash + 1);
  if (from.empty()) {
    // The last `to` bytes.
    auto suffix = number(to);
    if (!suffix) return std::nullopt;
    if (*suffix == 0) return ByteRange{0, 0, true};
    // A suffix longer than the file starts at 0 instead of wrapping below it.
    return ByteRange{size - std::min(size, *suffix), size - 1, false};
  }
  auto first = number(from);
  if (!first) return std::nullopt;
  uint64_t last = size - 1;
  if (!to.empty()) {
    auto given = number(to);
    // A reversed range such as "5-2" is ignored rather than refused, even when both ends lie past
    // the end of the file.
    if (!given || *given < *first) return std::nullopt;
    last = std::min(last, *given);
  }
  if (*first >= size) return ByteRange{0, 0, true};
  return ByteRange{*first, last, false};
}

bool is_private_service_file(std::string_view path, std::string_view data_folder) {
  // False here means only that the path is not in the folder, not that it may be served; servable
  // tests for that separately.
  if (!path_within(path, data_folder)) return false;
  std::string_view rel = path.substr(std::min(path.size(), data_folder.size()));
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.starts_with("secrets") || rel.starts_with("run")) return true;
  // The names below are matched on the last part alone, so a file called "token" is private at any
  // depth.
  std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  for (std::string_view private_name : {"token", "owner.json", "daemon.json", "daemon.lock", "quorvane.db-wal",
                                        "quorvane.db-shm"}) {
    if (name == private_name) return true;
  }
  return name.ends_with(".db");
}

void serve_data_file(Store& store, const HttpRequest& request, HttpResponder& out) {
  const std::string requested = parse_query_string(request.target, "path").value_or("");
  // The folder is resolved like the requested path, since the two are compared as text and a link
  // in either would spoil the match.
  const std::string data = canonical_path(data_dir()).value_or(data_dir());
  // A NUL byte would end the path early for the system while the extension after it chose the content type.
  auto canonical = canonical_path(requested);
  if (requested.find('\0') != std::string::npos || !canonical || !servable(*canonical, data)) {
    // Outside, missing and private files get the same answer, so it does not reveal which of them
    // was asked for.
    out.respond(error_reply(404, "not_found", std::string(kOutsideOrMissing)));
    return;
  }
  // Non-blocking, so that a fifo swapped in after the checks cannot hold the request.
  UniqueFd fd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    out.respond(error_reply(404, "not_found", os_text(errno)));
    return;
  }
  // A folder inside the data folder may be replaced by a link between the checks and the open: what
  // was opened is checked again.
  struct stat st {};
  auto opened = opened_path(fd.get());
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !opened || !servable(*opened, data)) {
    out.respond(error_reply(404, "not_found", std::string(kOutsideOrMissing)));
    return;
  }
  // An object is named by its content: one that no longer holds it is damaged and never served.
  if (auto hash = stored_object_name(*opened, data)) {
    // Hashing goes through the descriptor that is sent from, not the path, so a file swapped in
    // under that name meanwhile is not what goes out. The offset must return to 0 afterwards,
    // because the body is read from wherever it stands.
    auto actual = sha256_fd(fd.get(), *opened);
    if (!actual || *actual != *hash || ::lseek(fd.get(), 0, SEEK_SET) < 0) {
      out.respond(json_reply(500, error_json(damaged_object_refusal(store, *hash))));
      return;
    }
  }
  const auto file_size = static_cast<uint64_t>(st.st_size);
  std::optional<ByteRange> range;
  if (const std::string* asked = request.header("Range")) range = requested_byte_range(*asked, file_size);
  // The type follows the name that was asked for, not the target of a link: "notes.txt" leading to
  // "page.bin" goes out as text.
  std::vector<HttpHeader> headers = {{"Content-Type", std::string(content_type_for_path(requested))},
                                     {"Content-Security-Policy", std::string(kServedFilePolicy)},
                                     {"X-Content-Type-Options", "nosniff"},
                                     {"Cache-Control", "no-store"}};
  if (range && range->unsatisfiable) {
    headers.push_back({"Content-Range", fmt::format("bytes */{}", file_size)});
    out.respond(HttpResponse{416, std::move(headers), {}});
    return;
  }
  const uint64_t first = range ? range->first : 0;
  // Both ends of a range are inclusive, hence the 1: bytes 0 to 99 are 100 bytes.
  const uint64_t size = range ? range->last - range->first + 1 : file_size;
  if (first > 0 && ::lseek(fd.get(), static_cast<off_t>(first), SEEK_SET) < 0) {
    out.respond(error_reply(500, "read_failed", os_text(errno)));
    return;
  }
  // For an empty file the buffer is empty too, so the first read gives 0 and a head announcing
  // length 0 goes out with no body.
  std::string buf(std::min<uint64_t>(kSendChunk, size), '\0');
  // The first piece is read before the head, so that a file that cannot be read is answered 500.
  ssize_t n = read_piece(fd.get(), buf, size);
  if (n < 0) {
    out.respond(error_reply(500, "read_failed", os_text(errno)));
    return;
  }
  if (range) headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, file_size)});
  if (!out.respond_head(HttpResponse{range ? 206 : 200, std::move(headers), {}}, size)) return;
  // A read failure or a file that shrank ends the connection short of the announced length.
  for (uint64_t sent = 0; n > 0;) {
    if (!out.write_raw(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    sent += static_cast<uint64_t>(n);
    // Stopping at the exact count saves a further read.
    if (sent == size) return;
    n = read_piece(fd.get(), buf, size - sent);
  }
}

}  // namespace quorvane
