#pragma once
// What the router command tests share: a stand-in router client (a shell script that records how it was
// started and writes to its standard output and its error output), a temporary directory of the test's own,
// and a substituted local address list. Everything set here is restored when the rig is dropped.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/local_addresses.h"
#include "platform/message_box.h"
#include "testkit/testkit.h"

namespace borvel::testkit {

class RouterRig {
 public:
  // `client_body` runs after the recording part of the stand-in; by default it writes one line to each
  // output.
  explicit RouterRig(std::vector<std::string> addresses = {"10.1.2.3", "192.168.0.9"},
                     const std::string& client_body = kDefaultBody)
      : previous_addresses_(SetLocalAddressService([addresses] { return addresses; })),
        previous_box_(SetMessageBoxService([this](const std::string& title, const std::string& text) {
          boxes_.emplace_back(title, text);
        })) {
    const char* tmpdir = std::getenv("TMPDIR");
    had_tmpdir_ = tmpdir != nullptr;
    if (had_tmpdir_) previous_tmpdir_ = tmpdir;
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
    client_ = work_.path() + "upnpc";
    WriteWholeFile(client_,
                   "#!/bin/sh\n"
                   "log='" +
                       log() +
                       "'\n"
                       "{ printf 'program=%s\\n' \"$0\"\n"
                       "  printf 'folder=%s mode=%s\\n' \"$(pwd)\" \"$(stat -c %a .)\"\n"
                       "  printf 'args='; for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'\n"
                       "} >> \"$log\"\n" +
                       client_body);
    ::chmod(client_.c_str(), 0755);
    previous_client_ = SetRouterClientPath(client_);
  }
  ~RouterRig() {
    SetRouterClientPath(previous_client_);
    if (had_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    SetMessageBoxService(std::move(previous_box_));
    SetLocalAddressService(std::move(previous_addresses_));
  }
  RouterRig(const RouterRig&) = delete;
  RouterRig& operator=(const RouterRig&) = delete;

  static constexpr const char* kDefaultBody =
      "echo \"client output for $1\"\n"
      "printf 'client error for %s\\n' \"$*\" >&2\n";

  std::string log() const { return work_.path() + "calls.log"; }
  std::string work() const { return work_.path(); }
  // The temporary directory the commands see.
  std::string temp() const { return temp_.path(); }
  const std::vector<std::pair<std::string, std::string>>& boxes() const { return boxes_; }

  // The recorded lines that begin with `key` + "=", without that prefix, in the order the runs wrote them.
  std::vector<std::string> Recorded(const std::string& key) const {
    std::vector<std::string> values;
    const std::string text = ReadWholeFile(log());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return values;
  }

 private:
  TempDir work_;
  TempDir temp_;
  std::string client_;
  std::string previous_client_;
  bool had_tmpdir_ = false;
  std::string previous_tmpdir_;
  LocalAddressService previous_addresses_;
  MessageBoxService previous_box_;
  std::vector<std::pair<std::string, std::string>> boxes_;
};

}  // namespace borvel::testkit
