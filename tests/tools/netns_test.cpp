// The network utilities on hosts made of network namespaces: the interfaces' addresses in the system's order,
// and the router commands with the real upnpc against a real UPnP gateway (miniupnpd). Skipped where
// namespaces or the gateway cannot be made here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace borvel {
namespace {

// status is the command's exit code, or -1 when popen fails or the command did not exit normally.
struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error output
};

// Runs a command line of the test's own making (fixed text and the build's paths) through the shell.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // The command's error output is joined to its standard output, so failures show up in assertion
  // messages.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
  const int status = ::pclose(pipe);
  // A shell killed by a signal reports -1 here, not a code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Splits text at '\n'. A last line without a newline is still kept, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of "KEY=value" among the lines.
std::string Value(const std::string& text, const std::string& key) {
  // Only the first matching line counts. A missing key gives "", the same as an empty value.
  for (const std::string& line : Lines(text)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

// A name no concurrent run of these tests uses.
std::string Prefix(const char* kind) {
  // The process id modulo 10000 keeps the name short, as veth names are built from it with "-a"
  // and "-b" added.
  return kind + std::to_string(::getpid() % 10000);
}

// Both paths are macros defined outside this file.
const std::string kHelper = BORVEL_TOOLS_HELPER;
const std::string kGateway = std::string("bash ") + UPNP_GATEWAY_SCRIPT;

TEST(NetnsAddresses, TheInterfacesAddressesInTheSystemsOrderWithoutLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string ns = Prefix("bvad");
  const std::string a = ns + "-a", b = ns + "-b";
  // Removes a namespace of the same name left by an earlier run. When none exists the command
  // fails, and its result is ignored.
  RunCommand("ip netns del " + ns);
  const CommandResult made = RunCommand("ip netns add " + ns);
  if (made.status != 0) GTEST_SKIP() << "cannot create network namespaces here: " << made.output;
  // The destructor removes the namespace on every later exit, including ASSERT returns and skips.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { RunCommand("ip netns del " + ns); }
  } cleanup{ns};
  // Added in an order that is not sorted; 127.0.0.9 lies in the loopback range.
  const std::string setup =
      "set -e; n=" + ns + "; ip -n $n link set lo up; ip -n $n addr add 127.0.0.9/8 dev lo; " +
      "ip -n $n link add " + a + " type veth peer name " + b + "; " + "ip -n $n addr add 10.84.9.7/24 dev " +
      a + "; ip -n $n addr add 10.84.3.1/24 dev " + a + "; ip -n $n addr add 10.84.8.200/24 dev " + b +
      "; ip -n $n addr add 10.84.8.2/24 dev " + b + "; ip -n $n link set " + a + " up; ip -n $n link set " +
      b + " up";
  // With set -e the script stops at the first failing ip command, so a non-zero status means the
  // host can't build this setup, and the test is skipped.
  const CommandResult configured = RunCommand(setup);
  if (configured.status != 0) GTEST_SKIP() << "cannot configure the namespace here: " << configured.output;

  // The system's own order, as `ip` reads it.
  std::vector<std::string> system_order;
  // ip -o prints one line per address: index, interface, family and address/prefix. The prefix is
  // cut off and 127.* addresses are dropped, giving the order the helper must reproduce.
  for (const std::string& line : Lines(RunCommand("ip -n " + ns + " -4 -o addr show").output)) {
    std::istringstream words(line);
    std::string index, name, family, address;
    words >> index >> name >> family >> address;
    address = address.substr(0, address.find('/'));
    if (address.rfind("127.", 0) != 0) system_order.push_back(address);
  }
  // These are the four 10.84 addresses; both loopback-range addresses are left out.
  ASSERT_EQ(system_order.size(), 4u);

  const CommandResult listed = RunCommand("ip netns exec " + ns + " " + kHelper + " addresses");
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(Lines(listed.output), system_order);
  // Not an order the list could have by sorting.
  std::vector<std::string> sorted = system_order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"10.84.3.1", "10.84.8.2", "10.84.8.200", "10.84.9.7"}));
  // This check proves that matching the system order means the helper keeps that order rather than
  // sorting.
  EXPECT_NE(system_order, sorted);

  const CommandResult report = RunCommand("ip netns exec " + ns + " " + kHelper + " report");
  ASSERT_EQ(report.status, 0) << report.output;
  // "\\r\\n" puts a backslash, r, backslash and n into the expected text, so the report must be
  // one line with these escapes between entries.
  std::string expected =
      "box: List of IPs of this computer|The following IP adresses are configured on this computer: ";
  for (const std::string& address : system_order) expected += "\\r\\nLocal: " + address;
  expected += "\\r\\nExternal: ";
  EXPECT_EQ(Lines(report.output), std::vector<std::string>{expected});
}

