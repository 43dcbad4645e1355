/*
 * Checks the signed authentication message from both ends: what NewAuthMsg builds and what
 * VerifyAuthMsg accepts or refuses. The fixture installs a fixed salt and an SN file under a
 * temporary host root, so results depend only on the test's input and the clock. Signatures are
 * compared with those of the openssl command line, which keeps the code from being tested against
 * itself. Refusals are told apart by message: a wrong signature has one fixed text, a body that
 * does not decode has another.
 */
#include "auth/auth_msg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/host_paths.h"
#include "settings/settings.h"
#include "testing_util/program.h"
#include "testing_util/temp_dir.h"

namespace auth {
namespace {

// Used by the installed settings and by OpensslSign alike; the two signatures agree only while
// both read this constant.
constexpr char kTestSalt[] = "00112233445566778899aabbccddeeff";

// Installs a known SN and salt for the test and puts the defaults back after.
class AuthMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s = settings::Defaults();
    s.sn_salt = kTestSalt;
    settings::Install(s);
    // The trailing newline makes each message pass through the trimming in readSN; the signed SN
    // is "ABC_123".
    host_.Write("etc/mestra/miner_sn", "ABC_123\n");
    base::SetHostRoot(host_.path());
  }
  // Settings and host root are process-wide, so what is left here would leak into later tests.
  void TearDown() override {
    base::SetHostRoot("");
    settings::Install(settings::Defaults());
  }

  testing_util::TempDir host_;
};

// The same signature computed by the openssl command line.
std::string OpensslSign(const std::string& sn, int64_t ts) {
  // The text travels in an environment variable, so the shell does not interpret spaces or
  // newlines in it, and printf '%s' adds no newline. -binary matters: the MD5 runs over the raw
  // digest bytes, not their hexadecimal form.
  const auto run = testing_util::RunProgram(
      {"/bin/sh", "-c", "printf '%s' \"$T\" | openssl dgst -sha512 -binary | openssl dgst -md5 -r"},
      {{"T", sn + std::to_string(ts) + kTestSalt}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // With -r the digest comes first on the line; MD5's 16 bytes make 32 hexadecimal characters.
  return run.out.substr(0, 32);
}

TEST_F(AuthMsgTest, CalcSignMatchesOpenssl) {
  struct Case {
    std::string sn;
    int64_t ts;
  };
  const std::vector<Case> cases = {
      {"ABC_123", 1700000000}, {"", 0}, {"ZUNO_edge_01_a\n", -42}, {"sn with spaces_", INT64_MAX}, {"SN_\xc3\xa9", 1}};
  for (const auto& c : cases) {
    const std::string sign = CalcSign(c.sn, c.ts);
    EXPECT_EQ(sign, OpensslSign(c.sn, c.ts)) << "input: " << c.sn << " " << c.ts;
    // A second call must repeat the result, as the signature depends on nothing but its arguments
    // and the salt.
    EXPECT_EQ(sign, CalcSign(c.sn, c.ts)) << "input: " << c.sn << " " << c.ts;
  }
}

TEST_F(AuthMsgTest, NewAuthMsgIsCompactJsonSignedNow) {
  // Readings on both sides bracket the stamp, so the test holds even when a second ticks over in
  // between.
  const int64_t before = base::UnixNow();
  const auto msg = NewAuthMsg();
  const int64_t after = base::UnixNow();
  ASSERT_TRUE(msg.ok()) << msg.message();
  // The matches point into *msg, so msg has to stay alive and unchanged while m is used.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*msg, m, std::regex(R"re(\{"sn":"ABC_123","ts":(\d+),"sign":"([0-9a-f]{32})"\})re")))
      << *msg;
  const int64_t ts = std::stoll(m[1]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(m[2], OpensslSign("ABC_123", ts));
}

TEST_F(AuthMsgTest, NewAuthMsgNeverLogsTheSalt) {
  std::vector<std::string> lines;
  const auto log = common::NewLogger(common::Level::kDebug, [&lines](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(NewAuthMsg(log).ok());
  // Without this the loop would pass on an empty log; at debug level at least the masked SN line
  // from CheckSN is expected.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find(kTestSalt), std::string::npos) << line;
}

TEST_F(AuthMsgTest, VerifyAcceptsAFreshMessage) {
  const auto msg = NewAuthMsg();
  ASSERT_TRUE(msg.ok()) << msg.message();
  const base::Status verified = VerifyAuthMsg(*msg);
  EXPECT_TRUE(verified.ok()) << verified.message();
}

TEST_F(AuthMsgTest, VerifyChecksOnlyTheSignatureOfTheMessagesOwnFields) {
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Valid for OTHER_SN at 5 only: the row that reuses it with ts 6 must fail. OTHER_SN is not this
  // host's SN, which shows that the verifier does not compare the two.
  const std::string sign = CalcSign("OTHER_SN", 5);
  struct Case {
    std::string msg;
    bool ok;
  };
  // An empty object decodes to an empty SN, ts 0 and an empty sign, so it fails at the signature
  // and not in the decoder.
  const std::vector<Case> cases = {
      {R"({"sn":"OTHER_SN","ts":5,"sign":")" + sign + R"("})", true},
      {R"({"sign":")" + sign + R"(","ts":5,"sn":"OTHER_SN","extra":[1]})", true},
      {R"({"ts":7,"sign":")" + CalcSign("", 7) + R"("})", true},  // a missing sn stays empty
      {R"({"sn":"OTHER_SN","ts":-3,"sign":")" + CalcSign("OTHER_SN", -3) + R"("})", true},
      {R"({"sn":"OTHER_SN","ts":5,"sign":")" + upper(sign) + R"("})", false},
      {R"({"sn":"OTHER_SN","ts":6,"sign":")" + sign + R"("})", false},
      {R"({"sn":"OTHER_SN","ts":5,"sign":""})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    const base::Status verified = VerifyAuthMsg(c.msg);
    EXPECT_EQ(verified.ok(), c.ok) << "input: " << c.msg << " error: " << verified.message();
    if (!c.ok) {
      EXPECT_EQ(verified.message(), "verify Auth Msg fail") << "input: " << c.msg;
    }
  }
}

TEST_F(AuthMsgTest, VerifyRejectsWhatDoesNotDecode) {
  // "[1,2]" is valid JSON but no object, and 18446744073709551615 is 2^64 - 1, too large for the
  // signed ts.
  const std::vector<std::string> cases = {
      "",
      "{",
      "[1,2]",
      R"({"sn":1,"ts":5,"sign":"x"})",
      R"({"sn":"A_B","ts":1.5,"sign":"x"})",
      R"({"sn":"A_B","ts":"5","sign":"x"})",
      R"({"sn":"A_B","ts":18446744073709551615,"sign":"x"})",
      R"({"sn":"A_B","ts":5,"sign":"x"} trailing)",
  };
  for (const auto& msg : cases) {
    const base::Status verified = VerifyAuthMsg(msg);
    ASSERT_FALSE(verified.ok()) << "input: " << msg;
    EXPECT_FALSE(verified.message().empty()) << "input: " << msg;
    // A different text proves that the message was refused before any signature was compared.
    EXPECT_NE(verified.message(), "verify Auth Msg fail") << "input: " << msg;
  }
}

// No buffer is distinct from an empty one: "" reaches the decoder and fails there.
TEST_F(AuthMsgTest, VerifyWithoutBufferSaysMsgIsNil) {
  EXPECT_EQ(VerifyAuthMsg(std::nullopt).message(), "msg is nil");
}

}  // namespace
}  // namespace auth
