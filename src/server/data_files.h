#pragma once
// The data folder's files as GET /file serves them: content types by extension and private service state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_server.h"
#include "store/store.h"

namespace quorvane {

// The Content-Security-Policy of every file served from disk: no script runs and nothing else loads.
inline constexpr std::string_view kServedFilePolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

// The content type of a path or name by the text after its last "." (the whole text when it has none),
// compared in lower case; "application/octet-stream" for anything unknown.
std::string_view content_type_for_path(std::string_view path);

// Whether a path inside the data folder is service state that is never served: everything whose path
// relative to the folder begins with "secrets" or "run", files named token, owner.json, daemon.json or
// daemon.lock at any depth, "*.db" and the database's -wal and -shm files. False outside the folder.
bool is_private_service_file(std::string_view path, std::string_view data_folder);

// The one byte range a Range header asks of a file of `size` bytes: `first` and `last` inclusive, `last` cut to the
// file's end. A header that is not one "bytes=" range, or a file of no bytes, asks for the whole file (nullopt);
// a range that starts past the end is `unsatisfiable`.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool unsatisfiable = false;
};
std::optional<ByteRange> requested_byte_range(std::string_view header, uint64_t size);

// GET /file for the owner: one regular file inside the data folder that is not private, sent in pieces
// with its content type and the sandboxing headers; a file that shrinks meanwhile ends the connection early.
// A Range header of one byte range is answered 206 with that range (416 when it starts past the end).
// A stored object (objects/<2>/<sha256>) is served only while it holds what its name says; one that does
// not is refused "object_damaged", naming the contribution and version that keep it.
void serve_data_file(Store& store, const HttpRequest& request, HttpResponder& out);

}  // namespace quorvane
