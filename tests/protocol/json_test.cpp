#include "protocol/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vellicor::protocol {
namespace {

Json MustParse(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
  return v.value_or(Json());
}

TEST(JsonWriterTest, FloatsUseShortestGoCompatibleText) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {10.0, "10"},
      {-7.0, "-7"},
      {9007199254740991.0, "9007199254740991"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.2345678901234569e+23, "1.2345678901234569e+23"},
      {1.2345678901234567e20, "123456789012345670000"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 is not a double
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Marshal(Json(c.in)), c.want);
    // The text reads back to the same double.
    auto back = ParseJSON(c.want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(FreeForm(*back).get<double>(), c.in);
  }
  EXPECT_EQ(Marshal(Json(int64_t{-42})), "-42");
  EXPECT_EQ(Marshal(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWriterTest, NonFiniteNumbersHaveNoJsonForm) {
  struct Case {
    double in;
    const char* error;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Json v = {{"a", 1}, {"b", Json::array({1, c.in})}};
    auto got = TryMarshal(v);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    // Marshal still hands out valid JSON.
    EXPECT_EQ(Marshal(v), R"({"a":1,"b":[1,null]})");
  }
  EXPECT_EQ(TryMarshal(Json{{"a", 1.5}}).value(), R"({"a":1.5})");
}

TEST(JsonWriterTest, TextEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain/text", R"("plain/text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // One \ufffd per invalid byte, while a real U+FFFD is written as its bytes.
      {"x\xff\xfey", R"("x\ufffd\ufffdy")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Marshal(Json(c.in)), c.want);
  }
  // Keys are escaped like any text.
  EXPECT_EQ(Marshal(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriterTest, KeyOrder) {
  // Records keep the order their keys were inserted in.
  Json record = Json::object();
  record["schema_version"] = "1";
  record["id"] = "rcpt_1";
  record["Descript"] = nullptr;
  record["arguments"] = Json::object();
  record["list"] = Json::array();
  EXPECT_EQ(Marshal(record),
            R"({"schema_version":"1","id":"rcpt_1","Descript":null,"arguments":{},"list":[]})");

  // Free-form values sort by raw bytes at every depth (upper case before lower, multi-byte
  // after ASCII) and every number becomes a double.
  Json args = MustParse(R"({"z":[true,null,{"b":1,"a":2}],"path":"a<b","n":10.0,"\u00e9":1,)"
                        R"("Z":{"y":{"d":1,"c":2}},"a":1e21})");
  EXPECT_EQ(Marshal(FreeForm(args)),
            "{\"Z\":{\"y\":{\"c\":2,\"d\":1}},\"a\":1e+21,\"n\":10,\"path\":\"a\\u003cb\","
            "\"z\":[true,null,{\"a\":2,\"b\":1}],\"\xc3\xa9\":1}");
  EXPECT_TRUE(FreeForm(MustParse("[7]"))[0].is_number_float());

  // SortedObject sorts one level only.
  EXPECT_EQ(Marshal(SortedObject(MustParse(R"({"b":{"y":1,"x":2},"a":0})"))),
            R"({"a":0,"b":{"y":1,"x":2}})");
}

TEST(JsonWriterTest, IndentedLayout) {
  Json v = MustParse(R"({"a":[1,{}],"b":[],"c":{"d":null}})");
  EXPECT_EQ(
      MarshalIndent(v),
      "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": [],\n  \"c\": {\n    \"d\": null\n  }\n}");
}

TEST(JsonReaderTest, AcceptsAndNormalises) {
  struct Case {
    const char* in;
    const char* want;  // Marshal of the parsed value
  };
  const Case cases[] = {
      {" {\"a\" : [1, 2.50, -0, 1e2]} \n", R"({"a":[1,2.5,-0,100]})"},
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"("\u003c\/\ud83d\ude00")", "\"\\u003c/\xf0\x9f\x98\x80\""},
      // Invalid UTF-8 inside text and unpaired escaped surrogates become U+FFFD.
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"{\"k\xc0\xaf\":1}", "{\"k\xef\xbf\xbd\xef\xbf\xbd\":1}"},
      {R"("\ud800x\udc00")", "\"\xef\xbf\xbdx\xef\xbf\xbd\""},
      {R"("\ud800\ud800\udc00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},
      {"123456789012345678901234", "1.2345678901234569e+23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Marshal(MustParse(c.in)), c.want);
  }
}

TEST(JsonReaderTest, Refusals) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"a":1,})",
      "[1] x",
      "{} {}",
      "nul",
      "NaN",
      "01",
      "'a'",
      "\"tab\there\"",
      "\"\\x41\"",
      "\xff",
      "[1]\xff",
      "// c\n1",
      std::string(1001, '[') + std::string(1001, ']'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_FALSE(ParseJSON(text).has_value());
  }
  // The limit itself is accepted.
  EXPECT_TRUE(ParseJSON(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).has_value());
}

TEST(JsonReaderTest, ErrorsGivePositionsAndNeverQuoteTheInput) {
  // A document may hold secrets; what the reader says about it goes to logs and fatal lines.
  const std::string secret = "SEKRETxyz";
  const std::string cases[] = {
      R"({"private_hex":")" + secret,             // truncated string
      R"({"private_hex":)" + secret + "}",        // invalid literal
      R"({"k":")" + secret + R"(\q"})",           // bad escape
      R"({"k":1e999, "x":")" + secret + R"("})",  // number out of range
      R"({"k":"a"} )" + secret,                   // trailing text
      R"({"k":")" + secret + R"(\t\u12x)"         // short unicode escape
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto v = ParseJSON(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().find("SEKRET"), std::string::npos) << v.error();
    EXPECT_TRUE(v.error().find("line 1, column") != std::string::npos ||
                v.error().find("byte offset") != std::string::npos)
        << v.error();
  }
}

