/*
 * Checks that MutilResult prints a single result as Result itself would, joins several as text or
 * wraps them in one JSON object, and keeps everything added from many threads. The expected texts
 * are built from each Result's own print, so these tests pin down the wrapping and the order, not
 * the format of a single result.
 */
#include "result/mutil_result.h"

#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace result {
namespace {

// The figures are the same for each result, so two of them differ only in NIC and code.
Result Line(const std::string& nic, int64_t code) {
  Result r;
  r.Nic = nic;
  r.Code = code;
  r.SendBitps = 8000000;
  r.Interval = 10;
  return r;
}

std::string Own(const Result& r, bool json, const std::string& direction) {
  std::ostringstream out;
  EXPECT_TRUE(r.Print(json, direction, out).ok());
  return out.str();
}

// `text` (no final newline) with every line pushed right by `n` spaces.
std::string Indented(std::string text, int n) {
  const std::string pad(n, ' ');
  // The search resumes just after the newline it found, so none is handled twice: "a\nb" with n =
  // 2 becomes "  a\n  b".
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) text.insert(at + 1, pad);
  return pad + text;
}

std::string Printed(const MutilResult& all, bool json, const std::string& direction) {
  std::ostringstream out;
  all.Print(json, direction, out);
  return out.str();
}

TEST(MutilResultTest, PrintFormats) {
  const Result a = Line("eth0", 0);
  const Result b = Line("ppp1", 1);
  const std::string a_json = Own(a, true, "tx");
  const std::string b_json = Own(b, true, "tx");
  struct Case {
    std::string name;
    std::vector<Result> rlts;
    bool json;
    std::string direction;
    std::string want;
  };
  // The cases with several results add b before a, so sorting by NIC or code would show up. The
  // JSON case cuts the last newline off each own print, because a comma or the closing bracket
  // follows there.
  const std::vector<Case> cases = {
      {"one result, text, is its own print", {a}, false, "rx", Own(a, false, "rx")},
      {"one result, JSON, is its own print", {a}, true, "tx", a_json},
      {"several as text, in order", {b, a}, false, "tx", Own(b, false, "tx") + Own(a, false, "tx")},
      {"none as text", {}, false, "tx", ""},
      {"none as JSON", {}, true, "tx", "{\n  \"Logger\": {},\n  \"rlts\": null\n}\n"},
      {"several as JSON, in order",
       {b, a},
       true,
       "tx",
       "{\n  \"Logger\": {},\n  \"rlts\": [\n" + Indented(b_json.substr(0, b_json.size() - 1), 4) + ",\n" +
           Indented(a_json.substr(0, a_json.size() - 1), 4) + "\n  ]\n}\n"},
  };
  for (const Case& c : cases) {
    MutilResult all;
    for (const Result& r : c.rlts) all.Add(r);
    EXPECT_EQ(Printed(all, c.json, c.direction), c.want) << "input: " << c.name;
  }
}

TEST(MutilResultTest, JSONThatCannotBeEncodedIsLoggedNotPrinted) {
  std::mutex mu;
  std::vector<std::string> lines;
  const common::Logger logger = common::NewLogger(common::Level::kInfo, [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  Result broken = Line("eth0", 0);
  // JSON has no form for NaN, so encoding any list that holds this result fails.
  broken.RecvBitps = std::numeric_limits<double>::quiet_NaN();

  MutilResult one(logger);
  one.Add(broken);
  EXPECT_EQ(Printed(one, true, "tx"), "");
  EXPECT_TRUE(lines.empty()) << "a single result's failure is dropped";

  MutilResult several(logger);
  several.Add(Line("ppp1", 0));
  several.Add(broken);
  // The first result could be encoded by itself, but the list is encoded as a whole, so nothing is
  // printed.
  EXPECT_EQ(Printed(several, true, "tx"), "");
  ASSERT_EQ(lines.size(), 1u);
  const auto entry = nlohmann::json::parse(lines.front());
  EXPECT_EQ(entry.at("level"), "warn");
  EXPECT_EQ(entry.at("msg"), "marshal result failed: unsupported value: NaN");
}

TEST(MutilResultTest, AddFromManyTasks) {
  MutilResult all;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&all, t] {
      for (int i = 0; i < 50; ++i) all.Add(Line("eth" + std::to_string(t), i));
    });
  }
  for (std::thread& task : tasks) task.join();
  // Eight tasks add 50 results each. The order between tasks is not fixed, so only the count is
  // checked.
  EXPECT_EQ(all.Rlts().size(), 400u);
}

}  // namespace
}  // namespace result
