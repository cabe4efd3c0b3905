/*
 * Helpers for the network tests: a recorder of hook events and received bytes, a scoped change of
 * working folder, a parser that turns a log file into its texts without time stamps, and small
 * lookups over those texts and socket ports. The recorder is shared by test threads and session
 * threads, so every one of its methods takes the same mutex, and its readers return copies.
 */
#include "net/net_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace borvel::nettest {

void Recorder::Add(const std::string& event) {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back(event);
}

// Events are named "<event> <length>", such as "data 4", and the bytes join one stream across all
// calls, which Count and Data are later checked against.
void Recorder::AddData(const std::string& event, const uint8_t* data, int32_t length) {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back(event + " " + std::to_string(length));
  data_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

std::vector<std::string> Recorder::Events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

int Recorder::Count(const std::string& event) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(std::count(events_.begin(), events_.end(), event));
}

std::string Recorder::Data() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return data_;
}

size_t Recorder::DataSize() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return data_.size();
}

// If getcwd or chdir fails, previous_ stays empty and the destructor leaves the folder as it is.
InFolder::InFolder(const std::string& path) {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer)) previous_ = buffer;
  if (::chdir(path.c_str()) != 0) previous_.clear();
}

InFolder::~InFolder() {
  if (!previous_.empty()) (void)!::chdir(previous_.c_str());
}

// A stamp is eight characters "HHhMM:SS" with hours below 24 and tens of minutes and seconds below
// 6; "23h59:07" passes, "24h00:00" fails.
bool HasStamp(const std::string& line) {
  auto digit = [&](size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '9'; };
  return line.size() >= 8 && digit(0) && digit(1) && line[2] == 'h' && digit(3) && digit(4) &&
         line[5] == ':' && digit(6) && digit(7) && (line[0] - '0') * 10 + (line[1] - '0') < 24 &&
         line[3] < '6' && line[6] < '6';
}

// Lines must end in CRLF; good lines lose their 8-character stamp, while bad or unterminated ones
// come back prefixed "BAD LINE:", so comparisons against expected texts fail visibly.
std::vector<std::string> LogTexts(const std::string& path) {
  const std::string bytes = testkit::ReadWholeFile(path);
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      texts.push_back("BAD LINE: unterminated " + bytes.substr(at));
      break;
    }
    const std::string line = bytes.substr(at, end - at);
    // A stray CR or LF inside a line also marks it bad.
    if (!HasStamp(line) || line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
      texts.push_back("BAD LINE: " + line);
    } else {
      texts.push_back(line.substr(8));
    }
    at = end + 2;
  }
  return texts;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& text : texts) {
    if (text.rfind(prefix, 0) == 0) found.push_back(text);
  }
  return found;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Reads the bound address as IPv4 and returns its port in host order, or -1 when getsockname
// fails.
int LocalPort(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) return -1;
  return ntohs(at.sin_port);
}

int LocalPort(const testkit::RawPeer& peer) {
  return LocalPort(peer.fd());
}

}  // namespace borvel::nettest