// The new namespace has only loopback, so no gateway can be found. The remove command must still
// exit 0 and show the client's error output between its own lines.
TEST(NetnsRouter, WithoutAGatewayTheRealClientsErrorOutputIsShown) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string ns = Prefix("bvng");
  RunCommand("ip netns del " + ns);
  const CommandResult made = RunCommand("ip netns add " + ns + " && ip -n " + ns + " link set lo up");
  if (made.status != 0) GTEST_SKIP() << "cannot create network namespaces here: " << made.output;
  struct Cleanup {
    std::string ns;
    ~Cleanup() { RunCommand("ip netns del " + ns); }
  } cleanup{ns};
  const CommandResult removed = RunCommand("ip netns exec " + ns + " " + kHelper + " remove");
  ASSERT_EQ(removed.status, 0) << removed.output;
  const std::vector<std::string> lines = Lines(removed.output);
  // At least seven lines are required before lines[3] and the last two are indexed.
  ASSERT_GE(lines.size(), 7u) << removed.output;
  EXPECT_EQ(lines[3], "console: You might have to confirm to your anti-virus/firewall upnpc-static.exe.");
  EXPECT_TRUE(Contains(lines, "console: No IGD UPnP Device found on the network !")) << removed.output;
  EXPECT_EQ(lines[lines.size() - 2], "console: Removal of existing 50002 redirection finished.");
  EXPECT_EQ(lines.back(), "console: Press a key to return to Borvel appllication...");
}

// SetUp starts a gateway with the script. Exit status 3 means no gateway can be made here, so the
// test is skipped, and any other non-zero status fails it. started_ is set only after success, so
// TearDown removes only what was started.
class RouterGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the UPnP gateway needs root";
    prefix_ = Prefix("bvgw");
    const CommandResult up = RunCommand(kGateway + " up " + prefix_);
    if (up.status == 3) GTEST_SKIP() << "no UPnP gateway here: " << up.output;
    ASSERT_EQ(up.status, 0) << up.output;
    started_ = true;
    // The script prints KEY=value lines; LAN_NS is the namespace the helper must run in.
    lan_ns_ = Value(up.output, "LAN_NS");
    lan_ip_ = Value(up.output, "LAN_IP");
    ASSERT_FALSE(lan_ns_.empty()) << up.output;
  }
  void TearDown() override {
    if (started_) RunCommand(kGateway + " down " + prefix_);
  }
  std::vector<std::string> Redirections() { return Lines(RunCommand(kGateway + " list " + prefix_).output); }
  CommandResult OnLanHost(const std::string& mode) {
    return RunCommand("ip netns exec " + lan_ns_ + " " + kHelper + " " + mode);
  }

  std::string prefix_;
  bool started_ = false;
  std::string lan_ns_;
  std::string lan_ip_;
};

TEST_F(RouterGateway, AddCreatesTheRedirectionToThisHostAndRemoveDeletesIt) {
  // The redirection is written as the gateway script's list prints it.
  const std::string redirection = "TCP 50002->" + lan_ip_ + ":50002";
  // Checking absence first means a leftover redirection fails here and not later.
  EXPECT_FALSE(Contains(Redirections(), redirection));

  const CommandResult added = OnLanHost("add");
  ASSERT_EQ(added.status, 0) << added.output;
  const std::vector<std::string> add_lines = Lines(added.output);
  EXPECT_TRUE(Contains(add_lines, "console: Finished adding port 50002 redirection.")) << added.output;
  EXPECT_TRUE(Contains(add_lines, "console: Press a key to return to Borvel appllication..."))
      << added.output;
  // upnpc reports on its standard output, which is read and dropped.
  EXPECT_EQ(added.output.find("ExternalIPAddress"), std::string::npos) << added.output;
  EXPECT_TRUE(Contains(Redirections(), redirection));

  // Adding again removes first: still one redirection of the port.
  ASSERT_EQ(OnLanHost("add").status, 0);
  std::size_t count = 0;
  // Lines are counted by prefix, so a redirection to any address counts and a duplicate can't
  // hide.
  for (const std::string& line : Redirections()) count += line.rfind("TCP 50002->", 0) == 0 ? 1 : 0;
  EXPECT_EQ(count, 1u);

  const CommandResult removed = OnLanHost("remove");
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_TRUE(Contains(Lines(removed.output), "console: Removal of existing 50002 redirection finished."));
  // Remove must not go on to the adding step.
  EXPECT_FALSE(Contains(Lines(removed.output), "console: Adding 50002 port redirection on router..."));
  EXPECT_FALSE(Contains(Redirections(), redirection));
}

}  // namespace
}  // namespace borvel