TEST(JsonReaderTest, DeepNestingIsRefusedWithoutCrash) {
  // Far deeper than any stack could recurse through.
  const std::string arrays(1 << 20, '[');
  auto a = ParseJSON(arrays);
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().find("depth"), std::string::npos);
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(ParseJSON(objects).has_value());
}

TEST(JsonReaderTest, FieldLookupAndDuplicates) {
  // Exact or case-insensitive, and the later of two matching keys wins whatever its case.
  Json v = MustParse(R"({"Agent_ID":"first","other":1,"agent_id":"second","ID":"x","ID":"y"})");
  ASSERT_NE(Field(v, "agent_id"), nullptr);
  EXPECT_EQ(*Field(v, "agent_id"), "second");
  EXPECT_EQ(*Field(v, "id"), "y");
  EXPECT_EQ(Field(v, "missing"), nullptr);
  EXPECT_EQ(Field(MustParse("[1]"), "a"), nullptr);

  Json w = MustParse(R"({"id":"a","Id":"b","id":"c"})");
  EXPECT_EQ(*Field(w, "id"), "c");
  Json u = MustParse(R"({"ID":1,"id":2,"ID":3})");
  EXPECT_EQ(*Field(u, "id"), 3);

  // Repeats inside nested objects keep only the last value, at the last position.
  EXPECT_EQ(Marshal(MustParse(R"({"a":1,"b":{"x":1,"y":0,"x":[2]},"a":{"a":4,"a":5}})")),
            R"({"b":{"y":0,"x":[2]},"a":{"a":5}})");

  // A wide object followed by many repeats of its first key: one entry per key, the repeated
  // key last, read in time linear in the input.
  std::string wide = "{";
  for (int i = 0; i < 5000; ++i) {
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  for (int i = 0; i < 5000; ++i) wide += "\"k0\":" + std::to_string(-i) + ",";
  wide += "\"k0\":\"last\"}";
  Json many = MustParse(wide);
  ASSERT_EQ(many.size(), 5000u);
  EXPECT_EQ(many.items().begin().key(), "k1");
  EXPECT_EQ(*Field(many, "k0"), "last");
  EXPECT_EQ(*Field(many, "K4999"), 4999);

  // Many keys, each repeated a few times out of order: every key once, at the place of its
  // last occurrence and with its last value, as a reference that moves each repeat to the end
  // finds.
  std::string shuffled = "{";
  std::vector<std::pair<std::string, int>> want;
  for (int i = 0; i < 6000; ++i) {
    const std::string key = "k" + std::to_string(i * 7919 % 2000);
    shuffled += (i > 0 ? ",\"" : "\"") + key + "\":" + std::to_string(i);
    std::erase_if(want, [&key](const auto& kv) { return kv.first == key; });
    want.emplace_back(key, i);
  }
  std::string want_text = "{";
  for (const auto& [key, value] : want) {
    want_text += (want_text.size() > 1 ? ",\"" : "\"") + key + "\":" + std::to_string(value);
  }
  EXPECT_EQ(Marshal(MustParse(shuffled + "}")), want_text + "}");
}

TEST(JsonReaderTest, TypedReaders) {
  Json v = MustParse(R"({"s":"text","b":true,"i":-7,"big":9223372036854775807,"z":-0,)"
                     R"("n":null,"list":["a",null,"c"],"t":"2025-03-01T09:30:00.5+01:00",)"
                     R"("bytes":"aGk=","nolist":null})");
  std::string s = "keep";
  bool b = false;
  int64_t i = 0;
  EXPECT_TRUE(ReadString(v, "S", &s).has_value());
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(ReadBool(v, "b", &b).has_value());
  EXPECT_TRUE(b);
  EXPECT_TRUE(ReadInt64(v, "i", &i).has_value());
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(ReadInt64(v, "big", &i).has_value());
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(ReadInt64(v, "z", &i).has_value());
  EXPECT_EQ(i, 0);

  // Absent and null leave the value as it was.
  s = "keep";
  EXPECT_TRUE(ReadString(v, "n", &s).has_value());
  EXPECT_TRUE(ReadString(v, "absent", &s).has_value());
  EXPECT_EQ(s, "keep");

  std::optional<std::vector<std::string>> list;
  EXPECT_TRUE(ReadStringList(v, "list", &list).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(ReadStringList(v, "nolist", &list).has_value());
  EXPECT_FALSE(list.has_value());

  base::Time t;
  EXPECT_TRUE(ReadTime(v, "t", &t).has_value());
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2025-03-01T09:30:00.5+01:00");
  EXPECT_EQ(Marshal(TimeJSON(t)), R"("2025-03-01T09:30:00.5+01:00")");
  std::string bytes;
  EXPECT_TRUE(ReadBytes(v, "bytes", &bytes).has_value());
  EXPECT_EQ(bytes, "hi");
  EXPECT_EQ(Marshal(Json::binary({'h', 'i'})), R"("aGk=")");
}

TEST(JsonReaderTest, TypedReaderRefusals) {
  Json v = MustParse(R"({"num":1,"str":"x","frac":1.5,"exp":1e3,"whole":1.0,)"
                     R"("over":9223372036854775808,"under":-9223372036854775809,)"
                     R"("list":["a",1],"obj":{},"t":"yesterday","b64":"a*=="})");
  std::string s;
  bool b = false;
  int64_t i = 0;
  std::optional<std::vector<std::string>> list;
  base::Time t;
  EXPECT_FALSE(ReadString(v, "num", &s).has_value());
  EXPECT_FALSE(ReadBool(v, "str", &b).has_value());
  for (const char* key : {"str", "frac", "exp", "whole", "over", "under", "obj"}) {
    SCOPED_TRACE(key);
    auto r = ReadInt64(v, key, &i);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(key), std::string::npos);
  }
  EXPECT_FALSE(ReadStringList(v, "list", &list).has_value());
  EXPECT_FALSE(ReadStringList(v, "str", &list).has_value());
  auto badTime = ReadTime(v, "t", &t);
  ASSERT_FALSE(badTime.has_value());
  EXPECT_TRUE(badTime.error().starts_with("json: cannot parse field \"t\" as time: "))
      << badTime.error();
  EXPECT_EQ(badTime.error().find("yesterday"), std::string::npos);  // the value is not quoted
  EXPECT_FALSE(ReadTime(v, "num", &t).has_value());
  EXPECT_FALSE(ReadBytes(v, "b64", &s).has_value());
}

}  // namespace
}  // namespace vellicor::protocol
