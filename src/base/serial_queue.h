// A serial task queue in the manner of a serial dispatch queue is a Sequence (base/sequence.h):
// tasks one at a time in the order posted, Sync from a task of the same queue runs inline.
#pragma once

#include "base/sequence.h"

namespace korvalune::base {

using SerialQueue = Sequence;

}  // namespace korvalune::base
