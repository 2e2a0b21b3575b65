/*
 * Checks how command lines and environment variables become a command, by calling Cli::parse
 * inside the test process. Cases sit in tables: each gives an argument vector and an environment,
 * and a loop installs the environment, parses, and compares. A successful parse holds the chosen
 * command as a variant; help texts and usage errors both come back as the error value, with an
 * exit status and the text for each output stream. The environment is shared by the whole process,
 * so it has to be reset before each parse.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

using cli::Cli;
using cli::DemoAgentArgs;
using cli::RunOptions;

using Env = std::map<std::string, std::string>;

// Installs the environment for one case. The three names are removed first, so a port set by one
// case cannot decide the next one. A case that sets another variable needs its name in this list
// too, or the value stays for later cases. An empty value is installed as present but empty, which
// the VARO_PORT="" case relies on.
void set_env(const Env& env) {
  for (const char* name : {"VARO_HOST", "VARO_PORT", "VARO_CONNECT_HOST"}) {
    ::unsetenv(name);
  }
  for (const auto& [k, v] : env) {
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

// Puts a full program path in front as element 0, as a shell would, so cases list only what the
// user types. The help case for demo-agent expects "Usage: varo-cli demo-agent", so the usage line
// must not show the folder part of this path.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> out{"/usr/local/bin/varo-cli"};
  out.insert(out.end(), rest);
  return out;
}

// Starts from a default RunOptions and applies the edit, so a case names only the fields it
// expects to differ. The result is compared as a whole.
RunOptions serve_with(auto&& edit) {
  RunOptions a;
  edit(a);
  return a;
}

// The order of precedence is flag, then environment, then default: with VARO_PORT=6000 alone the
// port is 6000, and adding "--port 7000" gives 7000. Ports 0 and 65535 are the two ends of the
// accepted range.
TEST(CliParse, ServeValuesFromFlagsEnvironmentAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    RunOptions expected;
  };
  const std::vector<Case> cases = {
      {argv({"serve"}), {}, RunOptions{}},
      {argv({"serve"}), {{"VARO_PORT", "6000"}}, serve_with([](auto& a) { a.port = 6000; })},
      {argv({"serve", "--port", "7000"}), {{"VARO_PORT", "6000"}}, serve_with([](auto& a) {
         a.port = 7000;
       })},
      {argv({"serve", "--port=0"}), {}, serve_with([](auto& a) { a.port = 0; })},
      {argv({"serve", "--port", "65535"}), {}, serve_with([](auto& a) { a.port = 65535; })},
      {argv({"serve"}), {{"VARO_PORT", ""}}, RunOptions{}}, // empty counts as unset
      {argv({"serve"}),
       {{"VARO_HOST", "127.0.0.1"}, {"VARO_CONNECT_HOST", "auto"}},
       serve_with([](auto& a) {
         a.host = "127.0.0.1";
         // "auto" comes back as plain text; parsing does not replace it with a detected address.
         a.connect_host = "auto";
       })},
      {argv({"serve", "--host", "::1", "--connect-host", " 10.0.0.2 "}),
       {{"VARO_HOST", "127.0.0.1"}},
       serve_with([](auto& a) {
         a.host = "::1";
         a.connect_host = " 10.0.0.2 "; // trimmed later, by whoever interprets it
       })},
      {argv({"serve", "--ready-json", "--port", "7001"}), {}, serve_with([](auto& a) {
         // The switch takes no value, so the "--port" after it is still read as a flag.
         a.ready_json = true;
         a.port = 7001;
       })},
      {argv({"serve", "--started-by", "desktop", "--parent-pid", "1"}), {}, serve_with([](auto& a) {
         a.started_by = "desktop";
         // 1 is the smallest parent process id accepted; the error table below refuses 0.
         a.parent_pid = 1u;
       })},
      {argv({"serve", "--parent-pid=4321"}), {}, serve_with([](auto& a) { a.parent_pid = 4321u; })},
      {argv({"serve", "--connect-host", ""}), {}, serve_with([](auto& a) { a.connect_host = ""; })},
  };
  for (const auto& c : cases) {
    set_env(c.env);
    const auto r = Cli::parse(c.args);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(c.args) << "\n" << r.error().err;
    // get_if gives null when another command was chosen, so the pointer is asserted before it is
    // dereferenced.
    const auto* serve = std::get_if<RunOptions>(&r->command);
    ASSERT_NE(serve, nullptr);
    EXPECT_EQ(*serve, c.expected) << testing::PrintToString(c.args);
  }
  set_env({});
  const auto demo = Cli::parse(argv({"demo-agent"}));
  ASSERT_TRUE(demo.has_value());
  EXPECT_TRUE(std::holds_alternative<DemoAgentArgs>(demo->command));
}

// Help is reported through the same error value as a mistake and differs in status and stream: 0
// with text for standard output, or 2 with text for standard error.
TEST(CliParse, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string out_has; // "" = standard output stays empty
    std::string err_has; // "" = standard error stays empty
  };
  // Numbers must be plain decimal digits, so "+80", "0x10", "-1" and " 80" are refused from a
  // flag, and "+80" from the environment too. Single-value flags and switches may appear once
  // only. Help wins over a bad environment value: "serve -h" with VARO_PORT=abc still gives status
  // 0. For the parent process id, 2147483648 is 2^31, the first value a signed 32-bit number
  // cannot hold, and 4294967296 is 2^32, the first beyond an unsigned one.
  const std::vector<Case> cases = {
      {{"/opt/bin/varo-cli"}, {}, 2, "", "Usage: varo-cli"},
      {argv({"--help"}), {}, 0, "Print this message or the help of the given subcommand(s)", ""},
      {argv({"-h"}), {}, 0, "demo-agent", ""},
      {argv({"help"}), {}, 0, "serve", ""},
      {argv({"help", "serve"}), {}, 0, "Write a machine-readable readiness line to stdout", ""},
      {argv({"help", "demo-agent"}), {}, 0, "Usage: varo-cli demo-agent", ""},
      {argv({"help", "nope"}), {}, 2, "", "nope"},
      {argv({"serve", "--help"}), {}, 0, "Exit when this parent process is no longer running", ""},
      {argv({"serve", "-h"}), {{"VARO_PORT", "abc"}}, 0, "VARO_PORT", ""},
      {argv({"demo-agent", "--help"}), {}, 0, "Print help", ""},
      {argv({"launch"}), {}, 2, "", "launch"},
      {argv({"--port", "5"}), {}, 2, "", "--port"},
      {argv({"serve", "--bogus"}), {}, 2, "", "--bogus"},
      {argv({"serve", "extra"}), {}, 2, "", "extra"},
      {argv({"serve", "--host"}), {}, 2, "", "--host"},
      {argv({"serve", "--port", "1", "--port", "2"}), {}, 2, "", "--port"},
      {argv({"serve", "--ready-json", "--ready-json"}), {}, 2, "", "--ready-json"},
      {argv({"serve", "--ready-json=false"}), {}, 2, "", "ready-json"},
      {argv({"serve", "--started-by", "a", "--started-by=b"}), {}, 2, "", "--started-by"},
      {argv({"serve", "--port", "70000"}), {}, 2, "", "70000"},
      {argv({"serve", "--port", "abc"}), {}, 2, "", "--port"},
      {argv({"serve", "--port", "0x10"}), {}, 2, "", "0x10"},
      {argv({"serve", "--port", "-1"}), {}, 2, "", "-1"},
      {argv({"serve", "--port", "+80"}), {}, 2, "", "+80"},
      {argv({"serve", "--port= 80"}), {}, 2, "", "--port"},
      {argv({"serve"}), {{"VARO_PORT", "+80"}}, 2, "", "+80"},
      {argv({"serve", "--parent-pid", "+5"}), {}, 2, "", "+5"},
      {argv({"serve"}), {{"VARO_PORT", "abc"}}, 2, "", "abc"},
      {argv({"serve"}), {{"VARO_PORT", "70000"}}, 2, "", "--port"},
      {argv({"serve", "--parent-pid", "4294967296"}), {}, 2, "", "--parent-pid"},
      {argv({"serve", "--parent-pid", "1.5"}), {}, 2, "", "1.5"},
      // kill(2) reads 0 as our own process group and large values as a group or every process.
      {argv({"serve", "--parent-pid=0"}), {}, 2, "", "process id"},
      {argv({"serve", "--parent-pid", "4294967295"}), {}, 2, "", "4294967295"},
      {argv({"serve", "--parent-pid", "2147483648"}), {}, 2, "", "2147483648"},
      {argv({"demo-agent", "x"}), {}, 2, "", "x"},
      {argv({"demo-agent", "serve"}), {}, 2, "", "serve"},
      {argv({"demo-agent", "--port", "1"}), {}, 2, "", "--port"},
      {argv({"--version"}), {}, 2, "", "--version"},
      {argv({"serve", "-p", "1"}), {}, 2, "", "-p"},
  };
  for (const auto& c : cases) {
    set_env(c.env);
    const auto r = Cli::parse(c.args);
    // This has to be an ASSERT: the lines below read error(), which is valid only when there is no
    // value.
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.args);
    const auto& e = r.error();
    EXPECT_EQ(e.status, c.status) << testing::PrintToString(c.args) << "\n" << e.err;
    // Empty needs its own branch, because searching for "" succeeds in any text and would let
    // unexpected output pass.
    if (c.out_has.empty()) {
      EXPECT_EQ(e.out, "") << testing::PrintToString(c.args);
    } else {
      EXPECT_NE(e.out.find(c.out_has), std::string::npos) << testing::PrintToString(c.args) << "\n"
                                                          << e.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(e.err, "") << testing::PrintToString(c.args);
    } else {
      EXPECT_NE(e.err.find(c.err_has), std::string::npos) << testing::PrintToString(c.args) << "\n"
                                                          << e.err;
    }
  }
}

// Each text is looked up on its own, so the order and column layout of the help may change without
// breaking this test, while a lost flag, variable name, default or description is noticed.
TEST(CliParse, ServeHelpListsEveryOption) {
  set_env({});
  const auto r = Cli::parse(argv({"serve", "--help"}));
  ASSERT_FALSE(r.has_value());
  const std::string& help = r.error().out;
  for (const char* text :
       {"--host",
        "HOST",
        "VARO_HOST",
        "0.0.0.0",
        "Address to listen on",
        "--port",
        "PORT",
        "VARO_PORT",
        "50051",
        "Port to listen on",
        "--connect-host",
        "CONNECT_HOST",
        "VARO_CONNECT_HOST",
        "Address clients should use in the pairing URL. Use \"auto\" to detect it",
        "--ready-json",
        "Write a machine-readable readiness line to stdout",
        "--started-by",
        "STARTED_BY",
        "cli",
        "Identifies the process manager in server status",
        "--parent-pid",
        "PARENT_PID",
        "Exit when this parent process is no longer running",
        "-h,--help",
        "Print help"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
}

} // namespace
