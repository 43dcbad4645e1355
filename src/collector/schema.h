// The schema of the collector's tables, as numbered migrations: a database
// records the number of the last one it ran (table schema_version), and
// opening it runs those after. A database made by an older collector is so
// brought up to date, never recreated. Safe from many threads, as the
// Database is.
#pragma once

#include <string>

#include "base/status.h"
#include "collector/database.h"

namespace collector {

// The record's columns, one per report key, named after it and quoted,
// since keys like "mode" are words of SQL; comma-separated.
std::string SqlColumns();

// Runs the migrations `db` has not run yet, in one transaction. Fails,
// changing nothing, on a database of a newer collector.
base::Status Migrate(Database& db);

}  // namespace collector
