/*
 * Runs the netns-hosts script's up step under a prefix and parses its KEY=VALUE output, so tests
 * can look up addresses and namespace names; ThreadInNamespace then switches only the calling
 * thread's network namespace for a scope. A TestHosts is up only when the script exits with 0 and
 * reports SILENT_IP, and only then does its destructor run the down step. ThreadInNamespace must
 * be destroyed on the thread that made it, since setns acts on the calling thread.
 */
#pragma once
// Test hosts in network namespaces (tests/testkit/netns-hosts): made for the life of the object, removed
// after. Where namespaces cannot be made, `skip_reason` says why and the test skips.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace borvel::testhosts {

class TestHosts {
 public:
  explicit TestHosts(std::string prefix) : prefix_(std::move(prefix)) {
    // 2>&1 merges the script's errors into the captured output, so a failed run's messages reach
    // skip_reason.
    const std::string command = std::string("bash '") + BORVEL_NETNS_HOSTS + "' up " + prefix_ + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      skip_reason = "cannot run netns-hosts";
      return;
    }
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    size_t start = 0;
    // Each line is split at its first '=', so "K=a=b" gives key K and value "a=b"; a repeated key
    // keeps its last value, and lines without '=' are dropped.
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      const size_t equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
      start = end + 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || values_.count("SILENT_IP") == 0) {
      skip_reason = "network namespaces cannot be made here: " + output;
      return;
    }
    up_ = true;
  }
  ~TestHosts() {
    if (!up_) return;
    const std::string command = std::string("bash '") + BORVEL_NETNS_HOSTS + "' down " + prefix_;
    if (std::system(command.c_str()) != 0)
      std::fprintf(stderr, "netns-hosts down %s failed\n", prefix_.c_str());
  }
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;

  bool up() const { return up_; }
  // A missing key answers an empty string, not an error.
  std::string operator[](const std::string& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? std::string() : found->second;
  }
  std::string skip_reason;

 private:
  std::string prefix_;
  bool up_ = false;
  std::map<std::string, std::string> values_;
};

// Moves the calling thread into a named network namespace for its lifetime; sockets it makes meanwhile belong
// to that namespace.
class ThreadInNamespace {
 public:
  explicit ThreadInNamespace(const std::string& name) {
    // The thread's own namespace stays open so the destructor can return to it; if either open
    // fails, setns is never called and entered_ stays false.
    own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~ThreadInNamespace() {
    if (entered_ && setns(own_, CLONE_NEWNET) != 0) std::perror("setns back");
    if (own_ >= 0) close(own_);
  }
  ThreadInNamespace(const ThreadInNamespace&) = delete;
  ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int own_ = -1;
  bool entered_ = false;
};

}  // namespace borvel::testhosts
