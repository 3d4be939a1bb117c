/*
 * Turns the argument list into a FlagResult in one pass from left to right. Each argument is cut
 * into dashes, name and optional value, and the name then picks the field to set. Bad input leaves
 * through Fail with exit status 2, a help request leaves with 0, and a pass that completes or
 * stops early keeps exit at -1.
 */
#include "agent/flags.h"

namespace agent {

namespace {

// Spellings are matched exactly: "tRue", "yes" and the empty value of "-debug=" are refused, and
// out is then left untouched.
bool ParseSwitch(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

FlagResult Fail(FlagResult r, const std::string& why) {
  r.exit = 2;
  r.message = why + "\n" + Usage();
  return r;
}

}  // namespace

std::string Usage() {
  return "Usage of fwagent:\n"
         "  -check\n"
         "    \tcheck the configuration, print the effective settings and exit\n"
         "  -conf string\n"
         "    \tconfiguration file (-check, -metrics-file and -status: /etc/fwagent/fwagent.yaml when not given)\n"
         "  -debug\n"
         "    \tdebug mode\n"
         "  -metrics-file\n"
         "    \tprint the metrics file the configuration names (nothing: none) and exit\n"
         "  -status\n"
         "    \tprint the running agent's status and exit\n"
         "  -version\n"
         "    \tshow version info\n";
}

FlagResult ParseFlags(const std::vector<std::string>& args) {
  FlagResult r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are too short to be flags, so they end parsing as well.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--"
    }
    std::string name = arg.substr(dashes);
    // At most two dashes were removed: "---x" leaves "-x" and "-=x" leaves "=x", and both are
    // refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(r, "bad flag syntax: " + arg);

    std::string value;
    bool hasValue = false;
    // Splits at the first "=" only, so "-conf=a=b" gives the value "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    // metrics-file is the fallback arm of the chain below: a switch added to this test without an
    // arm of its own would set metricsFile.
    if (name == "debug" || name == "version" || name == "status" || name == "check" || name == "metrics-file") {
      bool on = true;
      if (hasValue && !ParseSwitch(value, on))
        return Fail(r, "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      (name == "debug"     ? r.flags.debug
       : name == "version" ? r.flags.version
       : name == "status"  ? r.flags.status
       : name == "check"   ? r.flags.check
                           : r.flags.metricsFile) = on;
    } else if (name == "conf") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return Fail(r, "flag needs an argument: -conf");
        // Takes the next argument whatever it looks like and steps past it: "-conf -debug" sets
        // conf to "-debug" and leaves debug off.
        value = args[++i];
      }
      // "-conf=" stores an empty string, which looks the same to the caller as no -conf at all.
      r.flags.conf = value;
    } else if (name == "h" || name == "help") {
      r.exit = 0;
      r.message = Usage();
      return r;
    } else {
      return Fail(r, "flag provided but not defined: -" + name);
    }
  }
  return r;
}

}  // namespace agent
