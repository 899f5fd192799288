/*
 * Stores an uploaded file under a name made from its content hash and its cleaned-up original
 * name. The body is pulled piece by piece, hashed and written to an unnamed file, which gets its
 * final name only once it is complete and on disk. An upload that fails before then leaves no
 * partial file under any name. serve_upload turns a streamed or an in-memory request body into the
 * same piece-by-piece source.
 */
#include "server/attachments.h"

#include <fcntl.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "server/data_files.h"
#include "server/http_parse.h"
#include "server/replies.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/text.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// A negative value is what U8_NEXT gives for malformed UTF-8. Letters and numbers of any script
// are kept, not just ASCII ones.
bool keeps_character(UChar32 c) {
  if (c < 0) return false;
  if (c == '-' || c == '.' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder.string()));
  return {};
}

// An unnamed file in the folder, gone unless it is linked into place.
Result<UniqueFd> open_unnamed_file(const fs::path& folder) {
  if (auto made = create_folder(folder); !made) return fail(made.error());
  // Made in the top folder because the subfolder depends on a hash not yet known. A hard link
  // cannot cross filesystems, so both must be on the same one.
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) return fail(error_from_io(errno, folder.string()));
  return fd;
}

// Gives the unnamed file its name; false when something is already there, which stays untouched.
Result<bool> link_into_place(int fd, const fs::path& target) {
  const std::string source = fmt::format("/proc/self/fd/{}", fd);
  // The /proc entry is itself a symbolic link; AT_SYMLINK_FOLLOW makes the new name refer to the
  // open file instead of to that entry.
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(error_from_io(errno, target.string()));
}

}  // namespace

// Replaces each refused character with one underscore, so `a b/c.txt` becomes `a_b_c.txt` and the
// result is never longer than the input. Dots stay, so `..` passes through unchanged; store_upload
// puts a hash prefix before it.
std::string sanitize_upload_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (keeps_character(c))
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    else
      out.push_back('_');
  }
  return out;
}

Result<Json> store_upload(const std::string& data_folder, std::string_view name, const UploadBody& body) {
  std::error_code ec;
  const fs::path attachments = fs::absolute(fs::path(data_folder) / "attachments", ec);
  if (ec) return fail(error_from_io(ec.value(), data_folder));
  Sha256 hash;
  UniqueFd file;
  uint64_t size = 0;
  for (;;) {
    auto piece = body();
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    // Opened at the first piece, so an empty upload creates neither folder nor file.
    if (!file) {
      auto opened = open_unnamed_file(attachments);
      if (!opened) return fail(opened.error());
      file = std::move(*opened);
    }
    hash.update(*piece);
    if (!write_all(file.get(), *piece)) return fail(error_from_io(errno, attachments.string()));
    size += piece->size();
  }
  if (size == 0) return fail("invalid", "empty upload");
  // A later upload may reuse the file as it stands, so its bytes reach the disk before it gets its name.
  if (::fdatasync(file.get()) != 0) return fail(error_from_io(errno, attachments.string()));

  const std::string sha256 = hash.finish_hex();
  // A digest starting `ab12cd34ef56` and the name `my plan.txt` give `ab/ab12cd34ef56-my_plan.txt`
  // under the attachments folder.
  const std::string stored = std::string(utf8_prefix(sanitize_upload_name(name), kMaxStoredNameBytes));
  const fs::path folder = attachments / sha256.substr(0, 2);
  if (auto made = create_folder(folder); !made) return fail(made.error());
  const fs::path path = folder / (sha256.substr(0, 12) + "-" + stored);
  // Finding the name taken is not an error: the existing file is kept and reported, and the new
  // unnamed one vanishes when it is closed.
  if (auto linked = link_into_place(file.get(), path); !linked) return fail(linked.error());

  std::string_view mime = content_type_for_path(name);
  // Drops parameters, so `text/plain; charset=utf-8` becomes `text/plain`; a type without a
  // semicolon stays whole.
  mime = mime.substr(0, mime.find(';'));
  // The id comes from the content alone, so the same bytes uploaded under two names share an id
  // but have different paths if the stored names differ.
  return Json{{"id", "att_" + sha256.substr(0, 16)},
              {"mime", mime},
              {"name", name},
              {"path", path.string()},
              {"sha256", sha256},
              {"size", size}};
}

void serve_upload(const HttpRequest& request, HttpResponder& out) {
  const std::string name = parse_query_string(request.target, "name").value_or("upload.bin");
  UploadBody body;
  if (request.body_stream) {
    body = [&reader = *request.body_stream] { return reader.next(); };
  } else {
    // Hands over the whole body on the first call and an empty piece on the next, which
    // store_upload takes as the end.
    body = [rest = std::string_view(request.body)]() mutable -> Result<std::string_view> {
      return std::exchange(rest, std::string_view());
    };
  }
  auto record = store_upload(data_dir(), name, body);
  if (!record) {
    if (record.error().code == "timeout") {
      out.respond(HttpResponse{408, {{"Cache-Control", "no-store"}}, {}});
      return;
    }
    out.respond(json_reply(400, error_json(record.error())));
    return;
  }
  out.respond(json_reply(200, Json{{"result", std::move(*record)}}));
}

}  // namespace quorvane
