/*
 * Turns argument strings into stored option values and a list of positional arguments. String and
 * Bool record a pointer to the caller's variable, so they must run before Parse, and the variables
 * must outlive it. Parse walks the arguments from left to right, writes through those pointers as
 * it goes and reports an outcome, which ParseOrExit turns into a return or an exit.
 */
#include "internal/mu/flag.h"

#include <unistd.h>

#include "internal/mu/process.h"
#include "internal/mu/text.h"

namespace mu {

namespace {

// parseBool accepts the truth values that the command line allows.
bool parseBool(const std::string& s, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  // out is left untouched here, so a malformed value does not change the option.
  return false;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target) {
  // One of the two pointers is set and the other null; Parse tells the kinds apart by testing
  // boolean.
  flags_.push_back(Flag{name, target, nullptr});
}

void FlagSet::Bool(const std::string& name, bool* target) {
  flags_.push_back(Flag{name, nullptr, target});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// Options stored before a malformed one or a help request stay stored; only the positional list is
// withheld.
FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  ParseResult r;
  size_t i = 0;
  auto malformed = [&r](std::string message) {
    r.outcome = Outcome::kMalformed;
    r.message = std::move(message);
    r.args.clear();
    return r;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as positional and end the options too.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        i++;
        break;
      }
    }
    i++;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return malformed("bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string value;
    // The first "=" splits, so "pub=x=y" gives the name "pub" and the value "x=y".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Tested only after find fails, so a defined option called "h" or "help" would win.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        r.args.clear();
        return r;
      }
      return malformed("flag provided but not defined: -" + name);
    }
    if (f->boolean != nullptr) {
      if (!has_value) {
        *f->boolean = true;
      } else if (!parseBool(value, *f->boolean)) {
        return malformed("invalid boolean value " + Quote(value) + " for -" + name +
                         ": parse error");
      }
      // A boolean never takes the next argument: "-verbose false" leaves "false" positional.
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) {
        return malformed("flag needs an argument: -" + name);
      }
      value = args[i++];
    }
    *f->text = value;
  }
  r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, char** argv, std::string_view usage) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    args.emplace_back(argv[i]);
  }
  ParseResult r = Parse(args);
  switch (r.outcome) {
    case Outcome::kHelp:
      WriteAll(STDERR_FILENO, usage);
      Exit(0);
    case Outcome::kMalformed:
      WriteAll(STDERR_FILENO, r.message + "\n");
      WriteAll(STDERR_FILENO, usage);
      Exit(2);
    case Outcome::kOK:
      break;
  }
  return std::move(r.args);
}

}  // namespace mu
