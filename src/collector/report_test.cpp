/*
 * Drives ParseReport with whole bodies at a fixed clock, and NestingWatch with bodies cut into
 * pieces. Most refusal cases start from a valid record and change one key, so the reason found can
 * come only from that change. The expected reasons pin down the record index, the key and often
 * the byte or character position. Cases at the exact limits stand next to cases one step beyond
 * them.
 */
#include "collector/report.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace collector {
namespace {

// A record as the tool writes it, every key set.
nlohmann::ordered_json ToolRecord() {
  types::ExternalNicInfo info;
  info.Mode = "tx";
  info.SN = "SN1";
  info.BindNIC = "ppp0";
  info.NICBps95 = 95e6;
  info.ExpBps = 100e6;
  // 600 seconds after kReadAt, which is within the day a test may end ahead of the clock.
  info.EndTime = 1700000600;
  info.Extra = R"({"abw_95":1})";
  return info;
}

// The collector's clock as the records are read.
constexpr int64_t kReadAt = 1700000000;

// Builds a JSON array even for a single record, as ParseReport refuses a bare object.
std::string Body(const std::vector<nlohmann::ordered_json>& records) { return nlohmann::ordered_json(records).dump(); }

TEST(ParseReportTest, ReadsWhatTheToolPosts) {
  types::ExternalNicInfo info;
  info.SN = "SN1";
  info.NICBps95 = 95e6;
  info.ExpBpsPercent = 90;
  info.EndTime = 1700000600;
  // The body comes from the tool's own writer rather than from Body, so a key that writer and
  // reader disagree on fails here.
  const base::Result<std::string> body = types::MarshalReport({info, info});
  ASSERT_TRUE(body.ok());
  const auto records = ParseReport(*body, kReadAt);
  ASSERT_TRUE(records.ok()) << records.message();
  ASSERT_EQ(records->size(), 2u);
  // The second record is the one checked, which shows that reading goes on past the first.
  EXPECT_EQ((*records)[1].SN, "SN1");
  EXPECT_EQ((*records)[1].NICBps95, 95e6);
  EXPECT_EQ((*records)[1].ExpBpsPercent, 90);
  EXPECT_EQ((*records)[1].EndTime, 1700000600);
}

TEST(ParseReportTest, NullIsNoRecords) {
  const auto records = ParseReport("null", kReadAt);
  ASSERT_TRUE(records.ok()) << records.message();
  EXPECT_TRUE(records->empty());
}

// Covers the three stages in turn: text that does not parse, a document that is no array, and a
// record with a key missing, null or of the wrong type. A null value gives the same reason as an
// absent key.
TEST(ParseReportTest, RefusesWhatIsNotAWholeReport) {
  nlohmann::ordered_json missing = ToolRecord();
  missing.erase("et");
  nlohmann::ordered_json null_value = ToolRecord();
  null_value["sn"] = nullptr;
  nlohmann::ordered_json text_for_number = ToolRecord();
  text_for_number["nbw_95"] = "95000000";
  nlohmann::ordered_json fraction_for_integer = ToolRecord();
  fraction_for_integer["st"] = 1.5;
  nlohmann::ordered_json number_for_text = ToolRecord();
  number_for_text["bnic"] = 0;
  // The last body closes all of its 18 levels and is valid JSON, so depth alone refuses it. The
  // 100000 brackets before it are never closed, yet the reason is the depth, because the parse
  // stops there and does not reach the end of the input.
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      {"", "not JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at byte 1"},
      {"[{]", "not JSON: syntax error while parsing object key - unexpected ']'; expected string literal at byte 3"},
      {"{}", "expected an array of records or null, got object"},
      {"\"x\"", "expected an array of records or null, got string"},
      {"[1]", "record 0: expected object, got number"},
      {Body({ToolRecord(), missing}), "record 1: missing \"et\""},
      {Body({null_value}), "record 0: missing \"sn\""},
      {Body({text_for_number}), "record 0: nbw_95: expected number, got string"},
      {Body({fraction_for_integer}), "record 0: st: expected integer, got number"},
      {Body({number_for_text}), "record 0: bnic: expected string, got number"},
      // Each level would cost memory before any record is read.
      {std::string(100000, '['), "nested deeper than 16 levels"},
      {"[" + std::string(17, '[') + std::string(18, ']'), "nested deeper than 16 levels"},
  };
  for (const auto& c : cases) {
    const auto records = ParseReport(c.body, kReadAt);
    ASSERT_FALSE(records.ok()) << "input: " << c.body;
    EXPECT_NE(records.message().find(c.reason), std::string::npos)
        << "input: " << c.body << "\nerror: " << records.message();
  }
}

