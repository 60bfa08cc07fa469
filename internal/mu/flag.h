// FlagSet parses a command line of one- and two-dash options: text options
// take their value after "=" or from the next argument, boolean options stand
// alone or take one of the usual truth values after "=", "--" ends the
// options, and "-h"/"-help" ask for the usage text.
#ifndef INTERNAL_MU_FLAG_H_
#define INTERNAL_MU_FLAG_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mu {

class FlagSet {
 public:
  enum class Outcome { kOK, kHelp, kMalformed };

  // ParseResult is what Parse found. For kMalformed, message is the one line
  // to print before the usage text; for kOK, args are the positional
  // arguments.
  struct ParseResult {
    Outcome outcome = Outcome::kOK;
    std::string message;
    std::vector<std::string> args;
  };

  // String defines a text option bound to *target, whose current value is the
  // default. Bool does the same for a boolean option.
  void String(const std::string& name, std::string* target);
  void Bool(const std::string& name, bool* target);

  // Parse reads the arguments after the program's name, storing option values
  // as it goes. It stops at the first malformed option or help request.
  ParseResult Parse(std::span<const std::string> args);

  // ParseOrExit parses argv after the program's name and returns the
  // positional arguments. A help request writes the usage text to standard
  // error and exits with status 0; a malformed option writes its message, a
  // newline and the usage text to standard error, and exits with status 2.
  std::vector<std::string> ParseOrExit(int argc, char** argv, std::string_view usage);

 private:
  struct Flag {
    std::string name;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  Flag* find(const std::string& name);
  std::vector<Flag> flags_;
};

}  // namespace mu

#endif  // INTERNAL_MU_FLAG_H_
