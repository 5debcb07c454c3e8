// The X11 clipboard against other clients of a private X session: each pasteboard below has a
// connection of its own, so every read and write crosses the server as between two programs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with C++ names.
#include <X11/Xlib.h>

namespace korvalune {
namespace {

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.Ready()) << session_.Error(); }

  struct Client {
    std::unique_ptr<platform::X11Connection> conn;
    std::unique_ptr<platform::X11Pasteboard> board;
  };
  Client NewClient() {
    Client c;
    c.conn = platform::X11Connection::Open(session_.DisplayName().c_str());
    EXPECT_NE(c.conn, nullptr);
    if (c.conn) c.board = std::make_unique<platform::X11Pasteboard>(*c.conn);
    return c;
  }

  test::X11Session session_;
};

std::string Large(std::size_t bytes) {
  std::string s;
  const std::string piece = "大段文字 large text 👍 ";
  while (s.size() < bytes) s += piece;
  return s;
}

TEST_F(X11ClipboardTest, TextCrossesToAnotherClientAndBack) {
  Client ours = NewClient();
  Client other = NewClient();
  ASSERT_TRUE(ours.board && other.board);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"short", "你好 hello 👍🏽 e\xCC\x81"},
      {"empty", ""},
      {"larger than one chunk: INCR", Large(3 * platform::X11Pasteboard::kChunk + 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ours.board->SetString(c.text));
    EXPECT_EQ(ours.board->GetString(), c.text);
    EXPECT_EQ(other.board->GetString(), c.text);

    // The other client takes the clipboard: ours sees the owner change and reads its text.
    const std::int64_t before = ours.board->ChangeCount();
    const std::string back = "back: " + c.text;
    ASSERT_TRUE(other.board->SetString(back));
    ASSERT_TRUE(test::WaitUntil([&] { return ours.board->ChangeCount() > before; },
                                "the owner change"));
    EXPECT_EQ(ours.board->GetString(), back);
    EXPECT_EQ(ours.board->Items(),
              (std::vector<platform::PasteboardItem>{{{std::string(platform::kPlainTextType),
                                                       back}}}));
  }
}

TEST_F(X11ClipboardTest, ClearEmptiesTheClipboardWhoeverHeldIt) {
  Client ours = NewClient();
  Client other = NewClient();
  ASSERT_TRUE(ours.board && other.board);
  for (Client* holder : {&ours, &other}) {
    ASSERT_TRUE(holder->board->SetString("gone soon"));
    ASSERT_EQ(ours.board->GetString(), "gone soon");
    const std::int64_t count = ours.board->ChangeCount();
    EXPECT_GT(ours.board->ClearContents(), count);
    EXPECT_EQ(ours.board->GetString(), std::nullopt);
    EXPECT_EQ(other.board->GetString(), std::nullopt);
  }
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersCostsABoundedWait) {
  Client ours = NewClient();
  ASSERT_TRUE(ours.board);
  // A client that takes the clipboard and then never reads its events.
  Display* mute = XOpenDisplay(session_.DisplayName().c_str());
  ASSERT_NE(mute, nullptr);
  const Window w = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), w, CurrentTime);
  XSync(mute, False);
  EXPECT_EQ(ours.board->GetString(), std::nullopt);
  // Its owner gone, the clipboard is empty and writable again.
  XCloseDisplay(mute);
  ASSERT_TRUE(ours.board->SetString("after"));
  EXPECT_EQ(ours.board->GetString(), "after");
}

TEST_F(X11ClipboardTest, AClientThatLeavesTakesItsClipboardWithIt) {
  Client ours = NewClient();
  ASSERT_TRUE(ours.board);
  {
    Client leaving = NewClient();
    ASSERT_TRUE(leaving.board->SetString("leaving"));
    ASSERT_EQ(ours.board->GetString(), "leaving");
  }
  EXPECT_EQ(ours.board->GetString(), std::nullopt);
}

}  // namespace
}  // namespace korvalune