// A test may end exactly one day ahead: 1700000000 + 86400 = 1700086400 is taken, 1700086401 is
// not. The int64_t extremes show that the time checks do not overflow: the largest "et" is still
// refused, and the smallest "st" is taken, since start times are compared and not tested for sign.
TEST(ParseReportTest, RefusesRecordsThatCannotBeTrue) {
  constexpr int64_t kDay = 86400;
  const struct {
    const char* key;
    nlohmann::ordered_json value;
    // Some reasons stop before the value, so the test does not depend on how a floating-point
    // number is printed.
    const char* reason;  // empty: taken
  } cases[] = {
      {"et", kReadAt + kDay, ""},
      {"et", kReadAt + kDay + 1, "record 0: \"et\" 1700086401 is more than a day in the future"},
      {"et", std::numeric_limits<int64_t>::max(), "is more than a day in the future"},
      {"st", 1700000600, ""},  // the test's end
      {"st", 1700000601, "record 0: \"st\" 1700000601 is after \"et\" 1700000600"},
      {"st", std::numeric_limits<int64_t>::min(), ""},
      {"res", -3, ""},  // a code, not a count
      {"abw", 0, ""},
      {"abw", -1, "record 0: \"abw\" is negative: -1"},
      {"nbw_95", -0.001, "record 0: \"nbw_95\" is negative"},
      {"ebw", -100e6, "record 0: \"ebw\" is negative"},
      {"ebwp", -1, "record 0: \"ebwp\" is negative"},
      {"alr", -0.5, "record 0: \"alr\" is negative"},
      {"bas", -1, "record 0: \"bas\" is negative"},
      {"bnr", -1, "record 0: \"bnr\" is negative"},
      {"tt", -1, "record 0: \"tt\" is negative"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so no earlier change is left in it.
    nlohmann::ordered_json record = ToolRecord();
    record[c.key] = c.value;
    const auto records = ParseReport(Body({record}), kReadAt);
    const std::string input = std::string(c.key) + " " + c.value.dump();
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(records.ok()) << "input: " << input << "\nerror: " << records.message();
    } else {
      ASSERT_FALSE(records.ok()) << "input: " << input;
      EXPECT_NE(records.message().find(c.reason), std::string::npos)
          << "input: " << input << "\nerror: " << records.message();
    }
  }
}

// A refused body's reason names where and what went wrong, never the
// body's own text: it is logged and answered.
TEST(ParseReportTest, ARefusalQuotesNoneOfTheBody) {
  // 900 * 1024 is 921600 bytes. With the two bytes "[\"" before it the unclosed string ends at
  // byte 921602, so the missing quote is reported at 921603. In the last case 2 + 10 bytes put the
  // control character at 13.
  const std::string secret(900 * 1024, 's');
  const struct {
    std::string name;
    std::string body;
    std::string reason;
  } cases[] = {
      {"a long invalid literal", "[" + secret, "not JSON: syntax error while parsing value - invalid literal at byte 2"},
      {"a number too large", "[1e" + std::string(1000, '9') + "]", "not JSON: a number out of range"},
      {"a string never closed", "[\"" + secret,
       "not JSON: syntax error while parsing value - invalid string: missing closing quote at byte 921603"},
      {"a control character in a string", "[\"" + secret.substr(0, 10) + '\x01',
       "not JSON: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped "
       "to \\u0001 at byte 13"},
  };
  for (const auto& c : cases) {
    const auto records = ParseReport(c.body, kReadAt);
    ASSERT_FALSE(records.ok()) << c.name;
    // The whole message is compared, since a search for a part would miss body text added around
    // it.
    EXPECT_EQ(records.message(), c.reason) << c.name;
  }
}

