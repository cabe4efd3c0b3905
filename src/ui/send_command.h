#pragma once
// The command of "Send to selected hosts": every checked file goes to every checked host over a transfer of
// its own, unless that file already went to that host in this run.
#include "ui/main_window.h"

namespace borvel {

// Runs on the main thread. Takes ClientLock by try-locks with a window poll between tries, so the window
// keeps painting while a transfer's thread holds it; connects to each host in turn (each attempt ends after
// at most the SendingContext's connect limit, polling the window meanwhile). The headers go out once the lock
// is free.
void SendCommand(MainWindow* window);

}  // namespace borvel
