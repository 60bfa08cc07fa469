/*
 * Checks FlagSet::Parse against a table of command lines and then against the accepted and
 * rejected boolean spellings. The helpers ok, help and bad build the rows, parse runs one row
 * through a fresh FlagSet bound to fresh defaults, and the test compares the outcome first. What
 * it compares next depends on that outcome. No state passes from one row to the next, so rows can
 * be added or reordered freely.
 */
#include "internal/mu/flag.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mu {
namespace {

using Outcome = FlagSet::Outcome;

// Values holds the options of bob's command line with their defaults.
struct Values {
  std::string pub = "bob-pub.key";
  std::string priv = "bob-priv.key";
  std::string secret = "secret.key";
  bool verbose = false;
};

struct Parsed {
  // The outcome and the option variables travel together, because Parse reports the first by
  // return value and the second through pointers.
  FlagSet::ParseResult result;
  Values values;
};

// The FlagSet holds pointers into p.values, but it is destroyed on return, so nothing uses them
// once the caller has p.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags;
  flags.String("pub", &p.values.pub);
  flags.String("priv", &p.values.priv);
  flags.String("secret", &p.values.secret);
  flags.Bool("verbose", &p.values.verbose);
  p.result = flags.Parse(args);
  return p;
}

// Quotes each argument so that empty ones show up in a failure trace: {"-pub", "", "a"} becomes "[
// '-pub' '' 'a' ]".
std::string join(const std::vector<std::string>& args) {
  std::string s = "[";
  for (const std::string& a : args) {
    s += " '" + a + "'";
  }
  return s + " ]";
}

// One row of the table. Fields that do not apply to the outcome stay empty or at their defaults
// and are not compared.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;                  // kMalformed only
  std::vector<std::string> positional;  // kOK only
  Values values;                        // kOK only
};

// The parameters follow the order of the fields in Values, since the braces fill them by position;
// three of them are strings, so a swapped pair would still compile.
Values with(std::string pub, std::string priv, std::string secret, bool verbose) {
  return Values{std::move(pub), std::move(priv), std::move(secret), verbose};
}

const Values kDefaults;

// Leaving out values states that every option must end at its default, whether it was never named
// or was set back, as in "-verbose -verbose=F".
Case ok(std::vector<std::string> args, std::vector<std::string> positional,
        Values values = kDefaults) {
  return Case{std::move(args), Outcome::kOK, "", std::move(positional), std::move(values)};
}

Case help(std::vector<std::string> args) {
  return Case{std::move(args), Outcome::kHelp, "", {}, {}};
}

// The message is the whole line that Parse returns, without the newline that ParseOrExit adds when
// printing it.
Case bad(std::vector<std::string> args, std::string message) {
  return Case{std::move(args), Outcome::kMalformed, std::move(message), {}, {}};
}

