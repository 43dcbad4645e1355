/*
 * Performs transfers, most of them against a local HTTP server, and checks what Easy reports
 * afterwards: status code, status text, body and error text. The fixture holds a server with two
 * routes, one redirecting to the other. Each test builds its transfer with Easy::New, stops if
 * that failed, and performs it on its own thread.
 */
#include "httpreq/easy.h"

#include <httplib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/ns_http_server.h"

namespace httpreq {
namespace {

// /moved redirects to /final, which answers 201 with the request's
// "req_sn" header as its body.
void routes(httplib::Server& server) {
  // set_redirect answers 302 unless told otherwise, the code that the case without redirects
  // expects.
  server.Get("/moved", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/final"); });
  server.Get("/final", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_content(request.get_header_value("req_sn"), "text/plain");
  });
}

class EasyTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(server_.Port(), 0); }

  std::string Url(const std::string& path) const { return server_.Url(path); }

  testing_util::NsHttpServer server_{"", "127.0.0.1", routes};
};

TEST_F(EasyTest, FollowsRedirectsOnlyWhenAsked) {
  struct Case {
    long max_redirects;
    long code;
    std::string status;
    std::string body;  // of the final answer
  };
  // With 10 redirects allowed the 302 is followed and the 201 from /final is reported; with 0 the
  // 302 is itself the final answer.
  const std::vector<Case> cases = {{10, 201, "201 Created", "sn-7"}, {0, 302, "302 Found", ""}};
  for (const Case& c : cases) {
    std::string body;  // of the final answer
    std::vector<std::string> status_lines;
    // The callbacks hold references to body and status_lines, which are declared first so that
    // they outlive the transfer.
    base::Result<std::unique_ptr<Easy>> easy = Easy::New(
        {.url = Url("/moved"), .headers = {"req_sn: sn-7"}, .max_redirects = c.max_redirects},
        [&body](const char* data, size_t size) {
          body.append(data, size);
          return size;
        },
        [&status_lines](std::string_view line) {
          if (line.starts_with("HTTP/")) status_lines.emplace_back(line);
        });
    ASSERT_TRUE(easy.ok()) << easy.message();
    const CURLcode code = curl_easy_perform((*easy)->get());
    ASSERT_EQ(code, CURLE_OK) << "input: " << c.max_redirects << " " << (*easy)->ErrorText();
    EXPECT_EQ((*easy)->ResponseCode(), c.code) << "input: " << c.max_redirects;
    EXPECT_EQ((*easy)->StatusText(), c.status) << "input: " << c.max_redirects;
    // Header lines of each answer reach the callback: 302 then 201 makes two status lines, the 302
    // alone makes one.
    EXPECT_EQ(status_lines.size(), c.max_redirects == 0 ? 1u : 2u) << "input: " << c.max_redirects;
    if (c.max_redirects != 0) {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST_F(EasyTest, WithoutABodyCallbackTheBodyIsDropped) {
  // With no on_body given, curl succeeds only if onBody still reports the one byte of "x" as
  // taken.
  base::Result<std::unique_ptr<Easy>> easy = Easy::New({.url = Url("/final"), .headers = {"req_sn: x"}});
  ASSERT_TRUE(easy.ok()) << easy.message();
  EXPECT_EQ(curl_easy_perform((*easy)->get()), CURLE_OK) << (*easy)->ErrorText();
  EXPECT_EQ((*easy)->ResponseCode(), 201);
}

TEST_F(EasyTest, AFailedTransferLeavesItsErrorText) {
  // Nothing is expected to listen on port 1, so the connection fails before any answer and the
  // code stays 0.
  base::Result<std::unique_ptr<Easy>> easy = Easy::New({.url = "http://127.0.0.1:1/", .headers = {}});
  ASSERT_TRUE(easy.ok()) << easy.message();
  EXPECT_NE(curl_easy_perform((*easy)->get()), CURLE_OK);
  EXPECT_NE(std::string((*easy)->ErrorText()), "");
  EXPECT_EQ((*easy)->ResponseCode(), 0);
}

}  // namespace
}  // namespace httpreq
