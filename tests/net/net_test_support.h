#pragma once
// Helpers of the session layer's tests: a thread-safe record of hook calls, the session log's lines, a scoped
// change of the current folder (the session log is written there), and the local port of a raw peer.
#include <mutex>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace borvel::nettest {

// What the hooks saw, in the order they were called, from any thread.
class Recorder {
 public:
  void Add(const std::string& event);
  void AddData(const std::string& event, const uint8_t* data, int32_t length);  // appends to Data() as well
  std::vector<std::string> Events() const;
  int Count(const std::string& event) const;
  std::string Data() const;
  size_t DataSize() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::string data_;
};

// Changes the current folder for the lifetime of the object.
class InFolder {
 public:
  explicit InFolder(const std::string& path);
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::string previous_;
};

// The texts of a session log's lines, each checked to be a "%hhh%ii:%ss" stamp, the text and CR LF; a line
// that breaks the format is returned as "BAD LINE: ...".
std::vector<std::string> LogTexts(const std::string& path);
bool HasStamp(const std::string& line);

// The texts that start with `prefix`, in order.
std::vector<std::string> WithPrefix(const std::vector<std::string>& texts, const std::string& prefix);
bool Contains(const std::vector<std::string>& texts, const std::string& text);

int LocalPort(const testkit::RawPeer& peer);
int LocalPort(int fd);

}  // namespace borvel::nettest