// Surrounding white space is taken (an SN file written by echo ends in a
// line break); a control character within a text key is not.
TEST(ParseReportTest, RefusesControlCharactersInTextKeys) {
  // The NUL case gives its length, as the string would otherwise end at the NUL, and splits the
  // literal so that "\0" and "7" are not read as one octal escape. Positions count from 0: the NUL
  // in "SN\07" is at 2. The line break in "e" is taken because that key is skipped by the check.
  const struct {
    const char* key;
    std::string value;
    const char* reason;  // empty: taken
  } cases[] = {
      {"sn", "SN7\n", ""},
      {"sn", " SN7\t", ""},
      {"sn", std::string("SN\0" "7", 4), "record 0: \"sn\" holds a control character at 2"},
      {"bnic", "ppp\n0", "record 0: \"bnic\" holds a control character at 3"},
      {"snic", "eth0\x7f", "record 0: \"snic\" holds a control character at 4"},
      {"mode", "t\x1bx", "record 0: \"mode\" holds a control character at 1"},
      {"e", "{\"abw_95\":\n1}", ""},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json record = ToolRecord();
    record[c.key] = c.value;
    const auto records = ParseReport(Body({record}), kReadAt);
    // Dumped as JSON so that control characters show up as escapes in a failure message.
    const std::string input = std::string(c.key) + " " + nlohmann::json(c.value).dump();
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(records.ok()) << "input: " << input << "\nerror: " << records.message();
    } else {
      ASSERT_FALSE(records.ok()) << "input: " << input;
      EXPECT_EQ(records.message(), c.reason) << "input: " << input;
    }
  }
}

// Depth, the open string and a pending backslash must all carry over from one piece to the next.
// In "deeper across pieces" the depth is 10, then 11, and the sixth bracket of the last piece
// makes it 17. In the last case a backslash ends one piece, so the quote that starts the next does
// not close the string.
TEST(NestingWatchTest, RefusesWhatGoesDeeperThanAReportCan) {
  // Given twice in one case: the closing brackets must bring the depth back to 0, or the second
  // round would be refused.
  const std::string deepest = std::string(16, '[') + std::string(16, ']');
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool taken;
  } cases[] = {
      {"a report", {"[{\"sn\":\"SN1\"},{\"e\":\"{\\\"abw_95\\\":1}\"}]"}, true},
      {"as deep as allowed", {deepest, deepest}, true},
      {"one level deeper", {std::string(17, '[')}, false},
      {"deeper across pieces", {std::string(10, '['), "{\"a\":", std::string(7, '[')}, false},
      {"brackets within a string", {"[\"" + std::string(40, '[') + "\"]"}, true},
      {"an escaped quote keeps the string open", {"[\"\\\"" + std::string(20, '{'), "\"]"}, true},
      {"a string split between pieces", {"[\"[[[[[[[[", "[[[[[[[[[[\\", "\"[[[[\"]"}, true},
  };
  for (const auto& c : cases) {
    NestingWatch watch;
    bool taken = true;
    // Take is called first, so the watch sees each piece, and one refusal keeps the result false.
    for (const std::string& piece : c.pieces) taken = watch.Take(piece) && taken;
    EXPECT_EQ(taken, c.taken) << c.name;
  }
}

// ReadRecord looks up the keys it knows and never walks the object's own, so a newer tool may add
// keys without being refused.
TEST(ParseReportTest, IgnoresKeysItDoesNotKnow) {
  nlohmann::ordered_json record = ToolRecord();
  record["new_key"] = 1;
  const auto records = ParseReport(Body({record}), kReadAt);
  ASSERT_TRUE(records.ok()) << records.message();
  EXPECT_EQ(records->size(), 1u);
}

}  // namespace
}  // namespace collector
