/*
 * Checks the hints and the generated script against the program's real command tree, so that a
 * change to the options cannot leave the completion behind unnoticed.
 */
#include "docgen/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cmd/app.h"

namespace docgen {
namespace {

bool HasOption(const cli::Command& command, const std::string& name) {
  return std::any_of(command.flags.begin(), command.flags.end(), [&](const cli::Flag& f) { return f.name == name; });
}

// A hint whose option was renamed would silently stop completing.
TEST(CompletionTest, EveryValueHintNamesAnOption) {
  const cli::App app = cmd::NewApp(nullptr, nullptr);
  for (const ValueHint& hint : ValueHints()) {
    // Only the commands' own lists are searched, so a global option counts only where the tree has
    // copied it into a command.
    const bool found = std::any_of(app.commands.begin(), app.commands.end(), [&](const cli::Command& c) {
      return (hint.command.empty() || hint.command == c.name) && HasOption(c, hint.option);
    });
    EXPECT_TRUE(found) << "input: " << hint.command << " " << hint.option;
  }
}

TEST(CompletionTest, ScriptKnowsEveryCommandAndRegistersItself) {
  const cli::App app = cmd::NewApp(nullptr, nullptr);
  const std::string script = BashCompletion(app);
  for (const cli::Command& command : app.commands) {
    // The newline and indent tie the match to a branch of the script's case over scopes; value
    // branches have quoted patterns instead.
    EXPECT_NE(script.find("\n        " + command.name + ") words=\""), std::string::npos) << "input: " << command.name;
  }
  EXPECT_NE(script.find("\"rx mode\") _speedtest_words=\"remoteUrl remote_url rx_server cdn_url\""), std::string::npos);
  EXPECT_TRUE(script.ends_with("complete -F _speedtest speedtest\n"));
  // This relies on no command, option or hint containing an @ itself.
  EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left unfilled";
}

}  // namespace
}  // namespace docgen
