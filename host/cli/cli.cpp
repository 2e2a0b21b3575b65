/*
 * Turns the argument list into either the options of one command or a ParseExit with the text and
 * status to end on. Cli::parse derives the program name, builds a Definition and hands it the
 * remaining arguments. The Definition describes the commands to CLI11, which writes the values
 * into its fields; parse() then checks the numbers and fills the result. Help leaves through the
 * same error path as mistakes, with status 0 instead of 2. Nothing is printed here.
 */
#include "cli/cli.h"

#include "server/startup/shutdown.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace cli {
namespace {

constexpr const char* kHelpText = "Print help";

// Plain decimal digits only: CLI11's own integer conversion would also take "0x10", "010" as
// octal, a sign and leading blanks, none of which is a port or a process id.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  // The empty check is needed because all_of is true for an empty range.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports digits that overflow 64 bits, and the comparison catches smaller excesses:
  // 65536 fails for a port. Leading zeros are harmless, "010" is 10.
  if (ec != std::errc() || end != s.data() + s.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// CLI11 keeps references to the fields below, so they must live at the same address from
// construction until parsing is done. Parsed values stay in them, so an object serves one parse.
class Definition {
public:
  explicit Definition(std::string program) : app_("", std::move(program)) {
    app_.set_help_flag("-h,--help", kHelpText);
    // Zero commands are let through here so that parse() can report the missing command in its own
    // words.
    app_.require_subcommand(0, 1);
    app_.fallthrough(false);

    serve_ = app_.add_subcommand("serve", "Run the host server");
    serve_->set_help_flag("-h,--help", kHelpText);
    serve_->add_option("--host", host_, "Address to listen on")
        ->type_name("HOST")
        ->envname("VARO_HOST")
        ->capture_default_str();
    // Bound as text, so that CLI11 converts nothing and parse_decimal decides what a number is.
    serve_->add_option("--port", port_, "Port to listen on")
        ->type_name("PORT")
        ->envname("VARO_PORT")
        ->capture_default_str();
    // The pointer is kept so that parse() can tell a given value, also one from the environment,
    // from none.
    connect_host_opt_ =
        serve_
            ->add_option("--connect-host", connect_host_,
                         "Address clients should use in the pairing URL. Use \"auto\" to detect it")
            ->type_name("CONNECT_HOST")
            ->envname("VARO_CONNECT_HOST");
    // A flag takes no value: "--ready-json=false" must not quietly mean something.
    serve_
        ->add_flag("--ready-json", ready_json_, "Write a machine-readable readiness line to stdout")
        ->disable_flag_override();
    serve_
        ->add_option("--started-by", started_by_, "Identifies the process manager in server status")
        ->type_name("STARTED_BY")
        ->capture_default_str();
    parent_pid_opt_ = serve_
                          ->add_option("--parent-pid", parent_pid_,
                                       "Exit when this parent process is no longer running")
                          ->type_name("PARENT_PID");
    // Has to come after the last serve option: the list holds only options already added.
    for (CLI::Option* opt : serve_->get_options()) {
      // An option given twice is a mistake, not "last one wins".
      if (opt->get_name() != "--help") {
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      }
    }

    demo_ = app_.add_subcommand("demo-agent",
                                "Run the built-in demo agent over standard input and output");
    demo_->set_help_flag("-h,--help", kHelpText);

    help_ =
        app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_->set_help_flag("-h,--help", kHelpText);
    help_->add_option("COMMAND", help_topics_, "The subcommand whose help to print")
        ->type_name("COMMAND");
  }

  std::expected<Cli, ParseExit> parse(std::vector<std::string> rest) {
    // CLI11's vector overload takes arguments from the back: serve --port 80 must be passed as 80,
    // --port, serve.
    std::reverse(rest.begin(), rest.end());
    try {
      app_.parse(rest);
    } catch (const CLI::CallForHelp&) {
      // CallForHelp derives from ParseError, so its handler must come first, or help would end as
      // a usage error with status 2.
      return std::unexpected(ParseExit{0, app_.help(), ""});
    } catch (const CLI::ParseError& e) {
      return std::unexpected(usage_error(e.what()));
    }
    if (help_->parsed()) {
      return help_for_topics();
    }
    if (serve_->parsed()) {
      // Numbers are checked here, after parsing, so that a help request wins over a bad value
      // (also one from the environment); both sources get the same check.
      const auto port = parse_decimal(port_, 65535);
      if (!port) {
        return std::unexpected(invalid_number("--port <PORT>", port_, 65535));
      }
      std::optional<std::uint64_t> parent_pid;
      if (parent_pid_opt_->count() > 0) {
        // The limit is the largest 32-bit value, which keeps the later cast lossless. The tighter
        // platform limit follows below with its own message.
        parent_pid = parse_decimal(parent_pid_, 4294967295u);
        if (!parent_pid) {
          return std::unexpected(
              invalid_number("--parent-pid <PARENT_PID>", parent_pid_, 4294967295u));
        }
        // To kill(2), 0 names our own process group and values past the largest pid a group or
        // every process: none of them is a parent to watch.
        const std::uint32_t max = server::startup::max_pid();
        if (*parent_pid == 0 || *parent_pid > max) {
          return std::unexpected(usage_error(fmt::format(
              "invalid value '{}' for '--parent-pid <PARENT_PID>': expected a process id from 1 "
              "to {}",
              parent_pid_, max)));
        }
      }
      RunOptions args;
      args.host = host_;
      // Lossless, as parse_decimal allowed at most 65535. Port 0 is accepted.
      args.port = static_cast<std::uint16_t>(*port);
      if (connect_host_opt_->count() > 0) {
        args.connect_host = connect_host_;
      }
      args.ready_json = ready_json_;
      args.started_by = started_by_;
      if (parent_pid) {
        args.parent_pid = static_cast<std::uint32_t>(*parent_pid);
      }
      return Cli{args};
    }
    if (demo_->parsed()) {
      return Cli{DemoAgentArgs{}};
    }
    // Options alone, no command.
    return std::unexpected(usage_error("a command is required"));
  }

  std::string root_help() const {
    // Goes to the formatter directly because app_.help() passes on to the subcommand that was
    // parsed, and "help" alone would then describe itself.
    return app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
  }

private:
  std::expected<Cli, ParseExit> help_for_topics() const {
    if (help_topics_.empty()) {
      return std::unexpected(ParseExit{0, root_help(), ""});
    }
    if (help_topics_.size() > 1) {
      return std::unexpected(
          usage_error(fmt::format("The following argument was not expected: {}", help_topics_[1])));
    }
    for (const CLI::App* sub : {serve_, demo_, help_}) {
      if (sub->get_name() == help_topics_[0]) {
        return std::unexpected(
            ParseExit{0,
                      sub->get_formatter()->make_help(sub, app_.get_name() + " " + sub->get_name(),
                                                      CLI::AppFormatMode::Normal),
                      ""});
      }
    }
    return std::unexpected(
        usage_error(fmt::format("unrecognized subcommand '{}'", help_topics_[0])));
  }

  ParseExit invalid_number(std::string_view option, std::string_view value,
                           std::uint64_t max) const {
    return usage_error(fmt::format(
        "invalid value '{}' for '{}': expected a whole number from 0 to {}", value, option, max));
  }

  // At most one command can have been parsed, so the order of these checks does not matter; with
  // none, the general usage line stays.
  ParseExit usage_error(std::string_view message) const {
    std::string usage = fmt::format("Usage: {} <COMMAND>", app_.get_name());
    if (serve_->parsed()) {
      usage = fmt::format("Usage: {} serve [OPTIONS]", app_.get_name());
    } else if (demo_->parsed()) {
      usage = fmt::format("Usage: {} demo-agent", app_.get_name());
    } else if (help_->parsed()) {
      usage = fmt::format("Usage: {} help [COMMAND]", app_.get_name());
    }
    return ParseExit{
        2, "",
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage)};
  }

  CLI::App app_;
  CLI::App* serve_ = nullptr;
  CLI::App* demo_ = nullptr;
  CLI::App* help_ = nullptr;
  CLI::Option* connect_host_opt_ = nullptr;
  CLI::Option* parent_pid_opt_ = nullptr;
  // These defaults are set before the constructor body runs, where capture_default_str copies them
  // into the help text.
  std::string host_ = "0.0.0.0";
  std::string port_ = "50051";
  std::string connect_host_;
  bool ready_json_ = false;
  std::string started_by_ = "cli";
  std::string parent_pid_;
  std::vector<std::string> help_topics_;
};

} // namespace

std::expected<Cli, ParseExit> Cli::parse(const std::vector<std::string>& args) {
  // "/opt/bin/varo-cli" becomes "varo-cli". A path ending in a slash has an empty filename, hence
  // the second fallback.
  const std::string program =
      args.empty() ? std::string("varo-cli") : std::filesystem::path(args[0]).filename().string();
  Definition def(program.empty() ? std::string("varo-cli") : program);
  // Without arguments the help goes to standard error with status 2, unlike --help. This also
  // covers an empty list, which keeps begin() + 1 valid below.
  if (args.size() <= 1) {
    return std::unexpected(ParseExit{2, "", def.root_help()});
  }
  return def.parse(std::vector<std::string>(args.begin() + 1, args.end()));
}

} // namespace cli
