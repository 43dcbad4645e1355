// A Database on an SQLite file in WAL mode: one connection, one statement
// at a time. Safe from many threads.
#pragma once

#include <memory>
#include <string>

#include "collector/database.h"

namespace collector {

base::Result<std::unique_ptr<Database>> OpenSqlite(const std::string& path);

}  // namespace collector
