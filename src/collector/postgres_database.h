// A Database on a PostgreSQL server through libpq: one connection, one
// statement at a time. Safe from many threads.
#pragma once

#include <memory>
#include <string>

#include "collector/database.h"

namespace collector {

// `url` is a libpq connection URI ("postgresql://user@host/db").
base::Result<std::unique_ptr<Database>> OpenPostgres(const std::string& url);

}  // namespace collector
