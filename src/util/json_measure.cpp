#include "util/json_measure.h"

#include <unordered_map>
#include <vector>

#include "util/utf8.h"

namespace quorvane {

size_t json_text_bytes(const Json& value) {
  size_t bytes = 0;
  std::vector<const Json*> pending = {&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      bytes += 2 + v->size();  // braces and separators
      for (auto it = v->begin(); it != v->end(); ++it) {
        bytes += it.key().size() + 2;
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      bytes += 2 + v->size();
      for (const Json& element : *v) pending.push_back(&element);
    } else if (v->is_string()) {
      bytes += v->get_ref<const std::string&>().size() + 2;
    } else {
      bytes += v->dump().size();
    }
  }
  return bytes;
}

namespace {

bool is_scalar_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

// The four hex digits at text[at], or none.
std::optional<unsigned> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// The string whose opening quote is at text[at]: where it ends (past its closing quote), and the bytes it
// holds once its escapes are read, which are appended to `decoded` when one is given.
size_t read_string(std::string_view text, size_t at, size_t& bytes, std::string* decoded) {
  bytes = 0;
  size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      ++bytes;
      if (decoded) *decoded += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return text.size();
    const char escaped = text[i + 1];
    if (escaped != 'u') {
      char byte = escaped;
      switch (escaped) {
        case 'b': byte = '\b'; break;
        case 'f': byte = '\f'; break;
        case 'n': byte = '\n'; break;
        case 'r': byte = '\r'; break;
        case 't': byte = '\t'; break;
        default: break;
      }
      ++bytes;
      if (decoded) *decoded += byte;
      i += 2;
      continue;
    }
    unsigned cp = hex4(text, i + 2).value_or(0xFFFD);
    size_t used = 6;
    // A surrogate pair names one code point of four bytes.
    if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      if (auto low = hex4(text, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        used = 12;
      }
    }
    const std::string encoded = utf8_encode(cp);
    bytes += encoded.size();
    if (decoded) *decoded += encoded;
    i += used;
  }
  return text.size();
}

// The length of a number, true, false or null as json_text_bytes counts it: as the parser's value is
// written back. An integer that fits 64 bits is written as it was sent; "-0", a fraction, an exponent or a
// larger integer is read and written again, as the parser would.
size_t scalar_bytes(std::string_view token) {
  const bool negative = token.starts_with('-');
  const std::string_view digits = token.substr(negative ? 1 : 0);
  const bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (integer && digits.size() <= 18 && token != "-0") return token.size();
  if (!integer && (token == "true" || token == "false" || token == "null")) return token.size();
  Json value = Json::parse(token, nullptr, false);
  return value.is_discarded() ? token.size() : value.dump().size();
}

}  // namespace

RpcBodyMeasure measure_rpc_body(std::string_view text, int max_depth, size_t max_values) {
  RpcBodyMeasure measure;
  // What an open array or object has added so far; an object keeps each name with what its member added,
  // so that a repeated name replaces its earlier member as the parser does.
  enum class Role { other, body, params };
  struct Open {
    bool object = false;
    Role role = Role::other;
    size_t count = 0;
    size_t sum = 0;
    std::unordered_map<std::string, size_t> members;
    std::string name;  // the name of the member whose value comes next
    bool named = false;
  };
  std::vector<Open> open;  // kept as the pass goes deeper and back, so an object's map is made once a depth
  size_t depth = 0;

  // A value of these bytes has ended; `was` is its text when it was a string, `without_args` set when it
  // was the params object holding "args".
  auto ended = [&](size_t bytes, const std::string* was, std::optional<size_t> without_args) {
    if (depth == 0) return;
    Open& in = open[depth - 1];
    if (!in.object) {
      ++in.count;
      in.sum += bytes;
      return;
    }
    const size_t adds = in.name.size() + 2 + bytes;
    auto [member, fresh] = in.members.try_emplace(in.name, adds);
    if (fresh) {
      ++in.count;
    } else {
      in.sum -= member->second;
      member->second = adds;
    }
    in.sum += adds;
    if (in.role == Role::body) {
      if (in.name == "method") {
        measure.method = was ? *was : std::string();
      } else if (in.name == "params") {
        measure.params_bytes = bytes;
        measure.params_bytes_without_args = without_args;
      }
    }
    in.named = false;
  };

  bool values_left = true;
  auto count_value = [&] {
    if (++measure.extent.values > max_values) values_left = false;
    return values_left;
  };

  std::string text_value;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      if (!count_value()) return measure;
      Open* in = depth > 0 ? &open[depth - 1] : nullptr;
      const bool name = in && in->object && !in->named;
      const bool method = in && in->role == Role::body && !name && in->name == "method";
      size_t bytes = 0;
      std::string* decoded = nullptr;
      if (name) {
        in->name.clear();
        decoded = &in->name;
      } else if (method) {
        text_value.clear();
        decoded = &text_value;
      }
      i = read_string(text, i, bytes, decoded);
      if (name) {
        in->named = true;
      } else {
        ended(bytes + 2, method ? &text_value : nullptr, std::nullopt);
      }
      continue;
    }
    if (c == '[' || c == '{') {
      if (!count_value()) return measure;
      if (static_cast<int>(depth) + 1 > max_depth) {
        measure.extent.too_deep_at = i;
        return measure;
      }
      Role role = Role::other;
      if (c == '{' && depth == 0) {
        role = Role::body;
      } else if (c == '{' && depth == 1 && open[0].role == Role::body && open[0].named && open[0].name == "params") {
        role = Role::params;
      }
      if (open.size() == depth) open.emplace_back();
      Open& added = open[depth];
      added.object = c == '{';
      added.role = role;
      added.count = 0;
      added.sum = 0;
      added.members.clear();
      added.named = false;
      ++depth;
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (depth > 0) {
        Open& closed = open[depth - 1];
        const size_t bytes = 2 + closed.count + closed.sum;
        std::optional<size_t> without_args;
        if (closed.role == Role::params) {
          // Without "args": one separator fewer, and none of what the member added.
          if (auto args = closed.members.find("args"); args != closed.members.end())
            without_args = bytes - 1 - args->second;
        }
        --depth;
        ended(bytes, nullptr, without_args);
      }
      ++i;
      continue;
    }
    if (is_scalar_byte(c)) {
      size_t end = i;
      while (end < text.size() && is_scalar_byte(text[end])) ++end;
      if (!count_value()) return measure;
      ended(scalar_bytes(text.substr(i, end - i)), nullptr, std::nullopt);
      i = end;
      continue;
    }
    ++i;
  }
  return measure;
}

}  // namespace quorvane
