#pragma once
// borvel-cli receive: listens, stores every file received into a folder and writes the session log, until
// Ctrl+C or SIGTERM.
#include "cli/cli_args.h"
#include "cli/stop_signals.h"

namespace borvel::cli {

// The exit status: kExitCompleted after a clean stop, kExitFailed when it could not start listening.
int RunReceive(const ReceiveOptions& options, StopSignals& signals);

}  // namespace borvel::cli
