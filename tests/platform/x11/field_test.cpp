// The focused text field through the accessibility bus, against a real GTK program of a
// private X11 session (zenity's entry): reading the field (Chinese, emoji, combining marks: GTK
// counts code points, the text layer UTF-16 units), setting its selection and typing over it, the
// owned range of the text layer, the focus leaving the field under a capture, the selected text,
// and a session without an accessibility bus; and an editor of each toolkit (GTK 4, Qt, GTK 3),
// each counting in its own units and found by the search.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "core/text/owned_range.h"
#include "core/text/text_session.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "platform/dbus/atspi.h"
#include "platform/privacy.h"
#include "platform/system_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_desktop_fixture.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"
#include "support/open_guard.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_session.h"

namespace korvalune {
namespace {

std::size_t Units(std::string_view s) { return base::UTF16Length(s); }
constexpr std::uint16_t kKeyCodeTab = 48;

class X11FieldTest : public test::X11DesktopFixture {
 protected:
  // Starts a GTK entry (zenity) holding `text`, waits until it is in front with the focus and
  // its field is seen through the accessibility bus.
  std::unique_ptr<base::Process> StartEntry(const std::string& text) {
    auto p = session_.Start({"zenity", "--entry", "--text=field", "--entry-text=" + text}, true);
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    const std::int32_t pid = (*p)->Pid();
    EXPECT_TRUE(session_.WaitKeyboardTarget(*desktop_, pid, "the entry in front"));
    EXPECT_TRUE(session_.WaitActiveWindowResponsive());
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          std::optional<platform::TextField> f = desktop_->Field(pid);
          return f && f->value == base::EncodeUTF16(text);
        },
        "the focused field through the accessibility bus"));
    out_ = (*p)->TakeStdout();
    return std::move(*p);
  }

  // Presses Return in the field: zenity prints the field's content and ends.
  std::optional<std::string> Answer(base::Process& zenity) {
    EXPECT_TRUE(desktop_->PostKey(zenity.Pid(), platform::kKeyCodeReturn));
    return test::ReadLineBounded(out_.Get());
  }

  base::UniqueFd out_;
};

TEST_F(X11FieldTest, ReadsSelectsAndTypesOverTheFocusedFieldInUtf16Units) {
  struct Case {
    std::string text;
    std::size_t keep;  // code points before the range
    std::size_t take;  // code points in the range
    std::string typed;
  };
  const Case cases[] = {
      {"中文输入法测试", 2, 2, "插入"},
      {"emoji 😀👍🏽 end", 7, 2, "🎉"},
      {"cafe\u0301 n\u0303o", 5, 2, "ñ😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<base::Process> zenity = StartEntry(c.text);
    ASSERT_NE(zenity, nullptr);
    const std::int32_t pid = zenity->Pid();
    std::optional<platform::TextField> f = desktop_->Field(pid);
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(f->element, 0u);
    EXPECT_LE(f->sel_location + f->sel_length, f->value.size());

    const std::string before(base::TruncateRunes(c.text, c.keep));
    const std::string range(
        base::TruncateRunes(std::string_view(c.text).substr(before.size()), c.take));
    const std::string after = c.text.substr(before.size() + range.size());
    const std::size_t location = Units(before);
    // The caret alone, then the range.
    ASSERT_TRUE(desktop_->SetSelection(pid, location, 0));
    f = desktop_->Field(pid);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sel_location, location);
    EXPECT_EQ(f->sel_length, 0u);
    ASSERT_TRUE(desktop_->SetSelection(pid, location, Units(range)));
    f = desktop_->Field(pid);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sel_location, location);
    EXPECT_EQ(f->sel_length, Units(range));
    // Outside the value, or through the middle of a character outside the BMP: refused.
    EXPECT_FALSE(desktop_->SetSelection(pid, f->value.size() + 1, 0));
    if (c.text.find("😀") != std::string::npos) {
      const std::size_t emoji = Units(c.text.substr(0, c.text.find("😀")));
      EXPECT_FALSE(desktop_->SetSelection(pid, emoji + 1, 0));
    }

    // Keys typed over the selection replace it; the field reads back the result.
    ASSERT_TRUE(desktop_->SetSelection(pid, location, Units(range)));
    ASSERT_TRUE(desktop_->PostUnicode(pid, base::EncodeUTF16(c.typed)));
    const std::string expected = before + c.typed + after;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          f = desktop_->Field(pid);
          return f && f->value == base::EncodeUTF16(expected);
        },
        "the typed text in the field"));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sel_location, Units(before + c.typed));
    EXPECT_EQ(f->sel_length, 0u);
    EXPECT_EQ(Answer(*zenity), expected);
    zenity->Kill();
  }
}

