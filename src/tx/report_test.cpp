/*
 * Runs PostReport against a scripted collector and checks the request that arrived and the
 * messages that were logged. PostReport returns nothing, so the captured log is where a failure
 * shows. The collector and the log are built anew for each status, which lets the tests expect
 * exact counts.
 */
#include "tx/report.h"

#include <gtest/gtest.h>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "testing_util/captured_log.h"

namespace tx {
namespace {

constexpr char kPath[] = "/report";

TEST(PostReportTest, AcceptsOnly200And206) {
  struct Case {
    int status;
    std::vector<std::string> errors;
  };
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
    // The same record twice, so that an array of size 2 below shows both travelled in one request.
    PostReport(log.logger(), collector.Root() + kPath, {record, record});

    EXPECT_EQ(log.Messages("error"), c.errors) << "input: " << c.status;
    const std::vector<fakedispatch::Request> got = collector.Requests();
    ASSERT_EQ(got.size(), 1u) << "input: " << c.status;
    EXPECT_EQ(got[0].content_type, "") << "input: " << c.status;  // the body goes out bare
    ASSERT_TRUE(got[0].json.is_array()) << "input: " << c.status;
    EXPECT_EQ(got[0].json.size(), 2u);
    // Expected for refused statuses too. The text after res: is the body that was sent, not the
    // collector's answer.
    EXPECT_EQ(log.Messages("info"),
              std::vector<std::string>{"report to " + collector.Root() + kPath + ", res:" + got[0].body});
  }
}

// An empty list is still posted, as null and not as [].
TEST(PostReportTest, NoRecordsPostNull) {
  fakedispatch::FakeDispatch collector;
  collector.Script(kPath, {{200, ""}});
  PostReport(common::Logger(), collector.Root() + kPath, {});
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(collector.Requests()[0].body, "null");
}

TEST(PostReportTest, UnreachableEndpointIsLogged) {
  fakedispatch::ClosedPort closed;
  // Both URLs fail before an answer arrives, and each must leave exactly one error.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed.port()) + kPath, std::string()}) {
    testing_util::CapturedLog log;
    PostReport(log.logger(), url, {});
    const std::vector<std::string> errors = log.Messages("error");
    ASSERT_EQ(errors.size(), 1u) << "input: " << url;
    EXPECT_TRUE(errors[0].starts_with("post speedtest res error: ")) << "input: " << url << ": " << errors[0];
  }
}

}  // namespace
}  // namespace tx
