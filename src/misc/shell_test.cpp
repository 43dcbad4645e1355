#include "misc/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing_util/program.h"

namespace misc {
namespace {

// The quoted word must reach the program as one argument, unchanged.
TEST(ShellQuote, ShPassesTheWordOnUnchanged) {
  const std::vector<std::string> words = {
      "", "plain", "with space", "it's", "''", "$HOME", "`id`", "a\"b", "back\\slash", "*", "new\nline", "-n"};
  for (const auto& word : words) {
    const auto run = testing_util::RunProgram({"/bin/sh", "-c", "printf '[%s]' " + ShellQuote(word)});
    ASSERT_EQ(run.exit_status, 0) << "input: " << word << " stderr: " << run.err;
    EXPECT_EQ(run.out, "[" + word + "]") << "input: " << word;
  }
}

}  // namespace
}  // namespace misc
