#pragma once
// The attachment store under the data folder's `attachments`: uploads kept by content, and POST /upload.

#include <functional>
#include <string>
#include <string_view>

#include "server/http_server.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane {

// Stored names are cut to at most this many bytes, at a character start.
inline constexpr size_t kMaxStoredNameBytes = 80;

// The body of an upload, piece by piece; an empty piece ends it.
using UploadBody = std::function<Result<std::string_view>()>;

// Every character that is Alphabetic or Numeric in Unicode, or one of "-", "." and "_", stays; every
// other character becomes "_", so the result has as many characters as the name.
std::string sanitize_upload_name(std::string_view name);

// Keeps the body as <data_folder>/attachments/<h[0,2)>/<h[0,12)>-<stored name>, h its SHA-256, and returns
// its AttachmentRecord {id, mime, name, path, sha256, size}. The body goes to an unnamed temporary file
// while it is hashed and is linked into place only when nothing is there yet; an existing file is reused
// untouched. Failures: "invalid" "empty upload", "io", or the body's own error.
Result<Json> store_upload(const std::string& data_folder, std::string_view name, const UploadBody& body);

// POST /upload for an admitted caller: the `name` query parameter ("upload.bin" when absent) and the
// streamed body become an attachment; a body that misses the receive deadline is answered 408.
void serve_upload(const HttpRequest& request, HttpResponder& out);

}  // namespace quorvane
