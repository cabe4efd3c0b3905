#pragma once
// The daily session log: "<name>(%yyyy-%mm-%dd).log" in the current folder, appended to, one line per event:
// the local time "%hhh%ii:%ss" directly followed by the text, UTF-8, CR LF, flushed after every line.
#include <memory>
#include <string>
#include "platform/files.h"

namespace borvel {

// The file name for a server of this name started today.
std::string SessionLogFileName(const std::string& server_name);
// Opens (creating when missing) the log for appending; null when it cannot be opened.
std::unique_ptr<File> OpenSessionLog(const std::string& server_name);
// Writes one stamped line; false when there is no open log. The caller holds the lock that guards the file.
bool WriteLogLine(File* log, const std::string& text);
// Peer-supplied text made safe for one log line: control characters are written as \xNN escapes.
std::string EscapeForLog(const std::string& text);

}  // namespace borvel
