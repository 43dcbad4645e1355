// The program's command tree: the app with its global options and the `tx`
// and `rx` commands. Building it reads settings::Current(); the result is a
// plain value.
#pragma once

#include "cli/app.h"
#include "cli/context.h"

namespace cmd {

// The actions are the upload and the download command; tests pass stubs.
cli::App NewApp(cli::Action tx_action, cli::Action rx_action);

}  // namespace cmd
