/*
 * Reads the command line in one pass from left to right and builds the help text. Parser and help
 * share the table kOptions, so an entry added there is both accepted and documented. The first
 * error or help request ends the pass, leaving the options stored before it in the result.
 */
#include "app/options.h"

#include "base/log.h"

namespace screenproxy::app {

namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view usage;
  // Only shown in the usage text; the value in effect without the option is the initializer in
  // Options, so change both together.
  std::string_view defaultValue;
  // The member to store into, which spares the parser a branch per option; only string members
  // fit.
  std::string Options::*field;
};

// In ascending byte order of name, the order of the usage text.
const OptionSpec kOptions[] = {
    {"backend", "the backend URL to proxy to, e.g., 'http://127.0.0.1:8000'",
     "http://127.0.0.1:8000", &Options::backend},
    {"port", "the port to listen on, e.g., '9000'", "9000", &Options::port},
};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine out;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing ends here
    size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      minuses = 2;
    }
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.kind = CommandLine::Kind::kError;
      out.error = "bad flag syntax: " + std::string(arg);
      return out;
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionSpec* option = nullptr;
    for (const OptionSpec& s : kOptions) {
      if (s.name == name) option = &s;
    }
    if (!option) {
      if (name == "help" || name == "h") {
        out.kind = CommandLine::Kind::kHelp;
        return out;
      }
      out.kind = CommandLine::Kind::kError;
      out.error = "flag provided but not defined: -" + std::string(name);
      return out;
    }
    if (!hasValue) {
      if (i == args.size()) {
        out.kind = CommandLine::Kind::kError;
        out.error = "flag needs an argument: -" + std::string(name);
        return out;
      }
      // Taken whatever it looks like: "-port -backend" stores "-backend" as the port.
      value = args[i++];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    out.options.*(option->field) = std::string(value);
  }
  return out;
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionSpec& s : kOptions) {
    out += "  -" + std::string(s.name) + " string\n";
    out += "    \t" + std::string(s.usage) + " (default " + base::quote(s.defaultValue) + ")\n";
  }
  return out;
}

}  // namespace screenproxy::app
