// Transitional: the log, text and process helpers now have headers of their
// own; this one includes them all until every user names what it needs.
#ifndef INTERNAL_MU_MU_H_
#define INTERNAL_MU_MU_H_

#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"

namespace mu {
// HardenProcess is the former name of SetUpProcess.
inline void HardenProcess() { SetUpProcess(); }
}  // namespace mu

#endif  // INTERNAL_MU_MU_H_
