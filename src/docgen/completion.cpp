/*
 * Generates a bash script by joining three fixed pieces of text with case branches made from the
 * option tables, then filling in the @...@ placeholders. One function of the script tells whether
 * an option takes a value in a scope and which words to offer; the other walks the words before
 * the cursor to find the scope, then offers values, options or command names. The fixed pieces
 * open and close the case statements around the branches, so the order in which BashCompletion
 * joins them matters.
 */
#include "docgen/completion.h"

#include <iterator>
#include <utility>

#include "cli/help.h"
#include "docgen/flag_doc.h"
#include "docgen/pages.h"
#include "netutil/ip_proto.h"

namespace docgen {
namespace {

// Marks a value that is a path. The script text in kMain compares against the same literal, so the
// two must change together.
constexpr char kFileWords[] = "<file>";

// The words joined by spaces.
std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

template <size_t N>
std::vector<std::string> Words(const char* const (&spellings)[N]) {
  return {std::begin(spellings), std::end(spellings)};
}

// The first match in table order wins, and an entry with an empty command matches in any scope.
// Null means there is no hint.
const ValueHint* FindHint(const std::string& command, const std::string& option) {
  for (const ValueHint& hint : ValueHints()) {
    if ((hint.command.empty() || hint.command == command) && hint.option == option) return &hint;
  }
  return nullptr;
}

// One case branch per option that takes a value, hidden ones included: the
// script must know them to tell an option's value from a command name.
std::string ValueCases(const std::string& scope, const std::vector<cli::Flag>& flags) {
  std::string cases;
  for (const cli::Flag& flag : flags) {
    // Without a branch, _speedtest_value fails for a boolean, so the word after it is not skipped
    // as its value.
    if (flag.kind == cli::FlagKind::kBool) continue;
    std::string pattern;
    for (const std::string& name : Spellings(flag)) {
      // The script strips up to two leading dashes before its lookup, so the pattern holds the
      // bare name: option mode of command rx becomes "rx mode".
      pattern += (pattern.empty() ? "" : "|") + ("\"" + scope + " " + name.substr(name.find_first_not_of('-')) + "\"");
    }
    const ValueHint* hint = FindHint(scope, flag.name);
    // An option without a hint still gets a branch, with an empty list: its value is recognised
    // but nothing is offered.
    const std::string words = hint == nullptr ? "" : hint->words.empty() ? kFileWords : Joined(hint->words);
    cases += "        " + pattern + ") _speedtest_words=\"" + words + "\" ;;\n";
  }
  return cases;
}

// The words offered where an option may start.
std::string OptionWords(const std::vector<cli::Flag>& flags) {
  std::vector<std::string> words;
  for (const cli::Flag& flag : Visible(flags)) {
    for (const std::string& spelling : Spellings(flag)) words.push_back(spelling);
  }
  for (const std::string& spelling : Words(kHelpSpellings)) words.push_back(spelling);
  return Joined(words);
}

std::string CommandNames(const cli::App& app) {
  std::vector<std::string> names;
  for (const cli::Command& command : app.commands) names.push_back(command.name);
  names.push_back(cli::kHelpCommand);
  return Joined(names);
}

// Ends inside an open case statement, which the branches from ValueCases continue.
constexpr char kHeader[] = R"(# bash completion for @APP@                              -*- shell-script -*-
# Written by speedtest-docgen from the program's option tables.

# Succeeds when option $2 takes a value in scope $1 (the command, or @APP@
# before it) and sets _speedtest_words to its values: a list, "<file>" for a
# path, or nothing for free text.
_speedtest_value() {
    local name=${2#-}
    name=${name#-}
    _speedtest_words=""
    case "$1 $name" in
)";

// Closes the value lookup with a catch-all that returns 1, then opens the main function up to its
// case over scopes. In the loop, valued is set while a value is due: for "rx --mode x" the scope
// becomes rx, --mode sets valued, and x clears it again instead of counting as a positional
// argument. A positional word after the command empties the scope, so no options are offered from
// there on.
constexpr char kMain[] = R"(        *) return 1 ;;
    esac
}

_speedtest() {
    local cur=${COMP_WORDS[COMP_CWORD]} scope=@APP@ option="" valued="" word i
    COMPREPLY=()
    # bash splits "--mode=x" into "--mode" "=" "x".
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == "=" ]]; then valued="="; continue; fi
        if [[ -n $valued ]]; then valued=""; continue; fi
        if [[ $word == -?* ]]; then
            option=$word
            _speedtest_value "$scope" "$word" && valued=$word
            continue
        fi
        # The command name; after it the first positional argument ends the options.
        if [[ $scope == @APP@ ]]; then scope=$word; else scope=""; fi
    done
    if [[ $cur == "=" ]]; then cur=""; valued="="; fi
    if [[ -n $valued ]]; then
        if _speedtest_value "$scope" "$option"; then
            if [[ $_speedtest_words == "<file>" ]]; then
                compopt -o filenames 2>/dev/null || true
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -W "$_speedtest_words" -- "$cur")
            fi
        elif [[ $valued == "=" ]]; then
            mapfile -t COMPREPLY < <(compgen -W "true false" -- "$cur")
        fi
        return
    fi
    local words=""
    case $scope in
        @APP@) if [[ $cur == -* ]]; then words="@APP_OPTIONS@"; else words="@COMMANDS@"; fi ;;
        @HELP@) words="@COMMANDS@" ;;
)";

constexpr char kFooter[] = R"(    esac
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _speedtest @APP@
)";

std::string Filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    // The search resumes behind the inserted value, so a value containing its own key cannot loop
    // forever. The closing @ keeps "@APP@" from matching inside "@APP_OPTIONS@".
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

}  // namespace

const std::vector<ValueHint>& ValueHints() {
  static const std::vector<ValueHint> hints = {
      {"rx", "mode", {"remoteUrl", "remote_url", "rx_server", "cdn_url"}},
      {"", "ipproto", {netutil::kIPv4.str(), netutil::kIPv6.str()}},
      {"", "networkV2Json", {}},
      {"", "direct_v2", {}},
      {"", "direct", {}},
      {"", "config", {}},
      {"rx", "url", {}},
  };
  return hints;
}

std::string BashCompletion(const cli::App& app) {
  std::string script = kHeader;
  // The application's name serves as the scope before any command, the same value the script's
  // loop starts with.
  script += ValueCases(app.name, app.flags);
  for (const cli::Command& command : app.commands) script += ValueCases(command.name, command.flags);
  script += kMain;
  for (const cli::Command& command : app.commands) {
    script += "        " + command.name + ") words=\"" + OptionWords(command.flags) + "\" ;;\n";
  }
  script += kFooter;
  std::vector<std::string> app_options = Words(kHelpSpellings);
  for (const std::string& spelling : Words(kVersionSpellings)) app_options.push_back(spelling);
  return Filled(script, {{"@APP@", app.name},
                         {"@APP_OPTIONS@", Joined(app_options)},
                         {"@COMMANDS@", CommandNames(app)},
                         {"@HELP@", cli::kHelpCommand}});
}

}  // namespace docgen
