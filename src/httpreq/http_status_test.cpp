/*
 * Table tests for turning status lines into short texts and for looking up standard phrases by
 * code.
 */
#include "httpreq/http_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpreq {
namespace {

TEST(StatusTextTest, AddsTheStandardPhraseWhenNoneCame) {
  struct Case {
    std::string line;
    std::string text;
  };
  // A phrase is added only to a code that has one: 404 gains "Not Found", 599 stays bare with its
  // trailing blank cut, and abc passes through unchanged. A line with nothing after the version
  // gives an empty text.
  const std::vector<Case> cases = {
      {"HTTP/1.1 502 Bad Gateway\r\n", "502 Bad Gateway"},
      {"HTTP/2 502 \r\n", "502 Bad Gateway"},  // how libcurl hands on an HTTP/2 status
      {"HTTP/2 200\r\n", "200 OK"},
      {"HTTP/1.1 404\r\n", "404 Not Found"},
      {"HTTP/3 503 \r\n", "503 Service Unavailable"},
      {"HTTP/1.1 503 Try Later\r\n", "503 Try Later"},  // the server's own phrase stays
      {"HTTP/1.1 200 OK", "200 OK"},
      {"HTTP/1.1 599 \r\n", "599"},  // no standard phrase to add
      {"HTTP/1.1 abc\r\n", "abc"},
      {"HTTP/1.1\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusText(c.line), c.text) << "input: " << c.line;
}

TEST(ReasonPhraseTest, KnowsTheRegisteredCodes) {
  struct Case {
    long code;
    std::string phrase;
  };
  // The last row holds codes without a phrase: 0 and 600 lie outside 100 to 599, 299 lies inside
  // but is unassigned.
  const std::vector<Case> cases = {
      {100, "Continue"},          {200, "OK"},        {206, "Partial Content"},
      {302, "Found"},             {404, "Not Found"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {504, "Gateway Timeout"},
      {0, ""},                    {299, ""},          {600, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonPhrase(c.code), c.phrase) << "input: " << c.code;
}

}  // namespace
}  // namespace httpreq
