/*
 * Pins the exact JSON text the program writes and the way it reads JSON back. The writing tests
 * cover number formatting at float and double width, null for values JSON cannot hold, string
 * escapes and the chained Writer. The reading tests cover the three ways to treat a repeated key
 * (accept it, refuse it, or accept it and note its place) and the error texts for wrong or missing
 * fields. Failures are expected as error results, not exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/json_duplicates.hpp"
#include "app/json_read.hpp"
#include "app/json_write.hpp"

namespace morvane::json {
namespace {

// Each number gets the fewest digits that read back as the same value, and a whole number keeps
// ".0". Large values change to exponent form at different points for the two widths: a float 1e12
// is written out in full and 1e13 is not, while a double is still plain at 48000.0 and has an
// exponent at 1e16.
TEST(JsonNumbers, ShortestTextAtOwnWidth) {
  struct F32Case { float v; const char* text; };
  const F32Case f32_cases[] = {
      {0.1f, "0.1"}, {1.0f, "1.0"}, {-1.0f, "-1.0"}, {100.0f, "100.0"}, {30.0f, "30.0"},
      {0.0f, "0.0"}, {1.5e-7f, "1.5e-7"}, {3.4028235e38f, "3.4028235e38"}, {0.001f, "0.001"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {0.7943282f, "0.7943282"},
  };
  for (const auto& c : f32_cases) EXPECT_EQ(f32_text(c.v), c.text) << c.text;

  struct F64Case { double v; const char* text; };
  const F64Case f64_cases[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {0.30000000000000004, "0.30000000000000004"},
      {1e16, "1e16"}, {1234.5, "1234.5"}, {1e-5, "0.00001"}, {1e-7, "1e-7"}, {0.0001, "0.0001"},
      {-70.0, "-70.0"}, {48000.0, "48000.0"}, {1e21, "1e21"}, {2.5e-8, "2.5e-8"},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
  // f32 0.1 is not written with f64 digits.
  EXPECT_EQ(f64_text(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(JsonNumbers, NonFiniteIsNull) {
  std::string out;
  // JSON has no NaN or infinity, so each such element becomes null and the others keep their
  // positions.
  float vals[] = {0.5f, std::nanf(""), -std::numeric_limits<float>::infinity(), 3.0f};
  json_f32_array(out, vals);
  EXPECT_EQ(out, "[0.5,null,null,3.0]");
  out.clear();
  json_f32_array(out, {});
  EXPECT_EQ(out, "[]");
  out.clear();
  json_write_f64_or_null(out, std::nullopt);
  out += ',';
  json_write_f64_or_null(out, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "null,null");
  out = "{";
  // The flag is true for the first member and leaves out the comma; with false, the comma comes
  // before the key.
  json_entry_opt_f64(out, true, "lufsI", std::nullopt);
  json_entry_opt_f64(out, false, "lufsS", -23.5);
  out += "}";
  EXPECT_EQ(out, R"({"lufsI":null,"lufsS":-23.5})");
}

TEST(JsonStrings, EscapesQuotesBackslashAndControls) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  EXPECT_EQ(quote(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
  // Byte 0x7f and UTF-8 text pass through unescaped.
  EXPECT_EQ(quote("Sång \x7f"), "\"Sång \x7f\"");
}

TEST(JsonWriter, MembersInOrderWithoutSpaces) {
  Writer w;
  // The writer places the commas itself, also after a nested array has closed, and an empty object
  // gets none.
  w.begin_object()
      .key("position").f64(0.0)
      .key("playing").boolean(false)
      .key("lufsI").opt_f64(std::nullopt)
      .key("list").begin_array().integer(1).string("x").null().end_array()
      .key("o").begin_object().end_object()
      .end_object();
  EXPECT_EQ(w.str(), R"({"position":0.0,"playing":false,"lufsI":null,"list":[1,"x",null],"o":{}})");
}

TEST(JsonReader, RefusesDuplicateMembersOnlyWhenAsked) {
  // By default a repeated key is accepted; the second argument turns it into an error that names
  // the key.
  EXPECT_TRUE(parse(R"({"enabled":true,"enabled":false})").ok());
  auto r = parse(R"({"enabled":true,"enabled":false})", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "duplicate field `enabled`");
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])", true).ok());
  // Strict mode still reports plain syntax errors.
  EXPECT_FALSE(parse("{", true).ok());
}

// Where each object that repeats a key sits, written as keys and [indices] joined by dots.
std::vector<std::string> noted(const std::vector<DuplicateKey>& found) {
  std::vector<std::string> out;
  for (const DuplicateKey& d : found) {
    std::string where;
    // An array step prints as [3] and an object step as its key. The outermost object has an empty
    // path, so its entry begins with a space, as in " a".
    for (const PathStep& s : d.path) where += (where.empty() ? "" : ".") + (s.index ? "[" + s.key + "]" : s.key);
    out.push_back(where + " " + d.key);
  }
  return out;
}

TEST(JsonReader, NotesEveryObjectThatRepeatsAKeyWithItsPlace) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // Array indices count every element: in [1,[2,3],{"x":1},{"y":1,"y":2}] the repeating object is
  // number 3, hence "t.[3] y". Entries follow reading order, so "o k" comes before "o.k deep": the
  // second k is noticed before its value is read.
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {" a"}},
      {R"({"a":1,"a":2,"a":3,"b":1,"b":2})", {" a"}},  // the first repeat, once per object
      {R"({"cmd":"x","args":{"req":{"off":1,"dur":2,"off":3}}})", {"args.req off"}},
      {R"([{"a":1},{"a":2}])", {}},  // the same key in sibling objects
      {R"({"a":{"k":1},"b":{"k":2}})", {}},
      {R"({"t":[1,[2,3],{"x":1},{"y":1,"y":2}]})", {"t.[3] y"}},
      {R"({"t":[{"u":[{},{"p":{"q":1,"q":2}}]}],"t2":{"z":0,"z":0}})",
       {"t.[0].u.[1].p q", "t2 z"}},
      {R"({"o":{"k":1,"k":{"deep":1,"deep":2}}})", {"o k", "o.k deep"}},
      {R"("text")", {}},
  };
  for (const Case& c : cases) {
    std::vector<DuplicateKey> found;
    auto r = parse_noting_duplicates(c.text, found);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(noted(found), c.expected) << c.text;
  }
  // Many keys (past the short list) are still compared.
  std::string wide = "{";
  // Writes k0 to k99, each followed by a comma, so that the closing k57 is the single repeat.
  for (int i = 0; i < 100; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k57\":0}";
  std::vector<DuplicateKey> found;
  ASSERT_TRUE(parse_noting_duplicates(wide, found).ok());
  EXPECT_EQ(noted(found), std::vector<std::string>{" k57"});

  // The value is the one `parse` makes: the last of a repeated key counts.
  found.clear();
  auto v = parse_noting_duplicates(R"({"a":1,"a":2})", found);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, *parse(R"({"a":1,"a":2})"));
  EXPECT_EQ((*v)["a"], 2);
  // Text that breaks off is an error here too; noting repeats does not make the parser lenient.
  EXPECT_FALSE(parse_noting_duplicates("{\"a\":", found).ok());
}

// A number too large for a double is an error answer like any other bad text, never an
// exception that ends the program (found by fuzzing the edit graph and release readers).
TEST(JsonReader, ANumberBeyondDoubleIsAnErrorNotACrash) {
  // The oversized number is tried alone, negative inside a nested array, and as an object member.
  for (const char* text : {"1e999", R"({"a":[-1E400]})", R"({"version":"1","x":1e1111})"}) {
    // Both modes are tried, because each has to turn the range failure into an error result.
    for (bool dups : {false, true}) {
      auto r = parse(text, dups);
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_NE(r.error().find("number overflow"), std::string::npos) << r.error();
    }
  }
}

TEST(JsonReader, RecordFieldsUseMismatchTexts) {
  Value v = Value::parse(R"({"sourceId":5,"gain":null,"n":3})");
  auto f = Fields::of(v, "ClipPeakReq");
  ASSERT_TRUE(f.ok());
  // The mismatch text quotes the value that was found, here the integer 5.
  EXPECT_EQ(f->text("sourceId").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(f->text("missing").error(), "missing field `missing`");
  // An explicit null reads as no value, not as a type mismatch.
  EXPECT_FALSE(f->opt_f64("gain")->has_value());
  EXPECT_EQ(*f->uint("n"), 3u);
  // The record name passed to Fields::of ends up in the error when the value is not an object.
  EXPECT_EQ(Fields::of(Value::parse("[1]"), "ClipPeakReq").error(),
            "invalid type: sequence, expected struct ClipPeakReq");
}

}  // namespace
}  // namespace morvane::json