// An editor of each toolkit holding "ab👍cd天汽x" (8 code points in 9 UTF-16 units): GTK 4
// counts code points, sets SHOWING on its window alone and never answers AddSelection; Qt counts
// UTF-16 units and says FOCUSED of the containers around its text view; GTK 3 offers Collection.
// A client that connects after the editor came up (no event names its focus) finds the field by
// its search; through the desktop "d天" is selected and typed over, and the field reads back
// exactly.
TEST_F(X11FieldTest, EachToolkitsEditorIsFoundSelectedAndTypedOverInItsOwnUnits) {
  const std::string text = "ab👍cd天汽x";
  const std::filesystem::path file = session_.Home() / "units.txt";
  std::ofstream(file) << text;
  struct Editor {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // Qt 5.15 puts its tree on the registry on some starts only (its accessibility connection
    // races its start-up): an editor that never shows its field is started again.
    int starts;
  };
  const Editor editors[] = {
      {"GTK 4", {"gnome-text-editor", "--standalone", file.string()}, {}, 1},
      {"Qt", {"featherpad", "--standalone", file.string()}, {}, 4},
      {"GTK 3, with Collection", {"mousepad", file.string()}, {}, 1},
  };
  for (const Editor& e : editors) {
    SCOPED_TRACE(e.name);
    std::unique_ptr<base::Process> editor;
    for (int start = 0; start < e.starts && !editor; ++start) {
      std::unique_ptr<base::Process> p =
          session_.StartFront(*desktop_, e.argv, false, e.env, /*ping=*/false);
      ASSERT_NE(p, nullptr);
      const std::int32_t pid = p->Pid();
      auto shows_field = [&] {
        std::optional<platform::TextField> f = desktop_->Field(pid);
        return f && f->value == base::EncodeUTF16(text);
      };
      if (start + 1 == e.starts) {
        if (test::WaitUntilWithin(test::kProgramStartBound, shows_field,
                                  "the editor's field through the accessibility bus")) {
          editor = std::move(p);
        }
        break;
      }
      // An earlier start that does not show it is no failure: the editor is started again.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      while (!shows_field() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (shows_field()) {
        editor = std::move(p);
      } else {
        p->Kill();
      }
    }
    ASSERT_NE(editor, nullptr);
    const std::int32_t pid = editor->Pid();

    // Found by a search, with nothing announced to this client.
    std::optional<std::string> address = platform::FindAccessibilityBusAddress();
    ASSERT_TRUE(address.has_value());
    std::unique_ptr<platform::AtspiClient> fresh = platform::AtspiClient::Connect(*address);
    ASSERT_NE(fresh, nullptr);
    // A walk stops at its time bound: on a loaded machine a look may run out before the field.
    std::optional<platform::FocusedText> found;
    EXPECT_TRUE(test::WaitUntil([&] { return (found = fresh->Focused(pid)).has_value(); },
                                "the field found by the search"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value, base::EncodeUTF16(text));
    EXPECT_TRUE(found->editable);
    EXPECT_EQ(fresh->FocusedSecrecy(pid), platform::AtspiClient::Secrecy::kNotSecret);
    EXPECT_EQ(desktop_->FocusSecrecy(pid), platform::FieldSecrecy::kNotSecret);

    // "d天" is 5..7 in UTF-16 units; a caret inside the emoji is refused.
    EXPECT_FALSE(desktop_->SetSelection(pid, 3, 0));
    ASSERT_TRUE(desktop_->SetSelection(pid, 5, 2));
    std::optional<platform::TextField> f = desktop_->Field(pid);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sel_location, 5u);
    EXPECT_EQ(f->sel_length, 2u);
    ASSERT_TRUE(desktop_->PostUnicode(pid, u"D"));
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          f = desktop_->Field(pid);
          return f && f->value == u"ab👍cD汽x";
        },
        "the selection typed over"));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sel_location, 6u);
    EXPECT_EQ(f->sel_length, 0u);
    editor->Kill();
  }
}

