/*
 * Checks the command-line parser against a table of argument lists, each paired with the expected
 * outcome: run with a port and backend, show help, or fail with a message. A second test compares
 * the usage text as one exact string, so the default port and backend are written out both there
 * and in the table and must change together.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace screenproxy::app {
namespace {

using Kind = CommandLine::Kind;

// One row of the table. The kind decides which other fields are compared: port and backend for a
// run, error for a failure, none for help, so the fields left empty in other rows check nothing.
struct Case {
  std::vector<std::string_view> args;
  Kind kind;
  // Kept as text because the parser passes the value on unchecked: "-port=a=b" is split at the
  // first equals sign and gives "a=b", and "-port=" gives an empty port.
  std::string port;
  std::string backend;
  // An unknown option is reported with one hyphen and without its value ("--verbose=1" gives
  // "-verbose"), but a malformed one is quoted whole.
  std::string error;
};

TEST(CommandLineTest, Grammar) {
  const std::string defPort = "9000", defBackend = "http://127.0.0.1:8000";
  const Case cases[] = {
      {{}, Kind::kRun, defPort, defBackend, ""},
      {{"-port", "8080"}, Kind::kRun, "8080", defBackend, ""},
      {{"-port=8080"}, Kind::kRun, "8080", defBackend, ""},
      {{"--port", "8080"}, Kind::kRun, "8080", defBackend, ""},
      {{"--port=8080"}, Kind::kRun, "8080", defBackend, ""},
      {{"-port", "1", "-port", "2"}, Kind::kRun, "2", defBackend, ""},
      {{"-port", "-1"}, Kind::kRun, "-1", defBackend, ""},  // the next argument, whatever it is
      {{"-port="}, Kind::kRun, "", defBackend, ""},
      {{"-port=a=b"}, Kind::kRun, "a=b", defBackend, ""},
      {{"-backend", "x", "-port", "1"}, Kind::kRun, "1", "x", ""},
      // Parsing stops at the first non-option; the rest is ignored without a message.
      {{"-port", "8080", "extra", "-backend", "X"}, Kind::kRun, "8080", defBackend, ""},
      {{"-", "-port", "1"}, Kind::kRun, defPort, defBackend, ""},
      {{"", "-port", "1"}, Kind::kRun, defPort, defBackend, ""},
      {{"--", "-port", "1"}, Kind::kRun, defPort, defBackend, ""},
      {{"-h"}, Kind::kHelp, "", "", ""},
      {{"-help"}, Kind::kHelp, "", "", ""},
      {{"--help"}, Kind::kHelp, "", "", ""},
      {{"-h=1"}, Kind::kHelp, "", "", ""},
      {{"-port", "1", "-help"}, Kind::kHelp, "", "", ""},
      {{"-verbose"}, Kind::kError, "", "", "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, Kind::kError, "", "", "flag provided but not defined: -verbose"},
      {{"-port"}, Kind::kError, "", "", "flag needs an argument: -port"},
      {{"---port"}, Kind::kError, "", "", "bad flag syntax: ---port"},
      {{"-=9000"}, Kind::kError, "", "", "bad flag syntax: -=9000"},
      {{"--=x"}, Kind::kError, "", "", "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep an empty argument visible in a failure: {"", "-port", "1"} is labelled
    // "[][-port][1]".
    for (auto a : c.args) label += "[" + std::string(a) + "]";
    SCOPED_TRACE(label);
    CommandLine cl = parseCommandLine(c.args);
    // A wrong kind ends the whole test here, so later rows are not run.
    ASSERT_EQ(cl.kind, c.kind);
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(cl.options.port, c.port);
      EXPECT_EQ(cl.options.backend, c.backend);
    }
    if (c.kind == Kind::kError) {
      EXPECT_EQ(cl.error, c.error);
    }
  }
}

TEST(CommandLineTest, UsageTextListsOptionsInNameOrderWithDefaults) {
  EXPECT_EQ(usageText("./screenproxy"),
            "Usage of ./screenproxy:\n"
            "  -backend string\n"
            "    \tthe backend URL to proxy to, e.g., 'http://127.0.0.1:8000' (default "
            "\"http://127.0.0.1:8000\")\n"
            "  -port string\n"
            "    \tthe port to listen on, e.g., '9000' (default \"9000\")\n");
}

}  // namespace
}  // namespace screenproxy::app
