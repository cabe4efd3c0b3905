#pragma once
// Child programs: started with an argument list (never through a shell) and a working directory; their
// standard output is piped back and read line by line, their error output is handed on, line by line, to a
// sink. Also the path of the router client, the installed `upnpc` of miniupnpc, which a test can replace.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace borvel {

using OutputLineSink = std::function<void(const std::string& line)>;

class ChildProcess {
 public:
  // Starts `program` with `arguments` (they follow the program's name in its argument vector) in
  // `working_directory`. Its input is empty; its standard output is read with OutputWaiting and ReadLine; its
  // error output goes to `error_sink` when PassErrorOutput is called. The program and whatever it starts form
  // a process group of their own. Null when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             const std::string& working_directory, OutputLineSink error_sink);
  // A program that still runs is stopped first; the program is always reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // A line of standard output can be read: a complete one, or the last unended text after the output ended.
  bool OutputWaiting();
  // The next line without its end (CR, LF or CR LF); null when none is waiting. Never waits.
  std::optional<std::string> ReadLine();
  // The program has not yet ended. Never waits.
  bool StillRunning();
  // Hands every complete line of error output that has arrived to the sink; once the program has ended and
  // its error output is drained, also the last unended text. Never waits.
  void PassErrorOutput();
  // Waits until output or error output arrives, or `limit` has passed.
  void WaitForOutput(std::chrono::milliseconds limit);
  // Ends the program and its process group at once, and reaps it.
  void Stop();

 private:
  // A line longer than this is handed over in parts, so that a program cannot make the reader hold unbounded
  // text.
  static constexpr std::size_t kLongestLine = 64 * 1024;

  struct Stream {
    int fd = -1;
    bool ended = false;         // end of file seen
    bool skip_newline = false;  // the last line ended in CR: a LF right after it belongs to it
    std::string pending;        // read from the pipe, not yet handed over
    void Fill();
    bool LineReady();
    void SkipNewlineOfCarriageReturn();
    std::optional<std::string> TakeLine(bool take_unended);
    void Close();
  };

  ChildProcess() = default;
  bool Reap(bool wait);

  pid_t pid_ = -1;
  bool reaped_ = false;
  Stream output_;
  Stream errors_;
  OutputLineSink error_sink_;
};

// The router client's program file: the one set by SetRouterClientPath, else kDefaultRouterClientPath.
inline constexpr const char* kDefaultRouterClientPath = "/usr/bin/upnpc";
std::string RouterClientPath();
// Sets the path (empty: back to the default); returns the one set before.
std::string SetRouterClientPath(std::string path);

}  // namespace borvel
