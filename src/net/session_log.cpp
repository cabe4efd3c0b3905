/*
 * Names, opens and writes the daily session log, and escapes peer text for it. A non-empty log is
 * opened at its end so that lines are appended, and each line is flushed once written.
 */
#include "net/session_log.h"

#include <cstdio>

#include "platform/clock.h"

namespace borvel {

std::string SessionLogFileName(const std::string& server_name) {
  return server_name + "(" + FormatLocalTime("%yyyy-%mm-%dd") + ").log";
}

std::unique_ptr<File> OpenSessionLog(const std::string& server_name) {
  std::unique_ptr<File> log = File::OpenReadWrite(SessionLogFileName(server_name));
  if (log && log->Length() > 0) log->SeekToEnd();
  return log;
}

bool WriteLogLine(File* log, const std::string& text) {
  if (!log) return false;
  if (!log->WriteLine(FormatLocalTime("%hhh%ii:%ss") + text)) return false;
  return log->Flush();
}

std::string EscapeForLog(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and 0x7f become four characters, so a tab turns into \x09 (code holds those
    // four and the terminator). Bytes from 0x80 up pass unchanged, keeping UTF-8 whole.
    if (byte < 0x20 || byte == 0x7f) {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", byte);
      escaped += code;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace borvel
