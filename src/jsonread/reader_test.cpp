/*
 * Decodes JSON texts into sample records and checks the values read, the defaults left alone and
 * the error texts. Decode parses the text and picks the ReadValue overload for the target, which
 * for a record calls one of the ReadRecord functions below; Object::Read then descends field by
 * field, lengthening the path. The records' defaults differ from the values the tests read, so a
 * skipped field shows.
 */
#include "jsonread/reader.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace demo {

enum class Color : int { kNone = 0, kRed = 1 };

struct Item {
  std::string name = "unset";
  int small = -1;
  // Items nest in themselves, which lets the tests build paths several levels deep.
  std::vector<Item> children;
};

struct Doc {
  int64_t big = -1;
  double ratio = -1;
  bool flag = false;
  Color color = Color::kNone;
  Item item;
  std::vector<Item> items;
};

// Must sit in demo, the namespace of Item: the templates in jsonread find it by argument-dependent
// lookup when they are instantiated.
void ReadRecord(const jsonread::Object& in, Item& out) {
  in.Read("name", out.name);
  in.Read("small", out.small);
  in.Read("children", out.children);
}

void ReadRecord(const jsonread::Object& in, Doc& out) {
  in.Read("big", out.big);
  in.Read("ratio", out.ratio);
  in.Read("flag", out.flag);
  in.Read("color", out.color);
  in.Read("item", out.item);
  in.Read("items", out.items);
}

}  // namespace demo

namespace jsonread {
namespace {

TEST(DecodeTest, ReadsEveryKindOfField) {
  demo::Doc doc;
  // The large numbers sit on the edges of int64_t and int, the unknown key extra must be skipped,
  // and the integer 3 must be accepted for a double.
  const base::Status status = Decode(R"({"big":9223372036854775807,"ratio":3,"flag":true,"color":1,"extra":[1],
      "item":{"name":"a","small":-2147483648},"items":[null,{"children":[{"name":"c"}]}]})",
                                     doc);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(doc.big, INT64_MAX);
  EXPECT_EQ(doc.ratio, 3);
  EXPECT_TRUE(doc.flag);
  EXPECT_EQ(doc.color, demo::Color::kRed);
  EXPECT_EQ(doc.item.name, "a");
  EXPECT_EQ(doc.item.small, INT32_MIN);
  ASSERT_EQ(doc.items.size(), 2u);
  EXPECT_EQ(doc.items[0].name, "unset");  // a null element reads as a default one
  ASSERT_EQ(doc.items[1].children.size(), 1u);
  EXPECT_EQ(doc.items[1].children[0].name, "c");
}

TEST(DecodeTest, MissingAndNullLeaveFieldsAsTheyWere) {
  for (const std::string text : {"null", "{}", R"({"big":null,"item":null,"items":null,"color":null})"}) {
    demo::Doc doc;
    // One element to start with, so that a null clearing the list would show.
    doc.items.resize(1);
    ASSERT_TRUE(Decode(text, doc).ok()) << "input: " << text;
    EXPECT_EQ(doc.big, -1) << "input: " << text;
    EXPECT_EQ(doc.item.name, "unset") << "input: " << text;
    EXPECT_EQ(doc.items.size(), 1u) << "input: " << text;
  }
}

TEST(DecodeTest, SaysWhereAValueDoesNotFit) {
  // One past the limit is refused for big and small. color is read as an int, so 4294967296, which
  // is 2^32, is an error rather than a wrap to 0. Paths grow on the way down: items[1], then
  // items[1].children[0], then its name.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "expected object, got array"},
      {R"({"big":"1"})", "big: expected integer, got string"},
      {R"({"big":1.5})", "big: expected integer, got number"},
      {R"({"big":9223372036854775808})", "big: integer out of range"},
      {R"({"item":{"small":2147483648}})", "item.small: integer out of range"},
      {R"({"item":{"small":-2147483649}})", "item.small: integer out of range"},
      {R"({"color":4294967296})", "color: integer out of range"},
      {R"({"ratio":"1"})", "ratio: expected number, got string"},
      {R"({"flag":1})", "flag: expected boolean, got number"},
      {R"({"item":[]})", "item: expected object, got array"},
      {R"({"items":{}})", "items: expected array, got object"},
      {R"({"items":[{},{"children":[{"name":7}]}]})", "items[1].children[0].name: expected string, got number"},
      {R"({"items":[3]})", "items[0]: expected object, got number"},
  };
  for (const auto& c : cases) {
    demo::Doc doc;
    EXPECT_EQ(Decode(c.text, doc).message(), c.error) << "input: " << c.text;
  }
}

TEST(DecodeTest, ReadsADocumentThatIsAnArray) {
  std::vector<demo::Item> items;
  ASSERT_TRUE(Decode(R"([{"name":"a"},null])", items).ok());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "a");
  // The path is empty at the top level, so the text has no prefix.
  EXPECT_EQ(Decode(R"({"name":"a"})", items).message(), "expected array, got object");
  EXPECT_NE(Decode(R"([{"name":"a"},)", items).message().find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace jsonread
