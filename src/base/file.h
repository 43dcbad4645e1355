// Whole-file reading with the system's error texts. Thread-safe.
#pragma once

#include <string>

#include "base/status.h"

namespace base {

// The file's bytes, or an error "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// True when the error of ReadFile says the file does not exist.
bool IsNotExist(const Status& status);

}  // namespace base
