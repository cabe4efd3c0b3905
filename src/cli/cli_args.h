#pragma once
// The command line of borvel-cli: its two commands, their options, and the HOST[:PORT] destinations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "transfer/transfer_format.h"

namespace borvel::cli {

inline constexpr int kExitCompleted = 0;  // every transfer completed (send), or a clean stop (receive)
inline constexpr int kExitFailed = 1;     // a transfer failed, or the command could not start
inline constexpr int kExitUsage = 2;      // the command line is wrong

struct Destination {
  std::string host;  // a host name or a dotted IPv4 address
  int32_t port = kTransferPort;
  // The host as shown to the user: with ":port" only when it is not the usual port.
  std::string Label() const;
};

struct DestinationParse {
  std::optional<Destination> destination;
  std::string error;  // why the text is not a destination, when it is not one
};
// Reads "HOST" or "HOST:PORT" (port 1-65535); a host without a port gets `default_port`.
DestinationParse ParseDestination(const std::string& text, int32_t default_port);

struct ReceiveOptions {
  std::string dir;               // empty: the Downloads folder beside the program
  int32_t port = kTransferPort;  // 0: any free port (the chosen one is printed)
  bool quiet = false;
};

struct SendOptions {
  std::vector<Destination> destinations;
  std::vector<std::string> files;
  int32_t jobs = 8;  // transfers running at once
  bool quiet = false;
};

struct CommandLine {
  std::optional<ReceiveOptions> receive;
  std::optional<SendOptions> send;
  std::optional<int> exit_code;  // set when the program ends here (help shown, or a usage error printed)
};

// Parses the arguments; prints the help or the usage error itself.
CommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace borvel::cli
