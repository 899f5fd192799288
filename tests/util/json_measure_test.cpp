// The text of an RPC body is measured, before any value is built, to exactly the figures json_text_bytes
// gives of what a parser builds from it, so a bound checked on the text refuses nothing the same bound
// checked on the value would let through.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/json_measure.h"

namespace quorvane {
namespace {

// What a reader of the parsed body takes, as the server reads it: the method when text, the params (an
// empty object when absent), and the params without "args" when they are an object holding it.
struct Parsed {
  std::string method;
  size_t params_bytes = 2;
  std::optional<size_t> without_args;
};

Parsed parsed(std::string_view text) {
  Parsed out;
  Json body = Json::parse(text);
  if (!body.is_object()) return out;
  if (auto m = body.find("method"); m != body.end() && m->is_string()) out.method = m->get<std::string>();
  if (auto p = body.find("params"); p != body.end()) {
    out.params_bytes = json_text_bytes(*p);
    if (p->is_object() && p->contains("args")) {
      Json without = *p;
      without.erase("args");
      out.without_args = json_text_bytes(without);
    }
  }
  return out;
}

void expect_measured_as_parsed(std::string_view text) {
  SCOPED_TRACE(std::string(text.substr(0, 300)));
  const Parsed want = parsed(text);
  const RpcBodyMeasure got = measure_rpc_body(text, kMaxJsonDepth, SIZE_MAX);
  EXPECT_FALSE(got.extent.too_deep_at);
  EXPECT_EQ(got.extent.values, json_extent(text, kMaxJsonDepth, SIZE_MAX).values);
  EXPECT_EQ(got.method, want.method);
  EXPECT_EQ(got.params_bytes, want.params_bytes);
  EXPECT_EQ(got.params_bytes_without_args, want.without_args);
}

TEST(RpcBodyMeasure, GivesTheFiguresOfTheParsedBody) {
  const std::vector<std::string> bodies = {
      // Shapes of the body.
      R"({"method":"m","params":{"text":"hello"}})",
      R"({"params":{"text":"hello"},"method":"m"})",
      R"({"method":"m"})",
      R"({"method":"m","params":null})",
      R"({"method":"m","params":[1,"two",{"three":3}]})",
      R"({"method":5,"params":{}})",
      R"({"method":{"name":"m"},"params":"text"})",
      R"(["method","params"])",
      R"("just text")",
      R"({})",
      " { \"method\" : \"m\" ,\n\t\"params\" : { \"a\" : [ 1 , 2 ] , \"b\" : { } } } ",
      // Invocations: "args" anywhere among the params, alone, nested, or named with an escape.
      R"({"method":"quorvane_tools_invoke","params":{"tool":"t","args":{"x":[1,2,3],"y":"z"}}})",
      R"({"params":{"args":[[],[]],"tool":"t"},"method":"tools.invoke"})",
      R"({"method":"tools.invoke","params":{"args":"only"}})",
      R"({"method":"tools.invoke","params":{"\u0061rgs":{"deep":{"args":1}},"tool":"t"}})",
      R"({"method":"tools.invoke","params":{"tool":{"args":1}}})",
      // Escapes: each short form, \u of one, two and three bytes, a surrogate pair, escaped names.
      R"({"method":"m","params":{"t":"a\"b\\c\/d\be\ff\ng\rh\ti"}})",
      R"({"method":"m","params":{"t":"\u0041\u00e9\u20ac\ud83d\ude00\u0000"}})",
      R"({"method":"\u006d","params":{"\u00e9t\u00e9":"\ud83d\ude00"}})",
      "{\"method\":\"m\",\"params\":{\"t\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}}",
      // Numbers as the parser writes them back: "-0", fractions, exponents, integers past 64 bits.
      R"({"method":"m","params":[0,-0,1,-1,10,1.5,1.50,-2.25,1e2,1E+2,1e-2,0.1,123.456e7]})",
      R"({"method":"m","params":[9223372036854775807,-9223372036854775808,-9223372036854775809]})",
      R"({"method":"m","params":[18446744073709551615,18446744073709551616,123456789012345678901234567890]})",
      R"({"method":"m","params":[true,false,null,[true],{"n":null}]})",
      // A repeated name keeps its last value, at every depth.
      R"({"method":"a","method":"b","params":{"t":"x"}})",
      R"({"method":"a","method":7,"params":{}})",
      R"({"method":"m","params":{"t":"long long text"},"params":{"t":"x"}})",
      R"({"method":"m","params":{"t":"x"},"params":[1,2]})",
      R"({"method":"tools.invoke","params":{"args":1,"args":{"big":"value"},"tool":"t","tool":"u"}})",
      R"({"method":"tools.invoke","params":{"args":1,"tool":"t"},"params":{"tool":"t"}})",
      R"({"method":"m","params":{"o":{"k":"first","k":"second one","k":[1,2,3]}}})",
  };
  for (const auto& body : bodies) expect_measured_as_parsed(body);
}

// Any value, written compactly, spaced out, or with every character past ASCII escaped, is measured as
// parsed.
TEST(RpcBodyMeasure, MeasuresAnyValueAsParsed) {
  std::mt19937 random(88);
  const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\t", "\x01", "\xc3\xa9", "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80", "/", " ", "args", "method"};
  auto text = [&] {
    std::string out;
    for (int n = random() % 6; n > 0; --n) out += pieces[random() % pieces.size()];
    return out;
  };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (random() % (depth > 3 ? 5 : 7)) {
      case 0: return text();
      case 1: return static_cast<int64_t>(random()) - (int64_t{1} << 31);
      case 2: return static_cast<double>(random() % 100000) / 64.0;
      case 3: return random() % 2 == 0;
      case 4: return nullptr;
      case 5: {
        Json array = Json::array();
        for (int n = random() % 4; n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (int n = random() % 4; n > 0; --n) object[random() % 3 == 0 ? "args" : text()] = value(depth + 1);
        return object;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    Json body = {{"method", i % 2 == 0 ? "tools.invoke" : text()}, {"params", value(0)}};
    if (i % 3 == 0) body["params"] = Json{{"args", value(1)}, {"tool", value(1)}};
    expect_measured_as_parsed(body.dump());
    expect_measured_as_parsed(body.dump(1, '\t'));
    expect_measured_as_parsed(body.dump(-1, ' ', true));
  }
}

// The pass stops where json_extent stops: past the values allowed, or nested too deep.
TEST(RpcBodyMeasure, StopsWhereTheExtentStops) {
  const std::string many = R"({"method":"m","params":[1,2,3,4,5,6,7,8]})";
  EXPECT_EQ(measure_rpc_body(many, kMaxJsonDepth, 5).extent.values, 6u);
  const std::string deep = R"({"method":"m","params":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const RpcBodyMeasure measure = measure_rpc_body(deep, kMaxJsonDepth, SIZE_MAX);
  EXPECT_EQ(measure.extent.too_deep_at, json_extent(deep, kMaxJsonDepth, SIZE_MAX).too_deep_at);
  EXPECT_TRUE(measure.extent.too_deep_at);
}

}  // namespace
}  // namespace quorvane
