// Kept while callers move to testing_util/running_program.h.
#pragma once

#include "testing_util/running_program.h"

namespace node {
using testing_util::RunningProgram;
}  // namespace node
