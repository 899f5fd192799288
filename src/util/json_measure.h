#pragma once
// How much text a JSON value carries, measured on the value or, before any value is built, on the text of
// an RPC request body, so that a body too long for its caller is refused before it costs a parse.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace quorvane {

// About the length of the value's compact JSON form, with strings counted as their raw bytes rather than
// escaped, so a text's newlines or quotes never count twice.
size_t json_text_bytes(const Json& value);

// What one pass over the text of an RPC request body ({"method": ..., "params": ...}) finds before any value
// is built. `extent` counts as json_extent does, and the pass stops where json_extent stops. Once it has
// passed the whole text, the rest gives, of the value a parser would build (a repeated name keeping its
// last value), what a reader of the body takes: `method` is the body's member "method" when that is text
// (else empty), `params_bytes` is json_text_bytes of its member "params" (of an empty object when the body
// has none or is no object), and `params_bytes_without_args` is json_text_bytes of the params without their
// member "args", when the params are an object holding one. Text that is malformed otherwise is left for a
// parser to refuse; its figures then mean nothing.
struct RpcBodyMeasure {
  JsonExtent extent;
  std::string method;
  size_t params_bytes = 2;
  std::optional<size_t> params_bytes_without_args;
};
RpcBodyMeasure measure_rpc_body(std::string_view text, int max_depth, size_t max_values);

}  // namespace quorvane
