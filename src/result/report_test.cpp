/*
 * Checks how a line's result becomes a report record and how records are posted. The record test
 * fills both sides of one result with different numbers, so a figure taken from the wrong side
 * shows up. The posting tests talk to a fake collector, or to an endpoint that can't be reached,
 * and mostly judge by captured log messages and received requests, because PostReport returns
 * nothing. Tests that loop take a fresh log for each case, so messages don't carry over.
 */
#include "result/report.h"

#include <gtest/gtest.h>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "testing_util/captured_log.h"

namespace result {
namespace {

constexpr char kPath[] = "/report";

// A record reports one side of the line's result: what it sent for "tx",
// what it received for "rx".
TEST(NewReportRecordTest, TakesTheSideOfItsMode) {
  // The receive side is ten times the send side, field by field, so a mix-up can't pass by chance.
  Result r;
  r.Code = 2;
  r.Nic = "ppp0";
  r.SendBitps = 1;
  r.SendBitps95 = 2;
  r.SendNicBitps = 3;
  r.SendNicBitpsMax = 4;
  r.RecvBitps = 10;
  r.RecvBitps95 = 20;
  r.RecvNicBitps = 30;
  r.RecvNicBitpsMax = 40;
  r.SumSendByte = 5;
  r.SumRecvByte = 50;
  struct Case {
    std::string mode;
    double app, app95, nic, nicMax;
    // Compared as exact text, so key order and the ".0" on whole numbers count. The zeros are the
    // maximum and deviation figures that this test leaves unset in the result.
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"tx", 1, 2, 3, 4,
       R"({"abw_95":2.0,"abw_max":0.0,"abw_mdev":0.0,"nbw_95":0.0,"nbw_max":4.0,"nbw_mdev":0.0})"},
      {"rx", 10, 20, 30, 40,
       R"({"abw_95":20.0,"abw_max":0.0,"abw_mdev":0.0,"nbw_95":0.0,"nbw_max":40.0,"nbw_mdev":0.0})"},
  };
  for (const Case& c : cases) {
    const LineReport line{.mode = c.mode, .from = "agent", .ipProto = "ipv4", .bindNic = "eth1", .bindIp = "192.0.2.1",
                          .expBps = 100000000, .expPercent = 50, .start = 100, .end = 160};
    const types::ExternalNicInfo info = NewReportRecord(r, line, "SN1", "bbr");
    EXPECT_EQ(info.Mode, c.mode);
    EXPECT_EQ(info.AppBps, c.app) << "input: " << c.mode;
    EXPECT_EQ(info.Bps95, c.app95) << "input: " << c.mode;
    EXPECT_EQ(info.NICBps, c.nic) << "input: " << c.mode;
    EXPECT_EQ(info.NICBpsMax, c.nicMax) << "input: " << c.mode;
    EXPECT_EQ(info.Extra, c.extra) << "input: " << c.mode;
    // Both byte counts go out whatever the side.
    EXPECT_EQ(info.BytesAppSend, 5);
    EXPECT_EQ(info.BytesAppRecv, 50);
    EXPECT_EQ(info.Result, 2);
    EXPECT_EQ(info.StatNIC, "ppp0");
    EXPECT_EQ(info.BindNIC, "eth1");
    // The bandwidth goes out as given, 100000000 and not 50000000: the percentage travels beside
    // it and isn't applied.
    EXPECT_EQ(info.ExpBps, 100000000.0);
    EXPECT_EQ(info.ExpBpsPercent, 50);
    EXPECT_EQ(info.SN, "SN1");
    EXPECT_EQ(info.TcpCCA, "bbr");
  }
}

TEST(PostReportTest, AcceptsOnly200And206) {
  struct Case {
    int status;
    std::vector<std::string> errors;
  };
  // 204 is a success in HTTP, yet it must be logged as an error here just as 500 is.
  const std::vector<Case> cases = {
      {200, {}},
      {206, {}},
      {204, {"unexpected response code: 204"}},
      {500, {"unexpected response code: 500"}},
  };
  for (const Case& c : cases) {
    fakedispatch::FakeDispatch collector;
    collector.Script(kPath, {{c.status, "ignored"}});
    testing_util::CapturedLog log;
    types::ExternalNicInfo record;
    record.Mode = "tx";
    PostReport(log.logger(), "tx", collector.Root() + kPath, {record, record});

    EXPECT_EQ(log.Messages("error"), c.errors) << "input: " << c.status;
    const std::vector<fakedispatch::Request> got = collector.Requests();
    // Exactly one request, also after a refused status: a failed post isn't repeated.
    ASSERT_EQ(got.size(), 1u) << "input: " << c.status;
    EXPECT_EQ(got[0].content_type, "") << "input: " << c.status;  // the body goes out bare
    ASSERT_TRUE(got[0].json.is_array()) << "input: " << c.status;
    EXPECT_EQ(got[0].json.size(), 2u);
  }
}

// The two commands introduce the posted records differently: only the
// download command writes a space after "res:".
TEST(PostReportTest, LogsTheRecordsInTheCommandsWords) {
  struct Case {
    std::string mode;
    std::string label;
  };
  const std::vector<Case> cases = {{"tx", ", res:"}, {"rx", ", res: "}};
  for (const Case& c : cases) {
    fakedispatch::FakeDispatch collector;
    collector.Script(kPath, {{200, ""}});
    testing_util::CapturedLog log;
    types::ExternalNicInfo record;
    record.Mode = c.mode;
    PostReport(log.logger(), c.mode, collector.Root() + kPath, {record});
    ASSERT_EQ(collector.Requests().size(), 1u) << "input: " << c.mode;
    // The expected log line is built from the body the collector received, which ties the logged
    // text to the posted bytes without spelling the JSON out here.
    const std::string posted = collector.Requests()[0].body;
    EXPECT_EQ(log.Messages("info"), std::vector<std::string>{"report to " + collector.Root() + kPath + c.label + posted})
        << "input: " << c.mode;
  }
}

TEST(PostReportTest, NoRecordsPostNull) {
  fakedispatch::FakeDispatch collector;
  collector.Script(kPath, {{200, ""}});
  PostReport(common::Logger(), "tx", collector.Root() + kPath, {});
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(collector.Requests()[0].body, "null");
}

TEST(PostReportTest, UnreachableEndpointIsLogged) {
  // Either URL must end in exactly one error. Only the prefix is compared, since the rest of the
  // message depends on the cause.
  fakedispatch::ClosedPort closed;
  for (const std::string& url : {"http://" + closed.Address() + kPath, std::string()}) {
    testing_util::CapturedLog log;
    PostReport(log.logger(), "rx", url, {});
    const std::vector<std::string> errors = log.Messages("error");
    ASSERT_EQ(errors.size(), 1u) << "input: " << url;
    EXPECT_TRUE(errors[0].starts_with("post speedtest res error: ")) << "input: " << url << ": " << errors[0];
  }
}

}  // namespace
}  // namespace result
