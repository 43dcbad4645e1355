/*
 * Pins the exact JSON text of report records and of BitpsDetail, byte for byte, so a renamed key,
 * a changed order or a different number format fails. Filled and a default record are compared
 * with the literals kFilled and kEmpty, alone and together in one array. The failure cases put a
 * non-finite double into one field and check the error text.
 */
#include "types/external_nic_info.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/bitps_detail.h"

namespace types {
namespace {

// Every field set to a value of its own, so a swapped key shows.
ExternalNicInfo Filled() {
  ExternalNicInfo i;
  i.ID = "id1";
  i.From = "agent";
  i.Mode = "tx";
  i.IPProto = "ipv4";
  i.Result = 3;
  i.SN = "SN123";
  i.BindNIC = "ppp0";
  i.BindIP = "192.0.2.10";
  i.StatNIC = "eth0";
  i.AppBps = 1.5;
  i.Bps95 = 2.5;
  i.BpsMax = 3.5;
  i.BpsMdev = 4.5;
  i.NICBps = 5.5;
  i.NICBps95 = 6.5;
  i.NICBpsMax = 7.5;
  i.NICBpsMdev = 8.5;
  // A whole number in a double field: it must appear as 100000000.0, while the int64_t percentage
  // below stays 90.
  i.ExpBps = 100000000;
  i.ExpBpsPercent = 90;
  i.MaxLossRate = 0.25;
  i.AvgLossRate = 0.125;
  i.MaxRetransRate = 0;
  i.AvgRetransRate = 0;
  i.BytesAppSend = 11;
  i.BytesAppRecv = 12;
  i.BytesNicSend = 13;
  i.BytesNicRecv = 14;
  i.StartTime = 1700000000;
  i.EndTime = 1700000600;
  // Deliberately not EndTime minus StartTime, which is 600, so the expected text shows that the
  // field is copied and not computed.
  i.TotalTime = 598;
  i.TcpCCA = "bbr";
  // JSON text inside a string field, so its quotes must come out escaped in the record.
  i.Extra = R"({"abw_95":2.5})";
  return i;
}

// One record without the array brackets, so that the cases can join it with others. The adjacent
// raw strings form a single line without spaces.
const char kFilled[] =
    R"({"id":"id1","f":"agent","mode":"tx","ipp":"ipv4","res":3,"sn":"SN123","bnic":"ppp0","bip":"192.0.2.10",)"
    R"("snic":"eth0","abw":1.5,"abw_95":2.5,"abw_max":3.5,"abw_mdev":4.5,"nbw":5.5,"nbw_95":6.5,"nbw_max":7.5,)"
    R"("nbw_mdev":8.5,"ebw":100000000.0,"ebwp":90,"mlr":0.25,"alr":0.125,"mrtr":0.0,"artr":0.0,"bas":11,"bar":12,)"
    R"("bns":13,"bnr":14,"st":1700000000,"et":1700000600,"tt":598,"tcca":"bbr","e":"{\"abw_95\":2.5}"})";

// A default record still has every key: strings are "", integers 0 and doubles 0.0.
const char kEmpty[] =
    R"({"id":"","f":"","mode":"","ipp":"","res":0,"sn":"","bnic":"","bip":"","snic":"","abw":0.0,"abw_95":0.0,)"
    R"("abw_max":0.0,"abw_mdev":0.0,"nbw":0.0,"nbw_95":0.0,"nbw_max":0.0,"nbw_mdev":0.0,"ebw":0.0,"ebwp":0,)"
    R"("mlr":0.0,"alr":0.0,"mrtr":0.0,"artr":0.0,"bas":0,"bar":0,"bns":0,"bnr":0,"st":0,"et":0,"tt":0,"tcca":"",)"
    R"("e":""})";

TEST(MarshalReportTest, CompactArrayWithEveryKeyInOrder) {
  struct Case {
    std::string name;
    std::vector<ExternalNicInfo> infos;
    std::string want;
  };
  // The expected bodies add brackets and commas by hand around the two literals; only the case
  // without records has no brackets.
  const std::vector<Case> cases = {
      {"no records", {}, "null"},
      {"one record", {Filled()}, std::string("[") + kFilled + "]"},
      {"empty fields are written too", {ExternalNicInfo{}}, std::string("[") + kEmpty + "]"},
      {"records keep their order", {Filled(), ExternalNicInfo{}}, std::string("[") + kFilled + "," + kEmpty + "]"},
  };
  for (const Case& c : cases) {
    const base::Result<std::string> body = MarshalReport(c.infos);
    ASSERT_TRUE(body.ok()) << "input: " << c.name << ": " << body.message();
    EXPECT_EQ(*body, c.want) << "input: " << c.name;
  }
}

TEST(MarshalReportTest, FailsOnRatesThatAreNotNumbers) {
  ExternalNicInfo info = Filled();
  info.NICBps = std::numeric_limits<double>::infinity();
  // The bad record comes second, so the check has to go past a good one, and no partial body is
  // returned.
  const base::Result<std::string> body = MarshalReport({Filled(), info});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.message(), "unsupported value: +Inf");
}

TEST(BitpsDetailTest, CompactTextKeysInOrder) {
  // The closing brace is left off so that each case can either end the object or append the
  // delivered keys first.
  const std::string spread = R"({"abw_95":95000000.0,"abw_max":99000000.5,"abw_mdev":1234.25,)"
                             R"("nbw_95":96000000.0,"nbw_max":100000000.0,"nbw_mdev":0.0)";
  struct Case {
    std::string name;
    std::optional<BitpsDetail::Delivery> delivered;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no delivered figures", std::nullopt, spread + "}"},
      {"an upload the node reported on", BitpsDetail::Delivery{48500000, 0.25},
       spread + R"(,"dbw":48500000.0,"dlr":0.25})"},
  };
  for (const Case& c : cases) {
    // Aggregate initialization goes by position, so reordering the members of BitpsDetail would
    // change which key gets which number.
    const BitpsDetail detail{95000000, 99000000.5, 1234.25, 96000000, 100000000, 0, c.delivered};
    const base::Result<std::string> text = Marshal(detail);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.message();
    EXPECT_EQ(*text, c.want) << c.name;
  }

  // The NaN sits in BpsMdev, the third member, behind two finite figures.
  const BitpsDetail broken{0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, std::nullopt};
  const base::Result<std::string> failed = Marshal(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "unsupported value: NaN");
}

}  // namespace
}  // namespace types
