// Fuzzes the option parser with bob's options over arbitrary argument
// vectors: the input is split into arguments at its NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "internal/mu/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      if (i < size || start < size) {
        args.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
      }
      start = i + 1;
    }
  }

  std::string pub = "bob-pub.key", priv = "bob-priv.key", secret = "secret.key";
  bool verbose = false;
  mu::FlagSet flags;
  flags.String("pub", &pub);
  flags.String("priv", &priv);
  flags.String("secret", &secret);
  flags.Bool("verbose", &verbose);
  const mu::FlagSet::ParseResult r = flags.Parse(args);

  switch (r.outcome) {
    case mu::FlagSet::Outcome::kOK:
      // The positional arguments are what follows the options, unchanged.
      if (!r.message.empty() || r.args.size() > args.size() ||
          !std::equal(r.args.begin(), r.args.end(), args.end() - r.args.size())) {
        abort();
      }
      break;
    case mu::FlagSet::Outcome::kHelp:
      if (!r.args.empty() || !r.message.empty()) {
        abort();
      }
      break;
    case mu::FlagSet::Outcome::kMalformed:
      // One line to print before the usage text.
      if (r.message.empty() || !r.args.empty()) {
        abort();
      }
      break;
  }
  return 0;
}
