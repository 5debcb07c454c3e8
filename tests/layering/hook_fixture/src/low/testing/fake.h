#pragma once
#include "base/hook.h"
// A testing folder's hooks belong to its tests: not checked.
extern korvalune::base::Hook<int()> FakeOnly;
