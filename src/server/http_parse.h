#pragma once
// Reading a request off the wire: the parser's callbacks that build an HttpRequest, screen its head through
// the head check and take its body's bytes from a budget, and the reader of a body the head asked to stream.
// The listener's event loop drives the parse of each head; HttpBodyReader carries it on, on the request thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_request.h"
#include "util/error.h"

// The parser library's types; only the files that drive it include its header.
struct http_parser;
struct http_parser_settings;

namespace quorvane {

// The body of a request whose head asked for it to be streamed, read in pieces on the request thread
// within the request's receive deadline.
class HttpBodyReader {
 public:
  struct State;
  explicit HttpBodyReader(std::unique_ptr<State> state);
  ~HttpBodyReader();
  HttpBodyReader(const HttpBodyReader&) = delete;
  HttpBodyReader& operator=(const HttpBodyReader&) = delete;

  // The reader of the body that follows a head the event loop parsed on `fd`: the parser goes along in the
  // state the head left it, with the bytes of the body it has decoded so far (`complete` once that is all
  // of it); the request's receive deadline still holds.
  static std::shared_ptr<HttpBodyReader> carry_on(int fd, const http_parser& parser, bool complete,
                                                  std::string decoded,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline);

  // The next piece of the body (valid until the next call), empty at its end. Failures: "timeout" once the
  // receive deadline has passed, "io" when the connection fails or ends early or the body is malformed.
  Result<std::string_view> next();
  // True once the whole body has been read.
  bool finished() const;

 private:
  std::unique_ptr<State> state_;
};

// One request being parsed; the parser's `data` points at it.
struct RequestParse {
  HttpRequest request;
  size_t max_body_bytes = 0;
  const HttpHeadCheck* head_check = nullptr;
  std::optional<HttpResponse> refusal;  // the head check's early answer
  std::string caller;                   // who the head proved to come from; empty: nobody
  size_t caller_bound = 0;
  std::optional<HttpResponse> over_bound;
  std::shared_ptr<ByteBudget> body_budget;  // the head check's, from which the body's bytes are taken
  std::optional<HttpResponse> over_budget;
  bool length_taken = false;                // the announced Content-Length has been taken from the budget
  bool keep_alive = false;              // the client asked to keep the connection for another request
  bool in_value = false;
  bool headers_done = false;
  bool complete = false;
  bool body_too_large = false;
  bool expect_continue = false;
  bool stream_body = false;
};

// The callbacks that fill a RequestParse. A complete message pauses the parser; a head the head check
// answered, or with a malformed header name, stops it with the answer in `refusal`; a body past
// max_body_bytes stops it with body_too_large.
const http_parser_settings& parser_settings();

}  // namespace quorvane
