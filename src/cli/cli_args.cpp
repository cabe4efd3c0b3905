/*
 * Turns borvel-cli's arguments into a CommandLine holding either receive options, send options
 * with parsed destinations, or an exit code once help or a usage error has been printed.
 * ParseCommandLine first sets aside everything after a bare "--", lets CLI11 parse the rest into
 * the receive or send subcommand, then checks the send's hosts and files itself and runs each host
 * text through ParseDestination. Every failure found after CLI11 goes through UsageError, which
 * prints to standard error and yields kExitUsage.
 */
#include "cli/cli_args.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>

namespace borvel::cli {

namespace {

// Used as the footer of the main help and of both subcommands' help.
constexpr const char* kExamples = R"(Examples:
  borvel-cli receive
      receive into the Downloads folder beside the program, on port 50002, until Ctrl+C
  borvel-cli receive --dir ~/incoming --port 6000
  borvel-cli send alice-pc -- report.pdf photos.zip
      send both files to alice-pc, port 50002
  borvel-cli send alice-pc bob-pc:6000 -- notes.txt
  borvel-cli send --to alice-pc --to bob-pc:6000 notes.txt

Exit status: 0 when every transfer completed (receive: a clean stop), 1 when any failed, 2 for a usage error.)";

// Returns kExitUsage so each caller can store the printed error's exit code in one step.
int UsageError(const std::string& command, const std::string& text) {
  std::cerr << "borvel-cli " << command << ": " << text << "\nRun with --help for more information.\n";
  return kExitUsage;
}

}  // namespace

std::string Destination::Label() const {
  return port == kTransferPort ? host : host + ":" + std::to_string(port);
}

DestinationParse ParseDestination(const std::string& text, int32_t default_port) {
  DestinationParse result;
  std::string host = text;
  int32_t port = default_port;
  // rfind and find disagree only when the text holds two or more colons, as in "fe80::1", which is
  // refused instead of being split at its last colon.
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    if (text.find(':') != colon) {
      result.error = "\"" + text + "\" is not a host: IPv6 addresses are not supported";
      return result;
    }
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    int value = 0;
    // The digits must be used up completely: "pc:80x" stops at 'x', "pc:" has no digits and "pc:0"
    // is below 1, so all three are refused.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 1 ||
        value > 65535) {
      result.error = "\"" + text + "\" has no valid port (1-65535) after the colon";
      return result;
    }
    port = value;
  }
  // Reached for the empty text and for ":6000", whose host part is empty.
  if (host.empty()) {
    result.error = "\"" + text + "\" names no host";
    return result;
  }
  result.destination = Destination{host, port};
  return result;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  // "--" separates the hosts from the files of a send; CLI11 would only end the options there, so the
  // arguments after it are taken aside first, and are files whatever they look like.
  int parsed_count = argc;
  bool has_separator = false;
  std::vector<std::string> after_separator;
  // Starts at 1 to skip the program name; only the first "--" counts, so a later one is kept as a
  // file name.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      parsed_count = i;
      has_separator = true;
      after_separator.assign(argv + i + 1, argv + argc);
      break;
    }
  }

  CLI::App app{"Borvel from a terminal: receive files, or send files to other copies of Borvel.",
               "borvel-cli"};
  // Exactly one subcommand: "borvel-cli" alone, or two subcommands, is a parse error.
  app.require_subcommand(1, 1);
  app.footer(kExamples);

  ReceiveOptions receive;
  CLI::App* receive_command =
      app.add_subcommand("receive", "Listen and store every file received, until Ctrl+C or SIGTERM.");
  receive_command->add_option(
      "--dir,-d", receive.dir,
      "Folder for received files (created when missing; default: Downloads beside the "
      "program). Existing files are never overwritten.");
  receive_command
      ->add_option("--port,-p", receive.port, "Port to listen on (default 50002; 0: any free port)")
      ->check(CLI::Range(0, 65535));
  receive_command->add_flag("--quiet,-q", receive.quiet, "Print only failures");
  receive_command->footer(kExamples);

  SendOptions send;
  std::vector<std::string> to;
  std::vector<std::string> positionals;
  int32_t default_port = kTransferPort;
  CLI::App* send_command = app.add_subcommand(
      "send", "Send every file to every host, each over its own connection; ends when all have ended.");
  send_command
      ->add_option("--to,-t", to,
                   "A receiving host, HOST or HOST:PORT (repeat for several); the files follow")
      ->allow_extra_args(false);
  send_command->add_option("--port,-p", default_port, "Port of the hosts named without one (default 50002)")
      ->check(CLI::Range(1, 65535));
  send_command->add_option("--jobs,-j", send.jobs, "Transfers running at once (default 8)")
      ->check(CLI::Range(1, 256));
  send_command->add_flag("--quiet,-q", send.quiet, "Print only failures");
  send_command->add_option("arguments", positionals, "HOST[:PORT]... -- FILE...   or   --to HOST... FILE...");
  send_command->footer(kExamples);

  try {
    app.parse(parsed_count, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help or the error; it returns 0 only for help, which becomes
    // kExitCompleted, and anything else becomes kExitUsage.
    const int code = app.exit(error);
    result.exit_code = code == 0 ? kExitCompleted : kExitUsage;
    return result;
  }

  if (receive_command->parsed()) {
    // A "--" is refused here even when nothing follows it.
    if (has_separator) {
      result.exit_code = UsageError("receive", "takes no files or hosts");
      return result;
    }
    result.receive = receive;
    return result;
  }

  // send: "HOST... -- FILE..." or "--to HOST ... FILE...".
  std::vector<std::string> hosts = to;
  // The --to hosts come first, then the positionals: "send a --to b -- f" gives hosts b, a and the
  // file f.
  if (has_separator) {
    hosts.insert(hosts.end(), positionals.begin(), positionals.end());
    send.files = after_separator;
  } else if (!to.empty()) {
    send.files = positionals;
  } else {
    result.exit_code =
        UsageError("send", "name the hosts with --to HOST, or put -- between the hosts and the files");
    return result;
  }
  if (hosts.empty()) {
    result.exit_code = UsageError("send", "no host named");
    return result;
  }
  if (send.files.empty()) {
    result.exit_code = UsageError("send", "no file named");
    return result;
  }
  // The first bad host stops the parse; hosts keep their order and duplicates are kept.
  for (const std::string& text : hosts) {
    DestinationParse parse = ParseDestination(text, default_port);
    if (!parse.destination) {
      result.exit_code = UsageError("send", parse.error);
      return result;
    }
    send.destinations.push_back(*parse.destination);
  }
  for (const std::string& file : send.files) {
    if (file.empty()) {
      result.exit_code = UsageError("send", "an empty file name was given");
      return result;
    }
  }
  result.send = send;
  return result;
}

}  // namespace borvel::cli
