#include "testing_util/progress_rows.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace testing_util {
namespace {

// Under ThreadSanitizer the programs run several times slower, and the
// handshakes of one loop can take a good part of the first second: the
// connection up first then has the line to itself. That build counts the
// turns from the second row on and leaves the whole run to the plain one.
#ifdef __SANITIZE_THREAD__
constexpr bool kCountFromSecondRow = true;
#else
constexpr bool kCountFromSecondRow = false;
#endif

}  // namespace

std::vector<std::map<std::string, ConnRow>> ProgressRows(const std::string& out) {
  static const std::regex row(R"(^ *(\d+): conned=\w+ bps=([\d.]+)Mb/s .* io=[\d.]+MiB\((\d+)\)$)");
  std::vector<std::map<std::string, ConnRow>> blocks(1);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) {
      blocks.back()[m[1]] = {std::stod(m[2]), std::stoll(m[3])};
    } else if (line.starts_with("SUM") && !blocks.back().empty()) {
      blocks.emplace_back();
    }
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

void ExpectTurns(const std::string& out, size_t conns, const std::string& input) {
  const auto blocks = ProgressRows(out);
  ASSERT_GE(blocks.size(), 3u) << "input: " << input << "\n" << out;
  const auto& last = blocks.back();
  ASSERT_EQ(last.size(), conns) << "input: " << input << "\n" << out;
  const auto moved = [&](const std::string& id) {
    const int64_t before = kCountFromSecondRow && blocks[0].contains(id) ? blocks[0].at(id).blocks : 0;
    return static_cast<double>(last.at(id).blocks - before);
  };
  double mean = 0;
  for (const auto& [id, conn] : last) mean += moved(id) / static_cast<double>(conns);
  EXPECT_GT(mean, 0) << "input: " << input;
  for (const auto& [id, conn] : last) {
    EXPECT_NEAR(moved(id), mean, 0.1 * mean) << "input: " << input << ", connection " << id << "\n" << out;
  }
  for (size_t second = 1; second < blocks.size(); ++second) {
    for (const auto& [id, conn] : blocks[second]) {
      EXPECT_GT(conn.mbps, 0) << "input: " << input << ", connection " << id << ", second " << second + 1;
    }
  }
}

}  // namespace testing_util
