// The protocol of a reader that never waits: TryNext answers from what is
// buffered (done, more or failed, or the end), and Fill reads once, when
// poll says that the source is readable. FillUntil turns such a reader into
// one that waits, with the same loop for every reader; NextOf gives its
// next item that way.
#ifndef INTERNAL_MU_PROGRESS_H_
#define INTERNAL_MU_PROGRESS_H_

#include <optional>
#include <utility>

#include "internal/mu/error.h"

namespace mu {

// Progress is how far a read that does not wait got with the buffered bytes.
// kFailed is the empty value: it comes with an error, and only with one.
enum class Progress {
  kFailed,  // the read failed; the error says why
  kDone,    // a whole item (a value, a PDU, a line) was read
  kEnd,     // the source ended cleanly where an item could begin
  kMore,    // more bytes are needed: Fill and call again
};

// FillUntil is the one loop that waits for a read that does not wait: it
// calls try_read, and fill between calls while try_read says kMore. It
// returns the first other outcome of try_read, or the error of fill.
// REQUIRES: a source whose reads wait for bytes
template <typename TryRead, typename Fill>
Result<Progress> FillUntil(TryRead try_read, Fill fill) {
  for (;;) {
    Result<Progress> r = try_read();
    if (!r.err.ok() || r.value != Progress::kMore) {
      return r;
    }
    if (Error err = fill(); !err.ok()) {
      return {{}, err};
    }
  }
}

// NextOf is the waiting form of a reader that answers TryNext(T&) and
// Fill(): the next item, nullopt and no error at the clean end, or the
// error that stopped the reader.
// REQUIRES: a source whose reads wait for bytes
template <typename T, typename Reader>
Result<std::optional<T>> NextOf(Reader& reader) {
  T item;
  auto [progress, err] =
      FillUntil([&] { return reader.TryNext(item); }, [&] { return reader.Fill(); });
  if (!err.ok()) {
    return {std::nullopt, err};
  }
  if (progress == Progress::kEnd) {
    return {std::nullopt, {}};
  }
  return {std::move(item), {}};
}

}  // namespace mu

#endif  // INTERNAL_MU_PROGRESS_H_
