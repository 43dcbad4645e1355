// Runs one of the project's programs (or any program) as a real child
// process and captures what it prints. For tests only.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_util {

struct ProgramRun {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
};

// The current environment plus `env` (a value of "\x01unset" removes the
// variable), as "NAME=value" entries.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env);

// Pointers to the texts, null-terminated, for the exec family.
std::vector<char*> Pointers(std::vector<std::string>& texts);

// Path of a program built into build/bin, e.g. BinPath("speedtest").
std::string BinPath(const std::string& name);

// Runs `argv` (argv[0] is the program path) with the current environment
// plus `env` (a value of "\x01unset" removes the variable), waits for it and
// returns what it printed.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {});

// The JSON log lines of a program's standard error `err`, in order, each as
// "<level>: <msg>"; lines that are no log entry are left out, and so are
// entries without `part` in them.
std::vector<std::string> LogEntries(const std::string& err, const std::string& part = "");

}  // namespace testing_util