TEST_F(X11FieldTest, TheOwnedRangeWritesIntoTheFocusedFieldOfItsWorkspace) {
  std::unique_ptr<base::Process> zenity = StartEntry("前缀 ");
  ASSERT_NE(zenity, nullptr);
  std::optional<platform::DesktopProcess> p = desktop_->Process(zenity->Pid());
  ASSERT_TRUE(p.has_value());
  core::WorkspaceBundleIDs ids;
  ids.own = p->bundle_id;
  const core::WorkspaceBundleIDs saved = core::text::WorkspaceBundleIDsSnapshot();
  core::text::SetWorkspaceBundleIDs(ids);
  // The caret at the end of the field.
  ASSERT_TRUE(desktop_->SetSelection(zenity->Pid(), Units("前缀 "), 0));

  std::shared_ptr<core::text::DictationTextSink> session =
      core::text::TryNewOwnedTextRangeSession(*typing_);
  ASSERT_NE(session, nullptr) << core::text::LastOwnedRangeRejection().reason << " "
                              << core::text::LastOwnedRangeRejection().detail;
  core::text::DictationTextMutation m = session->Begin("你好", test::OpenGuard());
  EXPECT_FALSE(m.err) << m.err.Message();
  m = session->Update("你好世界😀", test::OpenGuard());
  EXPECT_FALSE(m.err) << m.err.Message();
  m = session->Commit("你好，世界😀", test::OpenGuard());
  EXPECT_FALSE(m.err) << m.err.Message();
  core::text::SetWorkspaceBundleIDs(saved);
  EXPECT_EQ(Answer(*zenity), "前缀 你好，世界😀");
}

TEST_F(X11FieldTest, TheFocusLeavingTheFieldOrItsProgramEndingChangesTheTarget) {
  std::unique_ptr<base::Process> zenity = StartEntry("the field");
  ASSERT_NE(zenity, nullptr);
  const std::int32_t pid = zenity->Pid();

  base::Result<core::text::DictationFocus> focus =
      core::text::CaptureDictationFocusSnapshot(*desktop_);
  ASSERT_TRUE(focus.has_value()) << focus.error().Message();
  EXPECT_EQ(focus->protection, "element");
  EXPECT_FALSE(focus->validate());

  // Tab takes the focus to the dialog's buttons: no field has it.
  ASSERT_TRUE(desktop_->PostKey(pid, kKeyCodeTab));
  ASSERT_TRUE(test::WaitUntil([&] { return !desktop_->Field(pid).has_value(); },
                              "the focus out of the field"));
  EXPECT_TRUE(base::Is(focus->validate(), core::text::ErrDictationTextTargetChanged()));
  EXPECT_FALSE(desktop_->SetSelection(pid, 0, 0));
  focus->release();

  // Back in the field, captured again; then the program ends under the capture.
  ASSERT_TRUE(desktop_->PostKey(pid, kKeyCodeTab, platform::kFlagShift));
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_->Field(pid).has_value(); },
                              "the focus back in the field"));
  focus = core::text::CaptureDictationFocusSnapshot(*desktop_);
  ASSERT_TRUE(focus.has_value()) << focus.error().Message();
  EXPECT_EQ(focus->protection, "element");
  zenity->Kill();
  EXPECT_FALSE(desktop_->Field(pid).has_value());
  EXPECT_FALSE(desktop_->SetSelection(pid, 0, 0));
  EXPECT_TRUE(base::Is(focus->validate(), core::text::ErrDictationTextTargetChanged()));
  focus->release();
}

