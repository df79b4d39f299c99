// The command line: options `port` and `backend`, the help request and the usage text. Tested in
// tests/unit/app/options_test.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace screenproxy::app {

struct Options {
  std::string port = "9000";
  std::string backend = "http://127.0.0.1:8000";
};

struct CommandLine {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  Options options;
  std::string error;  // the message line of an option error, without line feed
};

// Reads the arguments after the program path. Options end at the first argument that is not one
// ("-" and the empty text included) and after "--".
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The usage text, every line ending in a line feed.
std::string usageText(std::string_view program);

}  // namespace screenproxy::app
