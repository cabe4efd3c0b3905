#pragma once
// borvel-cli send: every file to every host, each over its own connection, until every transfer has ended.
#include "cli/cli_args.h"
#include "cli/stop_signals.h"

namespace borvel::cli {

// The exit status: kExitCompleted when every transfer completed, else kExitFailed.
int RunSend(const SendOptions& options, StopSignals& signals);

}  // namespace borvel::cli