// A target that names its text object: with another entry of the same window focused, no key,
// selection or read reaches either entry; the named one focused again takes them.
TEST_F(X11FieldTest, AnotherFieldOfTheWindowGetsNoKeyNorSelection) {
  auto p = session_.Start(
      {"zenity", "--forms", "--text=form", "--add-entry=first", "--add-entry=second"}, true);
  ASSERT_TRUE(p.has_value());
  std::unique_ptr<base::Process> zenity = std::move(*p);
  const std::int32_t pid = zenity->Pid();
  ASSERT_TRUE(session_.WaitKeyboardTarget(*desktop_, pid, "the form in front"));
  ASSERT_TRUE(session_.WaitActiveWindowResponsive());
  std::optional<platform::TextField> first;
  ASSERT_TRUE(test::WaitUntil([&] { return (first = desktop_->Field(pid)).has_value(); },
                              "the first entry through the accessibility bus"));
  ASSERT_TRUE(desktop_->PostUnicode(pid, u"first text"));
  const platform::KeyTarget pinned(pid, 0, first->element);
  // Waits until the target's field (the focused one for a bare pid) reads `text`.
  const auto wait_text = [&](platform::KeyTarget target, std::u16string_view text,
                             std::string_view what) {
    return test::WaitUntil(
        [&] {
          std::optional<platform::TextField> f = desktop_->Field(target);
          return f && f->value == text;
        },
        what);
  };
  ASSERT_TRUE(wait_text(pinned, u"first text", "the first entry's text"));

  ASSERT_TRUE(desktop_->PostKey(pid, kKeyCodeTab));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::optional<platform::TextField> f = desktop_->Field(pid);
        return f && f->element != first->element;
      },
      "the focus in the second entry"));
  ASSERT_TRUE(desktop_->PostUnicode(pid, u"B draft"));
  ASSERT_TRUE(wait_text(pid, u"B draft", "the second entry's text"));
  EXPECT_FALSE(desktop_->HoldsFocus(first->element));
  EXPECT_FALSE(desktop_->Field(pinned).has_value());
  EXPECT_FALSE(desktop_->SetSelection(pinned, 0, 2));
  EXPECT_FALSE(desktop_->PostUnicode(pinned, u"x"));
  EXPECT_FALSE(desktop_->PostKey(pinned, platform::kKeyCodeDelete));

  ASSERT_TRUE(desktop_->PostKey(pid, kKeyCodeTab, platform::kFlagShift));
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_->HoldsFocus(first->element); },
                              "the focus back in the first entry"));
  ASSERT_TRUE(desktop_->SetSelection(pinned, 0, 5));
  ASSERT_TRUE(desktop_->PostUnicode(pinned, u"FIRST"));
  ASSERT_TRUE(wait_text(pinned, u"FIRST text", "the first entry typed over"));
  // The second entry holds its own text only.
  ASSERT_TRUE(desktop_->PostKey(pid, kKeyCodeTab));
  std::optional<platform::TextField> second;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        second = desktop_->Field(pid);
        return second && second->element != first->element;
      },
      "the focus in the second entry again"));
  EXPECT_EQ(second ? second->value : u"", u"B draft");
}

TEST_F(X11FieldTest, TheSelectedTextComesFromTheFocusedFieldBeforePrimary) {
  std::unique_ptr<base::Process> zenity = StartEntry("alpha 选中😀 omega");
  ASSERT_NE(zenity, nullptr);
  const std::int32_t pid = zenity->Pid();

  // The caret alone in the focused field: nothing is selected there, whatever PRIMARY holds.
  ASSERT_TRUE(desktop_->SetSelection(pid, Units("alpha "), 0));
  std::unique_ptr<platform::X11Connection> other_conn =
      platform::X11Connection::Open(session_.DisplayName().c_str());
  ASSERT_NE(other_conn, nullptr);
  platform::X11Pasteboard other_primary(*other_conn, "PRIMARY");
  ASSERT_TRUE(other_primary.SetString("stale primary"));
  EXPECT_EQ(desktop_->SelectedText(), "");

  ASSERT_TRUE(desktop_->SetSelection(pid, Units("alpha "), Units("选中😀")));
  EXPECT_EQ(desktop_->SelectedText(), "选中😀");
}

