#include "base/stacktrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace korvalune::base {

// Not inlined and not a tail call, so it has a frame of its own that the stack must name.
[[gnu::noinline]] std::string StackOfANamedFrame() {
  std::string stack = CurrentStack();
  stack.push_back('\n');
  return stack;
}

namespace {

TEST(Stacktrace, NamesTheCallersFramesOneALine) {
  const std::string stack = StackOfANamedFrame();
  EXPECT_NE(stack.find("StackOfANamedFrame"), std::string::npos) << stack;
  EXPECT_TRUE(stack.ends_with("\n\n")) << "the stack ends with a line feed";
  EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 2);
}

}  // namespace
}  // namespace korvalune::base
