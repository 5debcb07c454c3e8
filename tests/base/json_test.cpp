/*
 * Checks the exact text of the JSON encoder and how the decoder treats odd input: invalid UTF-8,
 * lone surrogates, repeated members, NUL bytes, deep nesting and huge broken tokens. Encoding is
 * compared byte for byte. Decoding returns either a value or an Error whose message starts with
 * "invalid JSON: ", so the tests look at has_value() before they use the result.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace korvalune::base {
namespace {

TEST(Json, EncodesLikeGo) {
  Json v = Json::object();
  v["b"] = "<a href=\"x\">&</a>";
  v["a"] = Json::array();
  v["line"] = "x\u2028y\u2029";
  v["bad"] = std::string("ok\xff");
  v["中"] = "文";
  EXPECT_EQ(
      EncodeJSON(v),
      R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":[],"line":"x\u2028y\u2029","bad":"ok\ufffd","中":"文"})");
  EXPECT_EQ(EncodeJSON(Json{{"k", Json::array()}, {"n", nullptr}}, 2),
            "{\n  \"k\": [],\n  \"n\": null\n}");
}

TEST(Json, DecodeNeverThrows) {
  EXPECT_TRUE(DecodeJSON(R"({"a":1})").has_value());
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x"}) {
    auto r = DecodeJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("invalid JSON"), std::string::npos);
  }
  const Json obj = *DecodeJSON(R"({"s":5,"b":"yes","i":"7","ok":true,"n":3})");
  EXPECT_EQ(JsonString(obj, "s", "dflt"), "dflt");
  // "yes" is a string and not a boolean, so the fallback true is what comes back here.
  EXPECT_EQ(JsonBool(obj, "b", true), true);
  EXPECT_EQ(JsonInt(obj, "i", 9), 9);
  EXPECT_EQ(JsonBool(obj, "ok", false), true);
  EXPECT_EQ(JsonInt(obj, "n", 0), 3);
  // An array has no named members, so the getter falls back instead of failing.
  EXPECT_EQ(JsonInt(Json::array(), "n", 4), 4);
}

TEST(Json, InvalidUTF8IsEscapedOncePerBadByte) {
  struct Case {
    std::string in;
    std::string want;  // the encoded string literal
  };
  const Case cases[] = {
      {"\xff", R"("\ufffd")"},
      // A cut three-byte sequence is two bad bytes.
      {"a\xe4\xb8z", R"("a\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong slash
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
      {std::string("nul\0ctl\x1f\b\f\n\r\t\\\"\x7f", 16), R"("nul\u0000ctl\u001f\b\f\n\r\t\\\")"
                                                          "\x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeJSON(Json(c.in)), c.want);
    // Keys follow the same rules.
    EXPECT_EQ(EncodeJSON(Json{{c.in, 1}}), "{" + c.want + ":1}");
  }
}

TEST(Json, EncodesNestedValuesInBothLayouts) {
  // This value has no characters that EncodeJSON escapes in its own way, so its output must equal
  // that of dump() in both layouts. `big` is 2^64 - 1, which fits an unsigned 64-bit integer but
  // not a signed one.
  const Json v = Json::parse(
      R"({"o":{},"a":[],"n":[1,-2,3.5,true,null,{"k":"v"}],"e":{"x":[[]]},"big":18446744073709551615})");
  EXPECT_EQ(EncodeJSON(v), v.dump());
  EXPECT_EQ(EncodeJSON(v, 2), v.dump(2));
  EXPECT_EQ(EncodeJSON(Json("top")), "\"top\"");
  EXPECT_EQ(EncodeJSON(Json::array(), 2), "[]");
}

TEST(Json, RepeatedMembersDecodeOverEachOther) {
  struct Case {
    const char* in;
    const char* want;  // compact encoding of the result
  };
  // Objects merge at every depth: in the second case y turns from 2 into 9, while x and c survive
  // and `a` keeps its place before `z`. Merging needs an object on both sides, and separate
  // elements of an array are never merged with each other.
  const Case cases[] = {
      // An object read again keeps the members the later one lacks.
      {R"({"stt":{"provider":"custom","endpoint":"https://own.example","api_key":"sk-1"},"stt":{"language":"zh"}})",
       R"({"stt":{"provider":"custom","endpoint":"https://own.example","api_key":"sk-1","language":"zh"}})"},
      {R"({"a":{"b":{"x":1,"y":2},"c":3},"z":0,"a":{"b":{"y":9}}})",
       R"({"a":{"b":{"x":1,"y":9},"c":3},"z":0})"},
      // Anything else is replaced by the later value.
      {R"({"l":[1,2,3],"l":[4]})", R"({"l":[4]})"},
      {R"({"s":1,"s":"two"})", R"({"s":"two"})"},
      {R"({"o":{"x":1},"o":null})", R"({"o":null})"},
      {R"({"o":5,"o":{"x":1}})", R"({"o":{"x":1}})"},
      {R"([{"k":1,"k":2},{"k":3}])", R"([{"k":2},{"k":3}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeJSON(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(EncodeJSON(*r), c.want);
  }
}

TEST(Json, DecodesWideObjectsAndDeepNesting) {
  std::string wide = "{";
  for (int i = 0; i < 5000; ++i)
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // k17 appears a second time, so the object still has 5000 members, the value is replaced, and k0
  // remains first.
  wide += "\"k17\":\"again\"}";
  auto r = DecodeJSON(wide);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 5000u);
  EXPECT_EQ((*r)["k17"], "again");
  EXPECT_EQ((*r)["k4999"], 4999);
  EXPECT_EQ(r->begin().key(), "k0");

  // 100000 nested arrays: code that used a stack frame for each level could run out of stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(DecodeJSON(deep).has_value());
}

TEST(Json, DecodesWhatGoReadsAsReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only a high surrogate directly followed by a low one forms a character: d83d de00 is U+1F600,
  // while the reverse order gives two replacement characters. Some literals are split because a
  // following b or A would be read as part of the hex escape.
  const Case cases[] = {
      {R"("a\ud800b")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\\ud800")", "\\ud800"},
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xe4\xb8\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xe4\xb8\xad\"", "\xe4\xb8\xad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeJSON(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, Json(c.want));
  }
  // A lone surrogate inside one member leaves the rest of the document whole.
  auto doc = DecodeJSON(R"({"title":"x\ud800","turns":3})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["turns"], 3);
}

TEST(Json, NulBytesAreNotTheEndOfTheDocument) {
  // The explicit lengths carry the NUL bytes into the strings. A decoder that stopped at the first
  // NUL would accept the first two texts as complete documents.
  for (const std::string& bad :
       {std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0garbage", 15),
        std::string("{\"a\":\"x\0y\"}", 11), std::string("\0", 1), std::string("[1,\0 2]", 7)}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    auto r = DecodeJSON(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("invalid JSON"), std::string::npos);
  }
}

TEST(Json, DecodeErrorQuotesOnlyTheStartOfAToken) {
  // The tokens are 1 to 6 MiB long, so a message that quoted one in full would far exceed the
  // limit of 512 bytes.
  for (const std::string& bad :
       {"\"" + std::string(6 << 20, 'x'), "[" + std::string(1 << 20, '1') + "x]",
        "{\"k\":tru" + std::string(1 << 20, 'e') + "}"}) {
    auto r = DecodeJSON(bad);
    ASSERT_FALSE(r.has_value());
    const std::string& m = r.error().Message();
    EXPECT_LT(m.size(), 512u) << m.substr(0, 600);
    // rfind with position 0 can match only at the start, so this checks the prefix without
    // searching the rest.
    EXPECT_EQ(m.rfind("invalid JSON: ", 0), 0u) << m.substr(0, 600);
  }
}

}  // namespace
}  // namespace korvalune::base
