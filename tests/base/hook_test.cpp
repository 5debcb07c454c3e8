/*
 * Checks that a replaced hook function stays in force exactly as long as the override object from
 * Replace, through nesting, moves and a replacement made during a call.
 */
#include "base/hook.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace korvalune::base {
namespace {

TEST(Hook, ScopedOverrideRestoresTheDefault) {
  static Hook<int(int)> twice([](int x) { return 2 * x; });
  EXPECT_EQ(twice(4), 8);
  {
    auto over = twice.Replace([](int x) { return x + 1; });
    EXPECT_EQ(twice(4), 5);
    {
      auto inner = twice.Replace([](int) { return 0; });
      EXPECT_EQ(twice(4), 0);
    }
    EXPECT_EQ(twice(4), 5);
  }
  EXPECT_EQ(twice(4), 8);
}

TEST(Hook, AMovedOverrideRestoresOnlyAtTheEndOfItsNewOwner) {
  static Hook<int()> value([] { return 1; });
  std::optional<Hook<int()>::Override> kept;
  {
    auto over = value.Replace([] { return 2; });
    // The duty to restore passes to `kept`, so the end of `over` with this block must change
    // nothing.
    kept.emplace(std::move(over));
  }
  EXPECT_EQ(value(), 2) << "the moved-from override restored the default";
  kept.reset();
  EXPECT_EQ(value(), 1);
}

// The running function stays alive while it replaces its own hook.
TEST(Hook, ACallMayReplaceItsOwnHook) {
  static Hook<std::string()> name([] { return std::string("default"); });
  std::optional<Hook<std::string()>::Override> inner;
  {
    // 64 characters exceed the usual inline storage of a string, so `text` sits on the heap, and
    // returning it would read freed memory if the closure had died.
    auto outer = name.Replace([&, text = std::string(64, 'o')] {
      inner.emplace(name.Replace([] { return std::string("inner"); }));
      return text;
    });
    EXPECT_EQ(name(), std::string(64, 'o'));
    EXPECT_EQ(name(), "inner");
    // `inner` has the wider scope, so it is reset by hand to undo the replacements in reverse
    // order.
    inner.reset();
  }
  EXPECT_EQ(name(), "default");
}

}  // namespace
}  // namespace korvalune::base
