// WorkerGroup lives in base/blocking_pool.h: a BlockingPool whose threads end with their task.
#pragma once

#include "base/blocking_pool.h"
