// A Database on a PostgreSQL server through libpq: one connection, one
// statement at a time, connected again when the server comes back after
// going away. Safe from many threads.
#pragma once

#include <memory>
#include <string>

#include "collector/database.h"

namespace collector {

// `url` is a libpq connection URI ("postgresql://user@host/db"). Fails
// with libpq's reason when the server cannot be reached.
base::Result<std::unique_ptr<Database>> OpenPostgres(const std::string& url, Reconnect reconnect);

}  // namespace collector