// org.a11y.Status.IsEnabled on the session's bus, as dbus-send prints it.
std::string AccessibilityEnabled(const test::X11Session& session) {
  base::ProcessOptions q;
  q.argv = {"dbus-send",
            "--session",
            "--print-reply",
            "--dest=org.a11y.Bus",
            "/org/a11y/bus",
            "org.freedesktop.DBus.Properties.Get",
            "string:org.a11y.Status",
            "string:IsEnabled"};
  q.env = session.Env();
  base::Result<base::RunOutput> r = base::Run(base::Context::Background(), std::move(q));
  if (!r) return "failed";
  if (r->out.find("boolean true") != std::string::npos) return "true";
  if (r->out.find("boolean false") != std::string::npos) return "false";
  return r->out + r->err;
}

TEST(X11AccessibilityBus, FoundThroughTheSessionBusWhichIsAskedToEnableTheTrees) {
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  session.Enter();
  ASSERT_EQ(AccessibilityEnabled(session), "false");
  std::unique_ptr<platform::X11Connection> conn =
      platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  platform::X11Desktop desktop(*conn);
  // A look that misses on a loaded machine is tried again a few seconds later.
  EXPECT_TRUE(test::WaitUntil([&] { return desktop.HasAccessibilityBus(); },
                              "the accessibility bus found"));
  EXPECT_TRUE(platform::X11AccessibilityGranted(desktop));
  EXPECT_EQ(AccessibilityEnabled(session), "true");
}

TEST(X11NoAccessibilityBus, NoFieldNoTrustAndTheSelectionFromPrimary) {
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  std::unique_ptr<platform::X11Connection> conn =
      platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  test::TempDir dir("korvalune-no-a11y");
  platform::X11Desktop desktop(*conn, "unix:path=" + (dir.path() / "none").string());
  auto desktop_override =
      platform::DesktopHook.Replace([&]() -> platform::Desktop& { return desktop; });
  EXPECT_TRUE(desktop.HasXTest());
  EXPECT_FALSE(desktop.HasAccessibilityBus());
  EXPECT_FALSE(platform::X11AccessibilityGranted(desktop));

  auto zenity = session.Start({"zenity", "--entry", "--entry-text=typed before"}, true);
  ASSERT_TRUE(zenity.has_value());
  const std::int32_t pid = (*zenity)->Pid();
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound,
      [&] { return desktop.Frontmost() && desktop.Frontmost()->pid == pid; },
      "the entry in front"));
  EXPECT_FALSE(desktop.Field(pid).has_value());
  EXPECT_FALSE(desktop.SetSelection(pid, 0, 0));

  // Without trust the text layer's capture gives the unavailable target, and no typing starts.
  platform::PrivacyStates states;
  states.accessibility = platform::X11AccessibilityGranted(desktop);
  platform::Privacy privacy(states);
  auto privacy_override =
      platform::PrivacyHook.Replace([&]() -> platform::Privacy& { return privacy; });
  base::Result<core::text::DictationFocus> focus =
      core::text::CaptureDictationFocusSnapshot(desktop);
  ASSERT_FALSE(focus.has_value());
  EXPECT_TRUE(base::Is(focus.error(), core::text::ErrDictationTargetUnavailable()));
  EXPECT_FALSE(core::text::TextInputPermissionReady());

  // The selected text falls back to PRIMARY.
  std::unique_ptr<platform::X11Connection> other_conn =
      platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(other_conn, nullptr);
  platform::X11Pasteboard other_primary(*other_conn, "PRIMARY");
  ASSERT_TRUE(other_primary.SetString("from primary"));
  EXPECT_EQ(desktop.SelectedText(), "from primary");
}

}  // namespace
}  // namespace korvalune