TEST(FlagSetTest, Table) {
  // The defaults with only the boolean changed, shared by the rows that set nothing else.
  const Values verbose = with("bob-pub.key", "bob-priv.key", "secret.key", true);
  const Case kCases[] = {
      // Positional arguments and where option parsing ends.
      ok({}, {}),
      ok({"127.0.0.1:9000"}, {"127.0.0.1:9000"}),
      ok({"127.0.0.1:9000", "-verbose"}, {"127.0.0.1:9000", "-verbose"}),
      ok({"a", "-h"}, {"a", "-h"}),
      ok({"-"}, {"-"}),
      ok({"-", "-pub", "x"}, {"-", "-pub", "x"}),
      ok({""}, {""}),
      ok({"", "-verbose"}, {"", "-verbose"}),
      ok({"--", "-x"}, {"-x"}),
      ok({"--", "--", "a"}, {"--", "a"}),
      ok({"-verbose", "--"}, {}, verbose),
      ok({"--", "-h"}, {"-h"}),
      // Boolean option.
      ok({"-verbose", "a"}, {"a"}, verbose),
      ok({"--verbose", "a"}, {"a"}, verbose),
      ok({"-verbose", "false", "127.0.0.1:9000"}, {"false", "127.0.0.1:9000"}, verbose),
      ok({"-verbose=false", "a"}, {"a"}),
      ok({"-verbose=0", "a"}, {"a"}),
      ok({"--verbose=True", "a"}, {"a"}, verbose),
      ok({"-verbose", "-verbose=F", "a"}, {"a"}),
      bad({"-verbose=yes"}, R"(invalid boolean value "yes" for -verbose: parse error)"),
      bad({"-verbose="}, R"(invalid boolean value "" for -verbose: parse error)"),
      bad({"--verbose=tRUE", "a"}, R"(invalid boolean value "tRUE" for -verbose: parse error)"),
      bad({"-verbose=on\n"}, R"(invalid boolean value "on\n" for -verbose: parse error)"),
      // Text options: "=" or the next argument, whatever it looks like.
      ok({"-pub", "k.pub", "a"}, {"a"}, with("k.pub", "bob-priv.key", "secret.key", false)),
      ok({"--pub=k.pub", "a"}, {"a"}, with("k.pub", "bob-priv.key", "secret.key", false)),
      ok({"-pub", "-priv", "x"}, {"x"}, with("-priv", "bob-priv.key", "secret.key", false)),
      ok({"-pub", "-h"}, {}, with("-h", "bob-priv.key", "secret.key", false)),
      ok({"-pub", "--", "a"}, {"a"}, with("--", "bob-priv.key", "secret.key", false)),
      ok({"-pub=", "a"}, {"a"}, with("", "bob-priv.key", "secret.key", false)),
      ok({"-pub", "", "a"}, {"a"}, with("", "bob-priv.key", "secret.key", false)),
      ok({"-pub=x=y", "a"}, {"a"}, with("x=y", "bob-priv.key", "secret.key", false)),
      ok({"-secret", "s", "--priv", "p", "-pub=q", "-verbose", "a", "b"}, {"a", "b"},
         with("q", "p", "s", true)),
      // The last occurrence wins.
      ok({"-pub", "one", "-pub", "two", "a"}, {"a"},
         with("two", "bob-priv.key", "secret.key", false)),
      ok({"-verbose=true", "-verbose=false", "a"}, {"a"}),
      bad({"-pub"}, "flag needs an argument: -pub"),
      bad({"-secret", "s", "--priv"}, "flag needs an argument: -priv"),
      bad({"-verbose", "-pub"}, "flag needs an argument: -pub"),
      // Help, with or without a value, whatever follows.
      help({"-h"}),
      help({"-help"}),
      help({"--help"}),
      help({"--h"}),
      help({"-help=1"}),
      help({"-h="}),
      help({"-h", "-x=1"}),
      help({"-help", "--pub"}),
      help({"-verbose", "-h", "a", "b"}),
      help({"-pub", "k", "--help=nonsense", "a"}),
      // Undefined names and bad syntax; the first fault is reported.
      bad({"-x=1"}, "flag provided but not defined: -x"),
      bad({"--x"}, "flag provided but not defined: -x"),
      bad({"-Verbose"}, "flag provided but not defined: -Verbose"),
      bad({"-helpme"}, "flag provided but not defined: -helpme"),
      bad({"-x=1", "-h"}, "flag provided but not defined: -x"),
      bad({"---pub"}, "bad flag syntax: ---pub"),
      bad({"-=1"}, "bad flag syntax: -=1"),
      bad({"--=x"}, "bad flag syntax: --=x"),
      bad({"---"}, "bad flag syntax: ---"),
      bad({"---x", "-h"}, "bad flag syntax: ---x"),
      bad({"-pub", "k", "-=", "a"}, "bad flag syntax: -="),
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(join(c.args));
    const Parsed p = parse(c.args);
    // The fields checked below only have meaning for the right outcome, so a mismatch ends the
    // test here; the message is printed because it tells why Parse refused the line.
    ASSERT_EQ(p.result.outcome, c.outcome) << p.result.message;
    switch (c.outcome) {
      case Outcome::kMalformed:
        EXPECT_EQ(p.result.message, c.message);
        break;
      // The values are not compared, since options ahead of the help request are already stored:
      // "-pub k --help=nonsense a" leaves pub at "k".
      case Outcome::kHelp:
        break;
      case Outcome::kOK:
        // Comparing all four options also catches a value that landed in the wrong variable.
        EXPECT_EQ(p.result.args, c.positional);
        EXPECT_EQ(p.values.pub, c.values.pub);
        EXPECT_EQ(p.values.priv, c.values.priv);
        EXPECT_EQ(p.values.secret, c.values.secret);
        EXPECT_EQ(p.values.verbose, c.values.verbose);
        break;
    }
  }
}

TEST(FlagSetTest, BooleanValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(v);
    const Parsed p = parse({std::string("-verbose=") + v});
    EXPECT_EQ(p.result.outcome, Outcome::kOK);
    EXPECT_TRUE(p.values.verbose);
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(v);
    // The leading "-verbose" sets the option to true first. Without it the check below would pass
    // even if the second argument stored nothing, because the default is already false.
    const Parsed p = parse({"-verbose", std::string("-verbose=") + v});
    EXPECT_EQ(p.result.outcome, Outcome::kOK);
    EXPECT_FALSE(p.values.verbose);
  }
  // The spellings are matched as whole strings, so mixed case, surrounding blanks and the empty
  // value are all refused.
  for (const char* v : {"", "2", "yes", "no", "tRue", "fAlse", " true", "true "}) {
    SCOPED_TRACE(v);
    const Parsed p = parse({std::string("-verbose=") + v});
    EXPECT_EQ(p.result.outcome, Outcome::kMalformed);
  }
}

}  // namespace
}  // namespace mu
