/*
 * Fills an RxCtx with known values, parses the JSON that String() gives, and checks the order of
 * the keys and the form of several values. Parsing into ordered_json matters: plain json sorts its
 * keys and would hide a change of order.
 */
#include "rx/rx_ctx.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace rx {
namespace {

// The context is logged as this text at the start of every attempt.
TEST(RxCtxTest, StringNamesEveryFieldInOrder) {
  RxCtx ctx;
  ctx.Source = "agent";
  ctx.Binds = {{.Nic = "ppp0", .Ip = "", .StatNic = "ppp0"}};
  ctx.Bandwidth = units::Size(100000000);
  ctx.Percent = 50;
  ctx.Duration = std::chrono::seconds(59);
  ctx.WaveCtx = {.Enable = true, .MinDivMax = 0.5, .Hiptime = 9};
  ctx.Mode = Mode::kCdnUrl;
  ctx.IpP = netutil::IpProto("ipv4");
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(ctx.String());

  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "report", "bindinfos", "bw", "percent", "bs", "count", "dur",
                                            "wave", "stat", "mode", "ip_proro", "server", "file_v2", "jsonFormat",
                                            "quiet"}));
  EXPECT_EQ(j["bindinfos"].dump(), R"([{"nic":"ppp0","ip":"","stat_nic":"ppp0"}])");
  EXPECT_EQ(j["wave"].dump(), R"({"enable":true,"mindivmax":0.5,"hiptime":9})");
  // The duration is written as a count of nanoseconds: 59 s gives 59 * 1000000000.
  EXPECT_EQ(j["dur"], 59000000000);
  EXPECT_EQ(j["bw"], 100000000);
  EXPECT_EQ(j["mode"], 2);
  EXPECT_EQ(j["ip_proro"], "ipv4");
}

}  // namespace
}  // namespace rx
