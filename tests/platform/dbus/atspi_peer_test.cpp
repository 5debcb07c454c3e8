// The accessibility client against a scripted peer on a bus of the test's own: one process that
// is both the registry and an application with a focused text object, answering every call as
// a case scripts it, hostile answers included (other types, offsets outside the text, cycles and
// endless trees, errors, silence). Whatever the peer answers, the client gives a field or
// nothing, within its bounds, and offsets cross between code points and UTF-16 units exactly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "platform/dbus/atspi.h"
#include "platform/dbus/testing/private_bus.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "support/open_guard.h"
#include "support/process_usage.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_session.h"

namespace korvalune {
namespace {

constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
constexpr std::uint32_t kShowing = 1U << 25;
constexpr std::uint32_t kFocusedEditable = (1U << 12) | (1U << 7) | kShowing;

// Answers one call: a reply sent (or an error), or -1 to leave the call unanswered.
using Answer = std::function<int(sd_bus_message* call)>;

int Strings(sd_bus_message* call, std::vector<const char*> items) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
  for (const char* s : items) {
    if (r >= 0) r = sd_bus_message_append_basic(reply, 's', s);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int Children(sd_bus_message* call, std::vector<std::string> paths) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(so)");
  for (const std::string& p : paths) {
    if (r >= 0) r = sd_bus_message_append(reply, "(so)", "", p.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int States(sd_bus_message* call, std::uint32_t first) {
  return sd_bus_reply_method_return(call, "au", 2, first, 0U);
}

// The registry and one application on the bus. Calls are answered from a table keyed
// "<path> <member>" (Properties.Get by "<path> Get <property>"), filled with a well-formed
// application holding `text` with the caret at `caret`, which a case then overrides.
class FakePeer {
 public:
  FakePeer(const std::string& address, const std::string& text, std::int32_t caret) {
    answers_[std::string(kRoot) + " GetChildren"] = [](sd_bus_message* c) {
      return Children(c, {"/app"});
    };
    answers_["/app GetState"] = [](sd_bus_message* c) { return States(c, kShowing); };
    answers_["/app GetChildren"] = [](sd_bus_message* c) { return Children(c, {"/field"}); };
    answers_["/field GetState"] = [](sd_bus_message* c) { return States(c, kFocusedEditable); };
    answers_["/field GetChildren"] = [](sd_bus_message* c) { return Children(c, {}); };
    answers_["/field GetInterfaces"] = [](sd_bus_message* c) {
      return Strings(
          c, {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text", "org.a11y.atspi.EditableText"});
    };
    answers_["/field GetRole"] = [](sd_bus_message* c) {
      return sd_bus_reply_method_return(c, "u", 79U);
    };
    answers_["/field GetText"] = [text](sd_bus_message* c) {
      return sd_bus_reply_method_return(c, "s", text.c_str());
    };
    answers_["/field GetNSelections"] = [](sd_bus_message* c) {
      return sd_bus_reply_method_return(c, "i", 0);
    };
    answers_["/field Get CaretOffset"] = [caret](sd_bus_message* c) {
      return sd_bus_reply_method_return(c, "v", "i", caret);
    };
    for (const char* m : {"SetCaretOffset", "AddSelection", "SetSelection", "RemoveSelection"}) {
      answers_[std::string("/field ") + m] = [](sd_bus_message* c) {
        return sd_bus_reply_method_return(c, "b", 1);
      };
    }
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.a11y.atspi.Registry", 0);
    if (r >= 0) r = sd_bus_add_fallback(bus_, nullptr, "/", &FakePeer::OnCall, this);
    ok_ = r >= 0;
  }
  ~FakePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

  bool Ok() const { return ok_; }
  // Replaces one answer; before Start only.
  void Set(const std::string& key, Answer answer) { answers_[key] = std::move(answer); }
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<std::function<void(sd_bus*)>> tasks;
        {
          std::lock_guard lock(mu_);
          tasks.swap(tasks_);
        }
        for (auto& t : tasks) t(bus_);
        const int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) break;
        sd_bus_wait(bus_, 10'000);
      }
    });
  }
  // The peer's connection name: the sender of its events.
  std::string UniqueName() const {
    const char* name = nullptr;
    return sd_bus_get_unique_name(bus_, &name) >= 0 && name ? name : "";
  }
  // Runs `task` on the peer's loop (its signals go out from there).
  void OnLoop(std::function<void(sd_bus*)> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  // The application announces that `path` has the focus, as toolkits do: the focus event and
  // the focused state set.
  void AnnounceFocus(const std::string& path) {
    OnLoop([path](sd_bus* bus) {
      sd_bus_emit_signal(bus, path.c_str(), "org.a11y.atspi.Event.Focus", "Focus", "siiva{sv}", "",
                         0, 0, "i", 0, 0);
      sd_bus_emit_signal(bus, path.c_str(), "org.a11y.atspi.Event.Object", "StateChanged",
                         "siiva{sv}", "focused", 1, 0, "i", 0, 0);
    });
  }
  // The application announces that `path` lost the focus.
  void AnnounceFocusLost(const std::string& path) {
    OnLoop([path](sd_bus* bus) {
      sd_bus_emit_signal(bus, path.c_str(), "org.a11y.atspi.Event.Object", "StateChanged",
                         "siiva{sv}", "focused", 0, 0, "i", 0, 0);
    });
  }
  // The next call whose key is `key` is answered only after `ms`, the peer's loop blocked
  // meanwhile as a busy application's main loop is (calls that come in queue behind it).
  void StallOnce(const std::string& key, int ms) {
    std::lock_guard lock(mu_);
    stall_key_ = key;
    stall_ms_ = ms;
  }
  // Every call from now on is answered only after `ms`, the peer's loop blocked meanwhile (an
  // application on a busy machine: it answers, slowly).
  void SlowEveryCall(int ms) { every_call_ms_ = ms; }
  // Each call from now on is also written to the file `path` as it comes in, a line
  // "<path> <member>[ <property>] <int args...>\t<mark>" with `mark`'s answer then (before Start
  // only): for a peer in a process of its own.
  void LogCalls(std::string path, std::function<int()> mark) {
    log_path_ = std::move(path);
    mark_ = std::move(mark);
  }
  // Every call received, as "<path> <member> <int args...>".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // How many times `call` ("<path> <member>") was made.
  std::size_t CallsOf(const std::string& call) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakePeer*>(userdata);
    const char* path = sd_bus_message_get_path(m);
    const char* member = sd_bus_message_get_member(m);
    std::string key = std::string(path ? path : "") + " " + (member ? member : "");
    std::string record = key;
    if (member != nullptr && std::string(member) == "Get") {
      const char* iface = nullptr;
      const char* prop = nullptr;
      if (sd_bus_message_read(m, "ss", &iface, &prop) >= 0) key += std::string(" ") + prop;
      sd_bus_message_rewind(m, 1);
    }
    std::string args;
    for (;;) {
      std::int32_t v = 0;
      if (sd_bus_message_read_basic(m, 'i', &v) <= 0) break;
      args += " " + std::to_string(v);
    }
    record += args;
    sd_bus_message_rewind(m, 1);
    int stall_ms = 0;
    if (!self->log_path_.empty()) {
      std::ofstream(self->log_path_, std::ios::app) << key << args << '\t' << self->mark_() << '\n';
    }
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(record);
      if (self->stall_ms_ > 0 && key == self->stall_key_) std::swap(stall_ms, self->stall_ms_);
    }
    stall_ms += self->every_call_ms_.load();
    if (stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    auto it = self->answers_.find(key);
    if (it == self->answers_.end()) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "%s",
                                        key.c_str());
    }
    const int r = it->second(m);
    return r == -1 ? 1 : r;  // 1: handled, left unanswered
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::map<std::string, Answer> answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string log_path_;
  std::function<int()> mark_;
  std::string stall_key_;
  int stall_ms_ = 0;
  std::atomic<int> every_call_ms_{0};
  std::vector<std::function<void(sd_bus*)>> tasks_;
};

// Answers Parent with the object at `path`, of the connection `bus` (empty: the peer's own).
Answer ParentIs(std::string path, std::string bus = "") {
  return [path = std::move(path), bus = std::move(bus)](sd_bus_message* m) {
    return sd_bus_reply_method_return(m, "v", "(so)", bus.c_str(), path.c_str());
  };
}

// n objects /c0... on screen (SHOWING) with nothing else to say: a crowd before what a case
// looks for; their paths, in order.
std::vector<std::string> Crowd(FakePeer& peer, int n) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back("/c" + std::to_string(i));
    peer.Set(paths.back() + " GetState", [](sd_bus_message* c) { return States(c, kShowing); });
  }
  return paths;
}

// An application whose active window /win holds the view's /field, with a window /list beside it
// in state `list_states` (an editor's list of suggestions, a browser's saved logins); the list's
// entry, /entry, is the test's to script.
void ScriptFieldBesideAList(FakePeer& peer, std::uint32_t list_states) {
  constexpr std::uint32_t kActiveWindow = 1U << 1;
  peer.Set(std::string(kRoot) + " GetChildren", [](sd_bus_message* m) {
    return Children(m, {"/win", "/list"});
  });
  peer.Set("/win GetState", [](sd_bus_message* m) { return States(m, kShowing | kActiveWindow); });
  peer.Set("/win GetChildren", [](sd_bus_message* m) { return Children(m, {"/field"}); });
  peer.Set("/win Get Parent", ParentIs(kRoot));
  peer.Set("/field Get Parent", ParentIs("/win"));
  peer.Set("/list GetState", [list_states](sd_bus_message* m) { return States(m, list_states); });
  peer.Set("/list Get Parent", ParentIs(kRoot));
}

class AtspiPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = platform::PrivateBus::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Message();
    bus_ = std::move(*bus);
  }
  // Names `path` focused as the peer's application and waits until the client takes it for the
  // process's focused object; its element, or 0 when it was not taken (`what` names the wait).
  std::uint64_t NameFocused(FakePeer& peer, platform::AtspiClient& client, const std::string& path,
                            const char* what) {
    peer.AnnounceFocus(path);
    platform::FocusedText named;
    named.bus_name = peer.UniqueName();
    named.path = path;
    const std::uint64_t element = named.Element();
    return test::WaitUntil([&] { return client.FocusedObject(pid_) == element; }, what) ? element
                                                                                        : 0;
  }

  std::unique_ptr<FakePeer> Peer(const std::string& text, std::int32_t caret) {
    return std::make_unique<FakePeer>(bus_->Address(), text, caret);
  }
  // Starts `peer` answering the registry's RegisterEvent, and connects a client once it has
  // registered the focus events it follows; nothing (a failed expectation) when it did not.
  std::unique_ptr<platform::AtspiClient> ConnectFollowingFocus(FakePeer& peer) {
    peer.Set("/org/a11y/atspi/registry RegisterEvent",
             [](sd_bus_message* c) { return sd_bus_reply_method_return(c, ""); });
    peer.Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    EXPECT_NE(client, nullptr);
    const auto registered = [&] {
      const std::vector<std::string> calls = peer.Calls();
      return std::count(calls.begin(), calls.end(), "/org/a11y/atspi/registry RegisterEvent") == 2;
    };
    if (!client || !test::WaitUntil(registered, "the focus events registered")) return nullptr;
    return client;
  }
  std::unique_ptr<platform::PrivateBus> bus_;
  const std::int32_t pid_ = static_cast<std::int32_t>(::getpid());
};

TEST_F(AtspiPeerTest, OffsetsCrossBetweenCodePointsAndUtf16Units) {
  // a, U+1F600 (two units), combining e + U+0301, b.
  const std::string text = "a😀e\u0301b";
  auto peer = Peer(text, 2);  // after the emoji
  ASSERT_TRUE(peer->Ok());
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Answers());

  std::optional<platform::FocusedText> f = client->Focused(pid_);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->value, base::EncodeUTF16(text));
  EXPECT_TRUE(f->editable);
  EXPECT_EQ(f->sel_location, 3u);
  EXPECT_EQ(f->sel_length, 0u);
  EXPECT_FALSE(client->Focused(pid_ + 1).has_value());  // another process has no field here

  struct Case {
    std::size_t location, length;
    bool accepted;
    std::string call;  // what the peer receives
  };
  const Case cases[] = {
      {1, 2, true, "/field AddSelection 1 2"},  // the emoji
      {3, 2, true, "/field AddSelection 2 4"},  // e and its combining mark
      {6, 0, true, "/field SetCaretOffset 5"},  // the end
      {2, 0, false, ""},                        // inside the emoji
      {0, 2, false, ""},                        // ends inside the emoji
      {7, 0, false, ""},                        // past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const std::size_t before = peer->Calls().size();
    EXPECT_EQ(client->SetSelection(pid_, f->Element(), c.location, c.length), c.accepted);
    std::vector<std::string> calls = peer->Calls();
    std::vector<std::string> setters;
    for (std::size_t i = before; i < calls.size(); ++i) {
      if (calls[i].find("Selection ") != std::string::npos ||
          calls[i].find("SetCaretOffset") != std::string::npos) {
        setters.push_back(calls[i]);
      }
    }
    if (c.accepted) {
      EXPECT_EQ(setters, std::vector<std::string>{c.call});
    } else {
      EXPECT_TRUE(setters.empty());
    }
  }
  // Another element than the focused one is refused.
  EXPECT_FALSE(client->SetSelection(pid_, f->Element() + 1, 0, 0));
}

// A browser engine reports a U+FEFF after every character outside the BMP (its character
// offsets are its UTF-16 units); the field holds none of them. Through the X11 desktop pointed at
// the peer, the field reads without them, its selection is in the field's offsets, and a
// selection set in the field's offsets reaches the application in its own. A U+FEFF of the
// user's (after a character of the BMP) is the field's.
TEST_F(AtspiPeerTest, WhatTheApplicationAddsAfterAWideCharacterIsNotTheFields) {
  // Reported: a 😀 FEFF b FEFF c 👍 FEFF (8 code points); the field: a 😀 b FEFF c 👍.
  const std::string reported = "a😀\uFEFFb\uFEFFc👍\uFEFF";
  const std::u16string field = u"a😀b\uFEFFc👍";
  auto peer = Peer(reported, 0);
  ASSERT_TRUE(peer->Ok());
  // The emoji and the U+FEFF after it are selected.
  peer->Set("/field GetNSelections",
            [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "i", 1); });
  peer->Set("/field GetSelection",
            [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "ii", 1, 3); });
  peer->Start();
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  auto conn = platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  platform::X11Desktop desktop(*conn, bus_->Address());

  std::optional<platform::TextField> f = desktop.Field(pid_);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->value, field);
  EXPECT_EQ(f->sel_location, 1u);
  EXPECT_EQ(f->sel_length, 2u);
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->SelectedText(pid_), std::optional<std::string>("😀"));

  struct Case {
    std::size_t location, length;
    std::string call;  // what the peer receives; empty: refused
  };
  const Case cases[] = {
      {1, 2, "/field SetSelection 0 1 3"},  // the emoji, with what follows it
      {3, 0, "/field SetCaretOffset 3"},    // right after the emoji: after the addition too
      {3, 1, "/field SetSelection 0 3 4"},  // b alone
      {4, 1, "/field SetSelection 0 4 5"},  // the user's U+FEFF
      {0, 8, "/field SetSelection 0 0 8"},  // everything
      {8, 0, "/field SetCaretOffset 8"},    // the end
      {2, 0, ""},                           // inside the emoji
      {5, 2, ""},                           // ends inside the 👍
      {9, 0, ""},                           // past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.location) + "+" + std::to_string(c.length));
    const std::size_t before = peer->Calls().size();
    EXPECT_EQ(desktop.SetSelection(platform::KeyTarget(pid_, 0, f->element), c.location, c.length),
              !c.call.empty());
    std::vector<std::string> calls = peer->Calls();
    std::vector<std::string> setters;
    for (std::size_t i = before; i < calls.size(); ++i) {
      if (calls[i].starts_with("/field SetSelection") ||
          calls[i].starts_with("/field AddSelection") ||
          calls[i].starts_with("/field SetCaretOffset")) {
        setters.push_back(calls[i]);
      }
    }
    EXPECT_EQ(setters,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST_F(AtspiPeerTest, AFieldThatChangesBetweenTheReadsIsReadAgain) {
  // The first read sees the text before the last key, and the caret after it.
  auto peer = Peer("abc", 3);
  ASSERT_TRUE(peer->Ok());
  auto reads = std::make_shared<std::atomic<int>>(0);
  peer->Set("/field GetText", [reads](sd_bus_message* c) {
    return sd_bus_reply_method_return(c, "s", reads->fetch_add(1) == 0 ? "ab" : "abc");
  });
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  std::optional<platform::FocusedText> f = client->Focused(pid_);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->value, u"abc");
  EXPECT_EQ(f->sel_location, 3u);
  EXPECT_EQ(reads->load(), 2);
}

// A mail composer's body shows each paragraph (and a quoted block, which holds paragraphs of
// its own) as one U+FFFC in its own text, the objects its children; the keys go to the caret of
// the innermost object that has one. The field reads as the body shows, the caret where the keys
// go. A text without children keeps its U+FFFC (an image in a GTK text view). Where the objects
// do not add up (children that do not match the characters, nesting without end, a child that is
// its own parent) nothing is read rather than a wrong text.
TEST_F(AtspiPeerTest, AFieldReadsThroughTheObjectsItsTextEmbeds) {
  struct Object {
    std::string path, text;
    std::int32_t caret;  // -1: elsewhere
    std::vector<std::string> children;
  };
  struct Case {
    const char* name;
    std::vector<Object> objects;  // the body first (/field)
    std::optional<std::u16string> value;
    std::size_t caret;
  };
  const std::string e = "\uFFFC";
  const Case cases[] = {
      {"the caret in the second paragraph",
       {{"/field", e + e, 1, {"/p0", "/p1"}},
        {"/p0", "Dear Ann,", -1, {}},
        {"/p1", "你好😀!", 2, {}}},
       u"Dear Ann,你好😀!",
       11},
      {"the body's caret right after the paragraph that has it",
       {{"/field", e + e, 2, {"/p0", "/p1"}}, {"/p0", "Dear Ann,", -1, {}}, {"/p1", "你好", 2, {}}},
       u"Dear Ann,你好",
       11},
      {"a quoted block's paragraph",
       {{"/field", "> " + e + "end", 2, {"/quote"}},
        {"/quote", e + e, 1, {"/q0", "/q1"}},
        {"/q0", "one", -1, {}},
        {"/q1", "two", 1, {}}},
       u"> onetwoend",
       6},
      {"no paragraph has the caret",
       {{"/field", "a" + e + "b", 2, {"/p0"}}, {"/p0", "xy", -1, {}}},
       u"axyb",
       3},
      {"an image in the text, no children", {{"/field", "a" + e + "b", 3, {}}}, u"a\uFFFCb", 3},
      {"more characters than children",
       {{"/field", e + e, 0, {"/p0"}}, {"/p0", "x", 0, {}}},
       std::nullopt,
       0},
      {"a child that is its own parent", {{"/field", e, 0, {"/field"}}}, std::nullopt, 0},
      {"nesting past four levels",
       {{"/field", e, 0, {"/n1"}},
        {"/n1", e, 0, {"/n2"}},
        {"/n2", e, 0, {"/n3"}},
        {"/n3", e, 0, {"/n4"}},
        {"/n4", e, 0, {"/n5"}},
        {"/n5", "deep", 0, {}}},
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer(c.objects.front().text, c.objects.front().caret);
    ASSERT_TRUE(peer->Ok());
    for (const Object& o : c.objects) {
      peer->Set(o.path + " GetText", [text = o.text](sd_bus_message* m) {
        return sd_bus_reply_method_return(m, "s", text.c_str());
      });
      peer->Set(o.path + " GetNSelections",
                [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "i", 0); });
      peer->Set(o.path + " Get CaretOffset", [caret = o.caret](sd_bus_message* m) {
        return sd_bus_reply_method_return(m, "v", "i", caret);
      });
      peer->Set(o.path + " GetChildren",
                [children = o.children](sd_bus_message* m) { return Children(m, children); });
    }
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    std::optional<platform::FocusedText> f = client->Focused(pid_);
    if (!c.value) {
      EXPECT_FALSE(f.has_value()) << base::DecodeUTF16(f->value);
      continue;
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->value, *c.value);
    EXPECT_EQ(f->sel_location, c.caret);
    EXPECT_EQ(f->sel_length, 0u);
    // Offsets through the objects are not the body's own: none is set through them.
    const bool through = c.objects.size() > 1;
    EXPECT_EQ(f->editable, !through);
    EXPECT_EQ(client->SetSelection(pid_, f->Element(), 0, 0), !through);
  }
}

// More embedded objects than a field is read through: no field, after a bounded number of calls.
TEST_F(AtspiPeerTest, AFieldThatEmbedsTooManyObjectsIsNotRead) {
  const int n = 300;
  std::string body;
  std::vector<std::string> paragraphs;
  for (int i = 0; i < n; ++i) {
    body += "\uFFFC";
    paragraphs.push_back("/p" + std::to_string(i));
  }
  auto peer = Peer(body, 0);
  ASSERT_TRUE(peer->Ok());
  peer->Set("/field GetChildren",
            [paragraphs](sd_bus_message* m) { return Children(m, paragraphs); });
  for (const std::string& p : paragraphs) {
    peer->Set(p + " GetText",
              [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "s", "line"); });
    peer->Set(p + " GetChildren", [](sd_bus_message* m) { return Children(m, {}); });
  }
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Focused(pid_).has_value());
  EXPECT_EQ(peer->CallsOf("/p299 GetText"), 0u);
}

TEST_F(AtspiPeerTest, OnlyTheActiveWindowIsSearchedForTheFocus) {
  auto peer = Peer("in the active window", 0);
  ASSERT_TRUE(peer->Ok());
  // An inactive window first, whose object still says it is focused (a toolkit that was slow
  // to update it), then the active one with the field.
  peer->Set("/app GetChildren", [](sd_bus_message* c) { return Children(c, {"/w1", "/w2"}); });
  peer->Set("/w1 GetState", [](sd_bus_message* c) { return States(c, kShowing); });
  peer->Set("/w1 GetChildren", [](sd_bus_message* c) { return Children(c, {"/stale"}); });
  peer->Set("/stale GetState", [](sd_bus_message* c) { return States(c, kFocusedEditable); });
  peer->Set("/w2 GetState", [](sd_bus_message* c) { return States(c, kShowing | 1U << 1); });
  peer->Set("/w2 GetChildren", [](sd_bus_message* c) { return Children(c, {"/field"}); });
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  std::optional<platform::FocusedText> f = client->Focused(pid_);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->value, u"in the active window");
  for (const std::string& call : peer->Calls()) EXPECT_EQ(call.find("/stale"), std::string::npos);
}

TEST_F(AtspiPeerTest, HostileAnswersGiveNoFieldAndNeverHang) {
  struct Case {
    const char* name;
    std::map<std::string, Answer> answers;
  };
  auto reply_string = [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "s", "junk"); };
  auto deep = [](sd_bus_message* c) {
    // Every object has two children one level further down, all on screen.
    const std::string path = sd_bus_message_get_path(c);
    return Children(c, {path + "/a", path + "/b"});
  };
  const Case cases[] = {
      {"the registry lists applications as a string",
       {{std::string(kRoot) + " GetChildren", reply_string}}},
      {"the registry answers with an error",
       {{std::string(kRoot) + " GetChildren",
         [](sd_bus_message* c) { return sd_bus_reply_method_errorf(c, "x.Failed", "no"); }}}},
      {"states as strings",
       {{"/field GetState", [](sd_bus_message* c) { return Strings(c, {"focused"}); }}}},
      {"no states at all",
       {{"/field GetState",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "au", 0); }}}},
      {"the caret past the text",
       {{"/field Get CaretOffset",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "v", "i", 99); }}}},
      {"a negative caret",
       {{"/field Get CaretOffset",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "v", "i", -7); }}}},
      {"the caret as a string",
       {{"/field Get CaretOffset",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "v", "s", "2"); }}}},
      {"a selection outside the text",
       {{"/field GetNSelections",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "i", 1); }},
        {"/field GetSelection",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "ii", 1, 1 << 30); }}}},
      {"a selection of one number",
       {{"/field GetNSelections",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "i", 1); }},
        {"/field GetSelection",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "i", 1); }}}},
      {"the text as a number",
       {{"/field GetText",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "i", 42); }}}},
      {"the text never answered", {{"/field GetText", [](sd_bus_message*) { return -1; }}}},
      {"a password field",
       {{"/field GetRole",
         [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "u", 40U); }}}},
      {"no text interface",
       {{"/field GetInterfaces",
         [](sd_bus_message* c) { return Strings(c, {"org.a11y.atspi.Accessible"}); }}}},
      {"a cycle without focus",
       {{"/app GetChildren",
         [](sd_bus_message* c) {
           return Children(c, {"/app", "/loop"});
         }},
        {"/loop GetState", [](sd_bus_message* c) { return States(c, kShowing); }},
        {"/loop GetChildren",
         [](sd_bus_message* c) {
           return Children(c, {"/app", "/loop"});
         }}}},
      {"an endless tree without focus",
       {{"/app GetChildren", [](sd_bus_message* c) { return Children(c, {"/app/d"}); }}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer("a😀b", 1);
    ASSERT_TRUE(peer->Ok());
    for (const auto& [key, answer] : c.answers) peer->Set(key, answer);
    if (std::string(c.name) == "an endless tree without focus") {
      // Paths under /app/d answer for themselves: the fallback handler sees each one.
      for (std::string p = "/app/d"; p.size() < 200; p += "/a") {
        peer->Set(p + " GetState", [](sd_bus_message* m) { return States(m, kShowing); });
        peer->Set(p + " GetChildren", deep);
      }
    }
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->Focused(pid_).has_value());
    EXPECT_FALSE(client->SetSelection(pid_, 0, 0, 0));
    std::optional<std::string> selected = client->SelectedText(pid_);
    EXPECT_FALSE(selected.has_value() && !selected->empty());
  }
}

TEST_F(AtspiPeerTest, CallersQueuedBehindASilentPeerEachWaitAtMostTheBound) {
  // The registry never answers: every query spends its calls' time-outs, and four callers at
  // once queue on the one bus thread.
  auto peer = Peer("text", 0);
  ASSERT_TRUE(peer->Ok());
  peer->Set(std::string(kRoot) + " GetChildren", [](sd_bus_message*) { return -1; });
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  const test::ProcessUsage before = test::CurrentUsage();
  std::atomic<long long> slowest_ms{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(client->Focused(pid_).has_value());
      const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      long long seen = slowest_ms.load();
      while (took > seen && !slowest_ms.compare_exchange_weak(seen, took)) {
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_LT(slowest_ms.load(), 3200) << "a caller waited past the 3 s bound";
  test::UsageReturns(before);
  EXPECT_FALSE(client->Lost());
}

// An application whose main loop is busy for 1.5 s (longer than one call's bound) during a call:
// with a patience that holds, each query of the typing path is made again and gets the real
// answer; without one (or with one that says the window changed) the time-out answers as
// nothing, as it always did.
TEST_F(AtspiPeerTest, AQueryTheApplicationAnswersLateIsMadeAgainWhilePatient) {
  using Query = std::function<bool(platform::AtspiClient&, std::uint64_t element,
                                   const platform::AtspiPatience&)>;
  const std::int32_t pid = pid_;
  const struct {
    const char* name;
    std::string stalled;  // the call the peer sits on
    Query query;          // true for the real answer
  } queries[] = {
      {"FocusOf", "/field GetState",
       [](platform::AtspiClient& c, std::uint64_t e, const platform::AtspiPatience& p) {
         std::optional<platform::ElementFocus> focus = c.FocusOf(e, p);
         return focus && focus->says_focused;
       }},
      {"Text", "/field GetText",
       [](platform::AtspiClient& c, std::uint64_t e, const platform::AtspiPatience& p) {
         std::optional<platform::FocusedText> f = c.Text(e, p);
         return f && f->value == u"abc" && f->sel_location == 2;
       }},
      {"Focused", "/field GetInterfaces",
       [pid](platform::AtspiClient& c, std::uint64_t e, const platform::AtspiPatience& p) {
         std::optional<platform::FocusedText> f = c.Focused(pid, p);
         return f && f->Element() == e && f->value == u"abc";
       }},
      {"SetSelection", "/field AddSelection",
       [pid](platform::AtspiClient& c, std::uint64_t e, const platform::AtspiPatience& p) {
         return c.SetSelection(pid, e, 1, 2, p);
       }},
      {"FocusedSecrecy", "/field GetRole",
       [pid](platform::AtspiClient& c, std::uint64_t, const platform::AtspiPatience& p) {
         // The field is a password field here: a time-out must not read as "it is not".
         const platform::AtspiClient::Secrecy secrecy = c.FocusedSecrecy(pid, 0, p);
         EXPECT_NE(secrecy, platform::AtspiClient::Secrecy::kNotSecret);
         return secrecy == platform::AtspiClient::Secrecy::kSecret;
       }},
  };
  enum class Patient { kHolds, kNone, kWindowChanged };
  for (const auto& q : queries) {
    for (const Patient patient : {Patient::kHolds, Patient::kNone, Patient::kWindowChanged}) {
      SCOPED_TRACE(std::string(q.name) + (patient == Patient::kHolds  ? ", patient"
                                          : patient == Patient::kNone ? ", no patience"
                                                                      : ", window changed"));
      auto peer = Peer("abc", 2);
      ASSERT_TRUE(peer->Ok());
      if (std::string(q.name) == "FocusedSecrecy") {
        peer->Set("/field GetRole",
                  [](sd_bus_message* c) { return sd_bus_reply_method_return(c, "u", 40U); });
      }
      peer->Start();
      auto client = platform::AtspiClient::Connect(bus_->Address());
      ASSERT_NE(client, nullptr);
      // The element, found before the application gets busy (a password field gives none: the
      // query under test needs none).
      std::uint64_t element = 0;
      if (std::string(q.name) != "FocusedSecrecy") {
        std::optional<platform::FocusedText> f = client->Focused(pid_);
        ASSERT_TRUE(f.has_value());
        element = f->Element();
      }
      peer->StallOnce(q.stalled, 1500);
      int asked = 0;
      platform::AtspiPatience patience;
      if (patient != Patient::kNone) {
        patience = [&] {
          ++asked;
          return patient == Patient::kHolds;
        };
      }
      EXPECT_EQ(q.query(*client, element, patience), patient == Patient::kHolds);
      // Asked once, after the one time-out, whatever it said.
      EXPECT_EQ(asked, patient == Patient::kNone ? 0 : 1);
      EXPECT_FALSE(client->Lost());
    }
  }
}

// A real answer ends a patient query at once, and an application that never answers is waited
// for no longer than the patience's bound.
TEST_F(AtspiPeerTest, OnlyATimeOutIsMadeAgainAndNeverPastTheBound) {
  auto peer = Peer("abc", 2);
  ASSERT_TRUE(peer->Ok());
  auto state = std::make_shared<std::atomic<bool>>(true);
  auto silent = std::make_shared<std::atomic<bool>>(false);
  peer->Set("/field GetState", [state, silent](sd_bus_message* c) {
    if (silent->load()) return -1;
    return States(c, state->load() ? kFocusedEditable : kShowing | (1U << 7));
  });
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  std::optional<platform::FocusedText> f = client->Focused(pid_);
  ASSERT_TRUE(f.has_value());
  int asked = 0;
  const platform::AtspiPatience patient = [&] {
    ++asked;
    return true;
  };
  auto state_calls = [&] {
    std::vector<std::string> calls = peer->Calls();
    return std::count(calls.begin(), calls.end(), "/field GetState");
  };

  // Another object has the focus now: one call, no patience asked.
  state->store(false);
  const auto before = state_calls();
  std::optional<platform::ElementFocus> focus = client->FocusOf(f->Element(), patient);
  ASSERT_TRUE(focus.has_value());
  EXPECT_FALSE(focus->says_focused);
  EXPECT_FALSE(client->Text(f->Element(), patient).has_value());
  EXPECT_FALSE(client->SetSelection(pid_, f->Element(), 0, 1, patient));
  EXPECT_EQ(state_calls() - before, 3);
  EXPECT_EQ(asked, 0);

  // Never an answer: asked again and again, until the bound has passed, then nothing.
  silent->store(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->FocusOf(f->Element(), patient).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, platform::kAtspiPatience);
  EXPECT_LT(took, platform::kAtspiPatience + platform::kAtspiQueryTimeout + std::chrono::seconds(2))
      << "the wait was not bounded";
  EXPECT_GE(asked, 3);
  EXPECT_FALSE(client->Lost());
}

// The focus as the application announces it: the client registers for the focus events, and
// a look for the focused object is then one state call on the object last named, however large
// the tree (here 10,000 objects on screen before any other, and the named objects outside the
// tree, where no walk reaches them). Each step changes what the application says and what it
// then answers for the state.
TEST_F(AtspiPeerTest, TheFocusIsWhatTheApplicationLastNamedWhileItStillSaysSo) {
  auto peer = Peer("abc", 1);
  ASSERT_TRUE(peer->Ok());
  std::vector<std::string> crowd = Crowd(*peer, 10000);
  peer->Set("/app GetChildren", [crowd](sd_bus_message* c) { return Children(c, crowd); });
  enum Holder { kNone, kField, kView };
  auto holder = std::make_shared<std::atomic<int>>(kNone);
  peer->Set("/field GetState", [holder](sd_bus_message* c) {
    return States(c, holder->load() == kField ? kFocusedEditable : kShowing | (1U << 7));
  });
  // A read-only view (a terminal's text, a document) with no text interface at all.
  peer->Set("/view GetState", [holder](sd_bus_message* c) {
    return States(c, holder->load() == kView ? kShowing | (1U << 12) : kShowing);
  });
  peer->Set("/view GetInterfaces",
            [](sd_bus_message* c) { return Strings(c, {"org.a11y.atspi.Accessible"}); });
  peer->Set("/org/a11y/atspi/registry RegisterEvent",
            [](sd_bus_message* c) { return sd_bus_reply_method_return(c, ""); });
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  auto count = [&](const std::string& call) { return peer->CallsOf(call); };
  ASSERT_TRUE(test::WaitUntil([&] { return count("/org/a11y/atspi/registry RegisterEvent") == 2; },
                              "the focus events registered"));
  // Before any event the walk, bounded, finds nothing among the crowd.
  EXPECT_EQ(client->FocusedObject(pid_), 0u);
  EXPECT_EQ(count("/c9999 GetState"), 0);

  const std::string app = peer->UniqueName();
  auto element = [&](const std::string& path) {
    platform::FocusedText f;
    f.bus_name = app;
    f.path = path;
    return f.Element();
  };
  const struct Step {
    const char* what;
    Holder holder;                                  // what answers FOCUSED from now on
    std::function<void()> announce;                 // what the application says
    const char* found;                              // the focused object then, "" for none
    std::chrono::seconds bound = test::kWaitBound;  // for the client to see it
  } steps[] = {
      {"the field named", kField, [&] { peer->AnnounceFocus("/field"); }, "/field"},
      {"the focus moved to a read-only view", kView, [&] { peer->AnnounceFocus("/view"); },
       "/view"},
      // Still FOCUSED by its state, but the application said it lost the focus.
      {"the view's loss announced", kView, [&] { peer->AnnounceFocusLost("/view"); }, ""},
      {"a flood of events, malformed ones among them, the field last", kField,
       [&] {
         peer->OnLoop([](sd_bus* bus) {
           sd_bus_emit_signal(bus, "/field", "org.a11y.atspi.Event.Object", "StateChanged", "s",
                              "focused");
           sd_bus_emit_signal(bus, "/field", "org.a11y.atspi.Event.Object", "StateChanged", "ii", 1,
                              1);
           for (int i = 0; i < 20000; ++i) {
             const std::string path = "/n" + std::to_string(i);
             sd_bus_emit_signal(bus, path.c_str(), "org.a11y.atspi.Event.Focus", "Focus",
                                "siiva{sv}", "", 0, 0, "i", 0, 0);
           }
         });
         peer->AnnounceFocus("/field");
       },
       "/field",
       // Every signal passes the peer, the bus and the client one by one: under the sanitizers,
       // with every core busy, that takes several times the usual bound.
       std::chrono::seconds(60)},
      // The application moved the focus without saying so: the object named is refused.
      {"a stale object", kNone, [] {}, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    holder->store(step.holder);
    step.announce();
    const std::uint64_t want = *step.found ? element(step.found) : 0;
    std::uint64_t got = 0;
    ASSERT_TRUE(test::WaitUntilWithin(
        step.bound, [&] { return (got = client->FocusedObject(pid_)) == want; },
        std::string("the focus on ") + step.found, [&] { return std::to_string(got); }));
    if (!*step.found) continue;
    // The walk up a newly found object's parents follows the answer that found it, before the
    // next query: done once another has answered.
    const std::optional<platform::ElementFocus> known = client->FocusOf(want);
    EXPECT_TRUE(known && known->says_focused);
    // Known at once: one state call on the object, no walk.
    const std::size_t before = peer->Calls().size();
    EXPECT_EQ(client->FocusedObject(pid_), want);
    const std::vector<std::string> calls = peer->Calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
        std::vector<std::string>{std::string(step.found) + " GetState"});
    std::optional<platform::ElementFocus> focus = client->FocusOf(want);
    ASSERT_TRUE(focus.has_value());
    EXPECT_TRUE(platform::FocusHolds(*focus));
  }
  // The field, named and focused again, reads as a field; the view never does.
  holder->store(kField);
  peer->AnnounceFocus("/field");
  std::optional<platform::FocusedText> f;
  ASSERT_TRUE(
      test::WaitUntil([&] { return (f = client->Focused(pid_)).has_value(); }, "the field's text"));
  EXPECT_EQ(f->value, u"abc");
  EXPECT_EQ(f->Element(), element("/field"));
  std::optional<platform::ElementFocus> view = client->FocusOf(element("/view"));
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->says_focused);
  EXPECT_FALSE(client->Lost());
}

// A process that left a question unanswered, with nothing to wait for, is not asked again for
// a while, then is: however often it is asked about meanwhile (an input watch, a poll), an
// application busy for a moment is read again. A suite of its own: it waits out the pause.
class AtspiStalledProcessTest : public AtspiPeerTest {};
TEST_F(AtspiStalledProcessTest, AProcessBusyForAMomentIsAskedAgainHoweverOftenItIsAskedAbout) {
  auto peer = Peer("abc", 3);
  ASSERT_TRUE(peer->Ok());
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  const std::uint64_t field = client->FocusedObject(pid_);
  ASSERT_NE(field, 0u);
  // Busy past the bound of a call: nothing, and the process is stalled.
  peer->SlowEveryCall(1500);
  EXPECT_EQ(client->FocusedObject(pid_), 0u);
  peer->SlowEveryCall(0);
  // Asked about every 100 ms: nothing at once, the application not asked, for a while (from
  // when its late answer has come).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t asked = peer->Calls().size();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(client->FocusedObject(pid_), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(peer->Calls().size(), asked) << "a stalled process was asked at once";
  // Then asked again, and its answer counts, though the asking never paused.
  std::uint64_t got = 0;
  EXPECT_TRUE(test::WaitUntilWithin(
      std::chrono::seconds(40),
      [&] {
        got = client->FocusedObject(pid_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return got == field;
      },
      "the field found again", [&] { return std::to_string(got); }));
}

// A browser's tab switch: the field of the tab no longer shown still says FOCUSED, while the
// application names the new tab's field focused, or takes the old tab's document out of its tree
// (its parent gone). Either is news the client reports against the field pinned before; an
// application that never named its focus leaves the field's own answer alone.
TEST_F(AtspiPeerTest, AFieldThatStillSaysFocusedIsToldApartByItsApplication) {
  enum class Switch { kAnnounced, kLeftTree, kNeverAnnounced };
  for (const Switch how : {Switch::kAnnounced, Switch::kLeftTree, Switch::kNeverAnnounced}) {
    SCOPED_TRACE(how == Switch::kAnnounced  ? "the new tab's field named"
                 : how == Switch::kLeftTree ? "the old tab's document out of the tree"
                                            : "nothing named ever");
    auto peer = Peer("abc", 1);
    ASSERT_TRUE(peer->Ok());
    // Tab 1: /field in /doc1, tab 2: /field2 in /doc2, both in the application's tree and both
    // saying FOCUSED.
    auto detached = std::make_shared<std::atomic<bool>>(false);
    auto parent = [](const char* path) {
      return [path](sd_bus_message* c) {
        return sd_bus_reply_method_return(c, "v", "(so)", "", path);
      };
    };
    peer->Set("/app GetChildren", [](sd_bus_message* c) {
      return Children(c, {"/doc1", "/doc2"});
    });
    for (const std::string doc : {"/doc1", "/doc2"}) {
      peer->Set(doc + " GetState", [](sd_bus_message* c) { return States(c, kShowing); });
      peer->Set(doc + " GetChildren", [doc](sd_bus_message* c) {
        return Children(c, {doc == "/doc1" ? "/field" : "/field2"});
      });
    }
    peer->Set("/field Get Parent", parent("/doc1"));
    peer->Set("/field2 Get Parent", parent("/doc2"));
    peer->Set("/doc2 Get Parent", parent(kRoot));
    peer->Set("/doc1 Get Parent", [detached](sd_bus_message* c) {
      return sd_bus_reply_method_return(c, "v", "(so)", "",
                                        detached->load() ? "/org/a11y/atspi/null" : kRoot);
    });
    peer->Set("/field2 GetState", [](sd_bus_message* c) { return States(c, kFocusedEditable); });
    auto client = ConnectFollowingFocus(*peer);
    ASSERT_NE(client, nullptr);
    if (how != Switch::kNeverAnnounced) peer->AnnounceFocus("/field");
    // Named by the application (its events come from its own connection), or found by the walk
    // where it names nothing.
    platform::FocusedText named;
    named.bus_name = peer->UniqueName();
    named.path = "/field";
    std::uint64_t field = 0;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          field = client->FocusedObject(pid_);
          return how == Switch::kNeverAnnounced ? field != 0 : field == named.Element();
        },
        "tab 1's field focused"));
    std::optional<platform::ElementFocus> now = client->FocusOf(field);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(now->says_focused);
    EXPECT_FALSE(now->other_announced_since);
    EXPECT_FALSE(now->left_tree);

    switch (how) {
      case Switch::kAnnounced:
        peer->AnnounceFocus("/field2");
        break;
      case Switch::kLeftTree:
        detached->store(true);
        break;
      case Switch::kNeverAnnounced:
        break;
    }
    const auto moved = [&] {
      now = client->FocusOf(field);
      return now && (now->other_announced_since || now->left_tree);
    };
    if (how == Switch::kNeverAnnounced) {
      EXPECT_FALSE(moved());
      EXPECT_TRUE(now && now->says_focused);
      continue;
    }
    ASSERT_TRUE(test::WaitUntil(moved, "the switch known"));
    EXPECT_TRUE(now->says_focused);
    EXPECT_EQ(now->other_announced_since, how == Switch::kAnnounced);
    EXPECT_EQ(now->left_tree, how == Switch::kLeftTree);
    // The new tab's field, pinned after the news, holds it.
    if (how == Switch::kAnnounced) {
      platform::FocusedText f;
      f.bus_name = peer->UniqueName();
      f.path = "/field2";
      ASSERT_EQ(client->FocusedObject(pid_), f.Element());
      now = client->FocusOf(f.Element());
      ASSERT_TRUE(now.has_value());
      EXPECT_FALSE(now->other_announced_since || now->left_tree);
    }
  }
}

// An editor shows a list of suggestions beside its view as a window of its own, which names its
// entry focused while the keys still go to the view, and, once closed, never says that the view
// has the focus again. The application's word counts only while the object it named says it is
// focused, is in the tree, and is not in a window without the keyboard while the view's has it,
// nor in another of the application's own windows (the desktop tells which of those has the
// keyboard); what the events say for readers that must not wait is weighed so as the news come.
TEST_F(AtspiPeerTest, AnObjectNamedWhereTheKeysDoNotGoLeavesTheFieldItsFocus) {
  constexpr std::uint32_t kActive = 1U << 1;
  constexpr std::uint32_t kFocused = 1U << 12;
  struct Case {
    const char* what;
    const char* entry_window;    // the window the named entry is in
    std::uint32_t list_states;   // the list's window's
    std::uint32_t entry_states;  // 0: the entry is gone (its calls fail)
    bool entry_in_tree;
    bool moved;
    bool silent = false;          // the entry's application leaves its state unanswered
    const char* parent_bus = "";  // the entry's parent's connection (empty: its own)
    std::uint32_t list_role = 0;  // the list's window's (0: unanswered)
  };
  constexpr std::uint32_t kFrame = 23, kDialog = 16;
  const Case cases[] = {
      {"a list beside the view", "/list", kShowing, kFocused, true, false},
      {"a list that takes the keys", "/list", kShowing | kActive, kFocused, true, true},
      {"the list closed, its entry gone", "/list", kShowing, 0, true, false},
      {"the list's entry no longer focused", "/list", kShowing, kShowing, true, false},
      {"the list's entry out of the tree", "/list", kShowing, kFocused, false, false},
      {"another field of the view's window", "/win", kShowing, kFocused | kShowing, true, true},
      {"the entry never answers", "/list", kShowing, kFocused, true, true, true},
      // A popup panel the application put right under the desktop: a window of its own.
      {"a panel under the desktop", kRoot, kShowing, kFocused, true, false, false,
       "org.a11y.atspi.Registry"},
      {"a panel under the desktop that takes the keys", kRoot, kShowing, kFocused | kActive, true,
       true, false, "org.a11y.atspi.Registry"},
      // Another window of the application's own, which the desktop checks: whatever it says.
      {"another frame that still says it is active", "/list", kShowing | kActive, kFocused, true,
       false, false, "", kFrame},
      {"a dialog that says it is active", "/list", kShowing | kActive, kFocused, true, false, false,
       "", kDialog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = Peer("abc", 1);
    ASSERT_TRUE(peer->Ok());
    ScriptFieldBesideAList(*peer, c.list_states);
    if (c.list_role != 0) {
      peer->Set("/list GetRole", [&c](sd_bus_message* m) {
        return sd_bus_reply_method_return(m, "u", c.list_role);
      });
    }
    if (c.silent) {
      peer->Set("/entry GetState", [](sd_bus_message*) { return -1; });
    } else if (c.entry_states != 0) {
      peer->Set("/entry GetState", [&c](sd_bus_message* m) { return States(m, c.entry_states); });
      peer->Set("/entry Get Parent",
                ParentIs(c.entry_in_tree ? c.entry_window : "/org/a11y/atspi/null", c.parent_bus));
    }
    auto client = ConnectFollowingFocus(*peer);
    ASSERT_NE(client, nullptr);
    const std::uint64_t field = NameFocused(*peer, *client, "/field", "the view's field focused");
    ASSERT_NE(field, 0u);
    // The field's window is known once the walk up from it is done: the next query waits for it.
    ASSERT_TRUE(client->FocusOf(field).has_value());

    peer->AnnounceFocus("/entry");
    // The news are weighed on the client's bus thread as they come (its first question is the
    // entry's role); a query made once that has begun runs after it.
    ASSERT_TRUE(test::WaitUntil([&] { return peer->CallsOf("/entry GetRole") > 0; },
                                "the entry's news weighed"));
    EXPECT_TRUE(client->Answers());
    // What readers that must not wait (an input tap) see agrees with FocusOf already, with no
    // FocusOf in between: a key the user types into the view while the list is up counts.
    const std::optional<platform::ElementFocus> heard = client->AnnouncedFocusOf(field);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->other_announced_since, c.moved);

    const std::optional<platform::ElementFocus> now = client->FocusOf(field);
    if (c.silent) {
      // No answer is no word either way: nothing, within the query's bound, and the events'
      // word still stands for readers that must not wait.
      EXPECT_FALSE(now.has_value());
      const std::optional<platform::ElementFocus> known = client->AnnouncedFocusOf(field);
      ASSERT_TRUE(known.has_value());
      EXPECT_TRUE(known->other_announced_since);
      continue;
    }
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(now->says_focused);
    EXPECT_EQ(now->other_announced_since, c.moved);
    EXPECT_EQ(platform::FocusHolds(*now), !c.moved);
    // What the events say, for readers that must not wait, agrees once the news are weighed.
    const std::optional<platform::ElementFocus> known = client->AnnouncedFocusOf(field);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->other_announced_since, c.moved);
  }
}

// Qt names an item focused that takes no typing (Kate's side panel's cell as a document comes
// to the front, a menu bar's item after an Alt chord) and leaves it FOCUSED, while the editor's
// view, FOCUSED too in the same window, keeps the keys: the view is the focus, its role deciding
// whether it is secret, and the items the application names in that window afterwards do not
// take the focus from it; so too beside an item that left the tree. An item is the focus as
// named where no field of its window says it takes typing, where it is in another window, or
// where it offers text itself.
TEST_F(AtspiPeerTest, AnItemNamedBesideAFocusedViewLeavesTheViewTheFocus) {
  constexpr std::uint32_t kFocused = 1U << 12;
  constexpr std::uint32_t kEditable = 1U << 7;
  constexpr std::uint32_t kTableCell = 56, kMenuItem = 35, kPushButton = 43;
  constexpr std::uint32_t kEntry = 79, kPasswordText = 40;
  using Secrecy = platform::AtspiClient::Secrecy;
  struct Case {
    const char* what;
    std::uint32_t item_role;
    const char* item_window;     // the window the named item is in
    bool item_text = false;      // the item offers Text
    std::uint32_t field_states;  // the view's
    std::uint32_t field_role = kEntry;
    bool view_is_focus = true;
    Secrecy secrecy = Secrecy::kNotSecret;
    bool gone_once_weighed = false;  // the item answers nothing once its news were weighed
  };
  const Case cases[] = {
      {"a side panel's cell", kTableCell, "/win", false, kFocusedEditable},
      // Kate fills its panel again between the look at the cell's focus and the next question.
      {"a cell gone once it answered its focus", kTableCell, "/win", false, kFocusedEditable,
       kEntry, true, Secrecy::kNotSecret, true},
      {"a menu bar's item", kMenuItem, "/win", false, kFocusedEditable},
      {"a cell beside a password field", kTableCell, "/win", false, kFocusedEditable, kPasswordText,
       true, Secrecy::kSecret},
      {"a cell, the view no longer focused", kTableCell, "/win", false, kShowing | kEditable,
       kEntry, false},
      {"a cell, the view read-only", kTableCell, "/win", false, kShowing | kFocused, kEntry, false},
      // Kate fills its panel again: the cell it named is out of the tree, yet says FOCUSED.
      {"a cell that left the tree", kTableCell, "/org/a11y/atspi/null", false, kFocusedEditable},
      {"a cell of another window", kTableCell, "/list", false, kFocusedEditable, kEntry, false},
      {"a cell that offers text (a spreadsheet's)", kTableCell, "/win", true, kFocusedEditable,
       kEntry, false},
      {"a button", kPushButton, "/win", false, kFocusedEditable, kEntry, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = Peer("abc", 1);
    ASSERT_TRUE(peer->Ok());
    ScriptFieldBesideAList(*peer, kShowing);
    peer->Set("/field GetState", [&c](sd_bus_message* m) { return States(m, c.field_states); });
    peer->Set("/field GetRole",
              [&c](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", c.field_role); });
    // Kate names a new cell each time its panel is filled again: /item, then /item2.
    for (const std::string item : {"/item", "/item2"}) {
      peer->Set(item + " GetState",
                [](sd_bus_message* m) { return States(m, kShowing | kFocused | (1U << 11)); });
      peer->Set(item + " Get Parent", ParentIs(c.item_window));
      peer->Set(item + " GetRole", [&c](sd_bus_message* m) {
        return sd_bus_reply_method_return(m, "u", c.item_role);
      });
      peer->Set(item + " GetInterfaces", [&c, &peer, item](sd_bus_message* m) {
        if (c.gone_once_weighed && item == "/item" && peer->CallsOf("/item GetInterfaces") > 1) {
          return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject", "gone");
        }
        if (c.item_text) return Strings(m, {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text"});
        return Strings(
            m, {"org.a11y.atspi.Accessible", "org.a11y.atspi.Action", "org.a11y.atspi.Component"});
      });
    }
    auto client = ConnectFollowingFocus(*peer);
    ASSERT_NE(client, nullptr);
    const auto element = [&](const char* path) {
      platform::FocusedText f;
      f.bus_name = peer->UniqueName();
      f.path = path;
      return f.Element();
    };
    const std::uint64_t want = element(c.view_is_focus ? "/field" : "/item");
    peer->AnnounceFocus("/item");
    if (c.gone_once_weighed) {
      ASSERT_TRUE(test::WaitUntil([&] { return peer->CallsOf("/item GetInterfaces") > 0; },
                                  "the cell's news weighed"));
    }
    std::uint64_t got = 0;
    ASSERT_TRUE(test::WaitUntil([&] { return (got = client->FocusedObject(pid_)) == want; },
                                c.view_is_focus ? "the view pinned" : "the item pinned",
                                [&] { return std::to_string(got); }));
    EXPECT_EQ(client->FocusedSecrecy(pid_), c.secrecy);
    if (!c.view_is_focus) continue;
    if (c.field_role != kPasswordText) {
      std::optional<platform::FocusedText> f = client->Focused(pid_);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->Element(), want);
      EXPECT_EQ(f->value, u"abc");
    }
    // The panel filled again: its new cell named, weighed as the news come, takes nothing from
    // the view, for readers that must not wait too.
    ASSERT_TRUE(client->FocusOf(want).has_value());  // the view's window known
    peer->AnnounceFocus("/item2");
    ASSERT_TRUE(test::WaitUntil([&] { return peer->CallsOf("/item2 GetRole") > 0; },
                                "the new cell's news weighed"));
    EXPECT_TRUE(client->Answers());
    const std::optional<platform::ElementFocus> heard = client->AnnouncedFocusOf(want);
    ASSERT_TRUE(heard.has_value());
    EXPECT_FALSE(heard->other_announced_since);
    const std::optional<platform::ElementFocus> now = client->FocusOf(want);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(platform::FocusHolds(*now));
    EXPECT_EQ(client->FocusedObject(pid_), want);
  }
}

// The selection calls the peer received since `before`, as "<path> <member> <args>".
std::vector<std::string> SelectionCalls(const FakePeer& peer, std::size_t before) {
  std::vector<std::string> calls = peer.Calls();
  std::vector<std::string> out;
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (calls[i].find("Selection ") != std::string::npos ||
        calls[i].find("SetCaretOffset") != std::string::npos) {
      out.push_back(calls[i]);
    }
  }
  return out;
}

// Qt and LibreOffice count UTF-16 units where GTK counts code points; the character count of the
// text tells which. "ab👍cd天汽x" holds 8 code points in 9 units: the caret right after the
// emoji is 4 in units (3 in code points), and "d天" is 5..7 in units (4..6 in code points).
TEST_F(AtspiPeerTest, OffsetsAreInTheUnitTheApplicationCountsIn) {
  const std::string text = "ab👍cd天汽x";
  struct Case {
    const char* name;
    std::optional<std::int32_t> count;  // CharacterCount; nothing: not answered (an error)
    std::int32_t caret;                 // the caret after the emoji, in the application's unit
    std::vector<std::string> calls;     // for "d天", the end, and the emoji
  };
  const Case cases[] = {
      {"counts UTF-16 units (Qt)",
       9,
       4,
       {"/field AddSelection 5 7", "/field SetCaretOffset 9", "/field AddSelection 2 4"}},
      {"counts code points (GTK)",
       8,
       3,
       {"/field AddSelection 4 6", "/field SetCaretOffset 8", "/field AddSelection 2 3"}},
      {"gives no count: code points, as AT-SPI says",
       std::nullopt,
       3,
       {"/field AddSelection 4 6", "/field SetCaretOffset 8", "/field AddSelection 2 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer(text, c.caret);
    ASSERT_TRUE(peer->Ok());
    if (c.count) {
      const std::int32_t count = *c.count;
      peer->Set("/field Get CharacterCount", [count](sd_bus_message* m) {
        return sd_bus_reply_method_return(m, "v", "i", count);
      });
    }
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    std::optional<platform::FocusedText> f = client->Focused(pid_);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->value, u"ab👍cd天汽x");
    EXPECT_EQ(f->sel_location, 4u);
    const std::size_t before = peer->Calls().size();
    EXPECT_TRUE(client->SetSelection(pid_, f->Element(), 5, 2));  // d天
    EXPECT_TRUE(client->SetSelection(pid_, f->Element(), 9, 0));  // the end
    EXPECT_TRUE(client->SetSelection(pid_, f->Element(), 2, 2));  // the emoji
    // A range that splits the emoji is refused in either unit.
    EXPECT_FALSE(client->SetSelection(pid_, f->Element(), 3, 0));
    EXPECT_FALSE(client->SetSelection(pid_, f->Element(), 0, 3));
    EXPECT_EQ(SelectionCalls(*peer, before), c.calls);
  }

  // A count of neither (the text changed between the reads, every time): no field.
  auto peer = Peer(text, 0);
  ASSERT_TRUE(peer->Ok());
  peer->Set("/field Get CharacterCount",
            [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "v", "i", 12); });
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Focused(pid_).has_value());
}

// GTK 4 applies AddSelection but never answers it, and answers SetSelection (made while a
// selection is there) yes while it drops the selection to its end. The selection is made all
// the same, its call waited for only briefly, and the object read back decides; an application
// that takes nothing gets a no.
TEST_F(AtspiPeerTest, ASelectionTheApplicationLeavesUnansweredIsReadBack) {
  struct Selection {
    std::mutex mu;
    bool any = false;
    std::int32_t start = 0, end = 0;
  };
  for (const bool takes_it : {true, false}) {
    SCOPED_TRACE(takes_it ? "an application that takes it" : "an application that takes nothing");
    auto sel = std::make_shared<Selection>();
    auto peer = Peer("abcdef", 0);
    ASSERT_TRUE(peer->Ok());
    peer->Set("/field GetNSelections", [sel](sd_bus_message* c) {
      std::lock_guard lock(sel->mu);
      return sd_bus_reply_method_return(c, "i", sel->any ? 1 : 0);
    });
    peer->Set("/field GetSelection", [sel](sd_bus_message* c) {
      std::lock_guard lock(sel->mu);
      if (!sel->any)
        return sd_bus_reply_method_errorf(c, "org.freedesktop.DBus.Error.InvalidArgs", "none");
      return sd_bus_reply_method_return(c, "ii", sel->start, sel->end);
    });
    peer->Set("/field AddSelection", [sel, takes_it](sd_bus_message* c) {
      std::int32_t start = 0, end = 0;
      std::lock_guard lock(sel->mu);
      if (takes_it && !sel->any && sd_bus_message_read(c, "ii", &start, &end) >= 0) {
        sel->any = true;
        sel->start = start;
        sel->end = end;
      }
      return -1;  // never answered
    });
    peer->Set("/field SetSelection", [sel](sd_bus_message* c) {
      std::lock_guard lock(sel->mu);
      sel->any = false;  // dropped to its end
      return sd_bus_reply_method_return(c, "b", 1);
    });
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    std::optional<platform::FocusedText> f = client->Focused(pid_);
    ASSERT_TRUE(f.has_value());

    const struct {
      std::size_t location, length;
      std::vector<std::string> calls;
    } steps[] = {
        {1, 2, {"/field AddSelection 1 3"}},
        // Over a selection: SetSelection drops it, AddSelection makes it.
        {3, 2, {"/field SetSelection 0 3 5", "/field AddSelection 3 5"}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.location);
      const std::size_t before = peer->Calls().size();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(client->SetSelection(pid_, f->Element(), step.location, step.length), takes_it);
      EXPECT_LT(std::chrono::steady_clock::now() - start, platform::kAtspiCallTimeout)
          << "the unanswered call held the caller for a whole call's bound";
      if (!takes_it) {
        EXPECT_EQ(SelectionCalls(*peer, before),
                  std::vector<std::string>{"/field AddSelection " + std::to_string(step.location) +
                                           " " + std::to_string(step.location + step.length)});
        break;
      }
      std::vector<std::string> calls = SelectionCalls(*peer, before);
      // The read-back's GetSelection is among them.
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), "/field GetSelection 0");
      calls.erase(std::remove(calls.begin(), calls.end(), "/field GetSelection 0"), calls.end());
      EXPECT_EQ(calls, step.calls);
      std::optional<platform::FocusedText> now = client->Text(f->Element());
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->sel_location, step.location);
      EXPECT_EQ(now->sel_length, step.length);
    }
    EXPECT_FALSE(client->Lost());
  }
}

// An EDITABLE text object without EditableText: a field in Qt (KWrite's view, whose offsets and
// selection calls agree), none elsewhere (Chromium's entries, whose AddSelection counts
// otherwise than their text).
TEST_F(AtspiPeerTest, AnEditableTextWithoutEditableTextIsAFieldInQtAlone) {
  const struct {
    const char* toolkit;  // nullptr: the application gives none
    bool field;
  } cases[] = {{"Qt", true}, {"Chromium", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toolkit ? c.toolkit : "no toolkit");
    auto peer = Peer("abc", 1);
    ASSERT_TRUE(peer->Ok());
    peer->Set("/field GetInterfaces", [](sd_bus_message* m) {
      return Strings(m, {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text"});
    });
    if (c.toolkit) {
      const std::string toolkit = c.toolkit;
      peer->Set(std::string(kRoot) + " Get ToolkitName", [toolkit](sd_bus_message* m) {
        return sd_bus_reply_method_return(m, "v", "s", toolkit.c_str());
      });
    }
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    std::optional<platform::FocusedText> f = client->Focused(pid_);
    ASSERT_TRUE(f.has_value());  // readable either way
    EXPECT_EQ(f->value, u"abc");
    EXPECT_EQ(f->editable, c.field);
    EXPECT_EQ(client->SetSelection(pid_, f->Element(), 0, 2), c.field);
  }
}

// A browser answers yes and applies the selection in its page a moment later: its yes, come
// after the short wait but before the read-back's answer, counts though the read-back shows no
// selection yet.
TEST_F(AtspiPeerTest, AYesThatComesLateCounts) {
  auto peer = Peer("abcdef", 0);
  ASSERT_TRUE(peer->Ok());
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  std::optional<platform::FocusedText> f = client->Focused(pid_);
  ASSERT_TRUE(f.has_value());
  peer->StallOnce("/field AddSelection",
                  2 * static_cast<int>(platform::kAtspiSelectionWait.count()));
  EXPECT_TRUE(client->SetSelection(pid_, f->Element(), 1, 2));
  // The answer came after the wait: the object was read back after the call.
  const std::vector<std::string> calls = peer->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "/field AddSelection 1 3");
  EXPECT_EQ(calls.back(), "/field GetNSelections");
}

// An application that gives its objects the states below, as toolkits do: one that says SHOWING
// of its windows alone (GTK 4), one whose document manages its descendants (LibreOffice), one
// that says FOCUSED of the containers around the focused widget (Qt). Whatever reaches the
// registry first, the focused field is found by the walk, its text read.
TEST_F(AtspiPeerTest, TheFocusedFieldIsFoundInEveryToolkitsTree) {
  constexpr std::uint32_t kActive = 1U << 1;
  constexpr std::uint32_t kEditable = 1U << 7;
  constexpr std::uint32_t kFocusable = 1U << 11;
  constexpr std::uint32_t kFocused = 1U << 12;
  constexpr std::uint32_t kVisible = 1U << 30;
  constexpr std::uint32_t kManages = 1U << 31;
  struct Node {
    std::string path;
    std::uint32_t states;
    std::vector<std::string> children;
    bool text = false;
    std::int32_t child_count = -1;  // ChildCount, where given
  };
  struct Case {
    const char* name;
    std::vector<Node> tree;          // under /app; the focused field is /field
    std::vector<std::string> never;  // calls the walk must not make
  };
  const Case cases[] = {
      {"SHOWING on the window alone (GTK 4)",
       {{"/app", kShowing, {"/w"}},
        {"/w", kShowing, {"/box"}},
        {"/box", kVisible, {"/field"}},
        {"/field", kFocused | kEditable | kFocusable | kVisible, {}, true}},
       {}},
      {"a document that manages its descendants, in a focused panel (LibreOffice)",
       {{"/app", kShowing, {"/w"}},
        {"/w", kShowing | kActive, {"/panel"}},
        {"/panel", kShowing | kFocused, {"/doc"}},
        {"/doc", kShowing | kEditable | kManages, {"/p1", "/field"}, false, 2},
        {"/p1", kShowing | kEditable | kFocusable, {}, true},
        {"/field", kShowing | kEditable | kFocusable | kFocused, {}, true}},
       {}},
      {"containers and buttons that say FOCUSED (Qt)",
       {{"/app", kShowing, {"/w"}},
        {"/w", kShowing | kActive, {"/filler", "/button"}},
        {"/filler", kShowing | kFocused, {"/tab", "/view"}},
        {"/tab", kFocused | kFocusable, {}},
        {"/view", kShowing | kFocused | kFocusable, {"/field"}},
        {"/field", kShowing | kFocused | kEditable | kFocusable, {}, true},
        {"/button", kShowing | kFocused | kFocusable, {}}},
       {}},
      {"a table of a million cells is not walked into",
       {{"/app", kShowing, {"/w"}},
        {"/w", kShowing | kActive, {"/table", "/field"}},
        {"/table", kShowing | kManages, {"/cell"}, false, 1000000},
        {"/field", kShowing | kFocused | kEditable, {}, true}},
       {"/table GetChildren"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer("abc", 1);
    ASSERT_TRUE(peer->Ok());
    for (const Node& n : c.tree) {
      const std::uint32_t states = n.states;
      const std::vector<std::string> children = n.children;
      peer->Set(n.path + " GetState", [states](sd_bus_message* m) { return States(m, states); });
      peer->Set(n.path + " GetChildren",
                [children](sd_bus_message* m) { return Children(m, children); });
      if (n.path == "/field") continue;  // the peer's own field answers the rest
      if (n.text) {
        peer->Set(n.path + " GetInterfaces", [](sd_bus_message* m) {
          return Strings(m, {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text"});
        });
      } else {
        peer->Set(n.path + " GetInterfaces",
                  [](sd_bus_message* m) { return Strings(m, {"org.a11y.atspi.Accessible"}); });
      }
      if (n.child_count >= 0) {
        const std::int32_t count = n.child_count;
        peer->Set(n.path + " Get ChildCount", [count](sd_bus_message* m) {
          return sd_bus_reply_method_return(m, "v", "i", count);
        });
      }
    }
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    std::optional<platform::FocusedText> f = client->Focused(pid_);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->path, "/field");
    EXPECT_EQ(f->value, u"abc");
    EXPECT_TRUE(f->editable);
    for (const std::string& call : peer->Calls()) {
      for (const std::string& never : c.never) EXPECT_NE(call, never);
    }
  }
}

// Answers GetMatches with `matches` when the rule asks for the objects in state FOCUSED (and
// nothing else), with an error otherwise.
Answer FocusedMatches(std::vector<std::string> matches) {
  return [matches](sd_bus_message* c) {
    if (std::string(sd_bus_message_get_signature(c, 1)) != "(aiia{ss}iaiiasib)uib" ||
        sd_bus_message_enter_container(c, 'r', "aiia{ss}iaiiasib") < 0) {
      return sd_bus_reply_method_errorf(c, "org.freedesktop.DBus.Error.InvalidArgs", "signature");
    }
    const void* states = nullptr;
    std::size_t size = 0;
    std::int32_t match = 0;
    std::uint32_t first = 0;
    if (sd_bus_message_read_array(c, 'i', &states, &size) < 0 || size < 4 ||
        sd_bus_message_read(c, "i", &match) < 0) {
      return sd_bus_reply_method_errorf(c, "org.freedesktop.DBus.Error.InvalidArgs", "states");
    }
    std::memcpy(&first, states, sizeof first);
    if (first != 1U << 12 || match != 1) {
      return sd_bus_reply_method_errorf(c, "org.freedesktop.DBus.Error.InvalidArgs", "rule");
    }
    return Children(c, matches);
  };
}

// An application that offers Collection: one GetMatches call finds its focused field, however
// large its tree (10,000 objects on screen before it here, not one of them looked at); one whose
// Collection fails, or leaves the call unanswered (an application going through a huge table),
// is walked.
TEST_F(AtspiPeerTest, CollectionFindsTheFocusInOneCall) {
  enum class Matches { kAnswered, kFailed, kUnanswered };
  for (const Matches how : {Matches::kAnswered, Matches::kFailed, Matches::kUnanswered}) {
    const bool fails = how != Matches::kAnswered;
    SCOPED_TRACE(how == Matches::kAnswered ? "GetMatches answers"
                 : how == Matches::kFailed ? "GetMatches fails"
                                           : "GetMatches unanswered");
    auto peer = Peer("abc", 1);
    ASSERT_TRUE(peer->Ok());
    std::vector<std::string> crowd = Crowd(*peer, 10000);
    if (!fails) crowd.push_back("/field");
    peer->Set("/app GetChildren", [crowd](sd_bus_message* c) { return Children(c, crowd); });
    peer->Set("/app GetInterfaces", [](sd_bus_message* c) {
      return Strings(c, {"org.a11y.atspi.Accessible", "org.a11y.atspi.Collection"});
    });
    // The window's panel says FOCUSED too, and comes first; so does the field of a tab no
    // longer shown.
    peer->Set("/panel GetState",
              [](sd_bus_message* c) { return States(c, kShowing | (1U << 12)); });
    peer->Set("/panel GetInterfaces",
              [](sd_bus_message* c) { return Strings(c, {"org.a11y.atspi.Accessible"}); });
    peer->Set("/hidden GetState",
              [](sd_bus_message* c) { return States(c, kFocusedEditable & ~kShowing); });
    peer->Set("/hidden GetInterfaces", [](sd_bus_message* c) {
      return Strings(c, {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text"});
    });
    if (fails) {
      peer->Set("/app GetChildren", [](sd_bus_message* c) { return Children(c, {"/field"}); });
      peer->Set("/app GetMatches", [how](sd_bus_message* c) {
        if (how == Matches::kUnanswered) return -1;
        return sd_bus_reply_method_errorf(c, "org.freedesktop.DBus.Error.Failed", "no");
      });
    } else {
      peer->Set("/app GetMatches", FocusedMatches({"/panel", "/hidden", "/field"}));
    }
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    std::optional<platform::FocusedText> f = client->Focused(pid_);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->path, "/field");
    const std::vector<std::string> calls = peer->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "/app GetMatches"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "/c0 GetState"), 0);
    // Kept as if named: the next look is one state call (once the walk up the found object's
    // parents, which follows the answer that found it, is done: after another query).
    EXPECT_TRUE(client->FocusOf(f->Element()).has_value());
    const std::size_t before = peer->Calls().size();
    EXPECT_EQ(client->FocusedObject(pid_), f->Element());
    const std::vector<std::string> after = peer->Calls();
    EXPECT_EQ(
        std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
        std::vector<std::string>{"/field GetState"});
  }
}

// Whether the focus is on a password field, in an application that never named its focus: told
// however large its tree (walked thoroughly), and "cannot tell" where it cannot be told, never
// "not secret": a walk too long for its bound, an application so slow to answer (though within a
// call's bound) that the walk outlasts the query; "unanswered" only where a call went
// unanswered.
TEST_F(AtspiPeerTest, APasswordFieldIsToldHoweverLargeTheTree) {
  using Secrecy = platform::AtspiClient::Secrecy;
  struct Case {
    const char* name;
    std::uint32_t role;  // the focused field's
    int crowd;           // objects on screen before it
    bool collection;     // the application offers Collection
    bool endless;        // the tree never ends, the field out of reach
    bool silent;         // the registry never answers
    std::int32_t pid_offset = 0;
    Secrecy want;
    int slow_ms = 0;  // every call answered this late
  };
  const Case cases[] = {
      {"a password field behind 1,000 objects", 40, 1000, false, false, false, 0, Secrecy::kSecret},
      {"a text field behind 1,000 objects", 61, 1000, false, false, false, 0, Secrecy::kNotSecret},
      {"a password field found by Collection", 40, 1000, true, false, false, 0, Secrecy::kSecret},
      {"a tree without end", 40, 0, false, true, false, 0, Secrecy::kCannotTell},
      {"a registry that never answers", 40, 0, false, false, true, 0, Secrecy::kUnanswered},
      {"another process, with nothing on the bus", 40, 0, false, false, false, 1,
       Secrecy::kNotSecret},
      {"a password field behind objects each answered slowly", 40, 20, false, false, false, 0,
       Secrecy::kCannotTell, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer("hunter2", 0);
    ASSERT_TRUE(peer->Ok());
    const std::uint32_t role = c.role;
    peer->Set("/field GetRole",
              [role](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", role); });
    std::vector<std::string> top;
    for (int i = 0; i < c.crowd; ++i) {
      top.push_back("/c" + std::to_string(i));
      peer->Set(top.back() + " GetState", [](sd_bus_message* m) { return States(m, kShowing); });
    }
    if (c.endless) {
      // A full binary tree on screen, 8,191 objects: more than any walk looks at.
      top.push_back("/d");
      std::vector<std::string> level{"/d"};
      for (int depth = 0; depth < 13; ++depth) {
        std::vector<std::string> next;
        for (const std::string& p : level) {
          peer->Set(p + " GetState", [](sd_bus_message* m) { return States(m, kShowing); });
          if (depth == 12) continue;
          const std::vector<std::string> children{p + "/a", p + "/b"};
          peer->Set(p + " GetChildren",
                    [children](sd_bus_message* m) { return Children(m, children); });
          next.insert(next.end(), children.begin(), children.end());
        }
        level = std::move(next);
      }
    }
    top.push_back("/field");
    peer->Set("/app GetChildren", [top](sd_bus_message* m) { return Children(m, top); });
    if (c.collection) {
      peer->Set("/app GetInterfaces", [](sd_bus_message* m) {
        return Strings(m, {"org.a11y.atspi.Accessible", "org.a11y.atspi.Collection"});
      });
      peer->Set("/app GetMatches", FocusedMatches({"/field"}));
    }
    if (c.silent) {
      peer->Set(std::string(kRoot) + " GetChildren", [](sd_bus_message*) { return -1; });
    }
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    peer->SlowEveryCall(c.slow_ms);
    EXPECT_EQ(client->FocusedSecrecy(pid_ + c.pid_offset), c.want);
    peer->SlowEveryCall(0);
    // Nothing of a password field is read.
    if (c.role == 40) {
      EXPECT_FALSE(client->Focused(pid_ + c.pid_offset).has_value());
    }
  }
}

// A password field with a list of suggestions beside it in a window of its own (a browser's
// saved logins, an editor's completions), whose entry the application named focused after the
// field while the keys still go to the field: the pinned field's own role decides.
TEST_F(AtspiPeerTest, APinnedPasswordFieldIsSecretWhateverTheApplicationNamedSince) {
  constexpr std::uint32_t kFocused = 1U << 12;
  constexpr std::uint32_t kListItem = 56;
  auto peer = Peer("hunter2", 0);
  ASSERT_TRUE(peer->Ok());
  ScriptFieldBesideAList(*peer, kShowing);
  peer->Set("/field GetRole",
            [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", 40U); });
  peer->Set("/entry GetState", [](sd_bus_message* m) { return States(m, kShowing | kFocused); });
  peer->Set("/entry Get Parent", ParentIs("/list"));
  peer->Set("/entry GetRole",
            [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", kListItem); });
  auto client = ConnectFollowingFocus(*peer);
  ASSERT_NE(client, nullptr);
  const std::uint64_t field = NameFocused(*peer, *client, "/field", "the password field focused");
  ASSERT_NE(field, 0u);
  EXPECT_EQ(client->FocusedSecrecy(pid_, field), platform::AtspiClient::Secrecy::kSecret);

  ASSERT_NE(NameFocused(*peer, *client, "/entry", "the list's entry named"), 0u);
  EXPECT_EQ(client->FocusedSecrecy(pid_, field), platform::AtspiClient::Secrecy::kSecret);
  // The process's focus, where no field is pinned, is the entry the application named.
  EXPECT_EQ(client->FocusedSecrecy(pid_), platform::AtspiClient::Secrecy::kNotSecret);
}

// A pinned object that never tells its role: "cannot tell" while it holds the focus; once it is
// gone it takes no keys, and its target's check, not its secrecy, refuses the typing.
TEST_F(AtspiPeerTest, APinnedObjectWithoutARoleCannotBeToldUntilItIsGone) {
  auto peer = Peer("hunter2", 0);
  ASSERT_TRUE(peer->Ok());
  auto gone = std::make_shared<std::atomic<bool>>(false);
  peer->Set("/field GetRole", [](sd_bus_message* m) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "no role");
  });
  peer->Set("/field GetState", [gone](sd_bus_message* m) {
    if (gone->load()) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject", "gone");
    }
    return States(m, kFocusedEditable);
  });
  auto client = ConnectFollowingFocus(*peer);
  ASSERT_NE(client, nullptr);
  const std::uint64_t field = client->FocusedObject(pid_);
  ASSERT_NE(field, 0u);
  EXPECT_EQ(client->FocusedSecrecy(pid_, field), platform::AtspiClient::Secrecy::kCannotTell);
  gone->store(true);
  EXPECT_EQ(client->FocusedSecrecy(pid_, field), platform::AtspiClient::Secrecy::kNotSecret);
}

// A password field inside an object that manages its descendants, in an application that never
// named its focus and offers no Collection: the walk enters such an object only while it has
// few children; where it did not, the answer is "cannot tell", never "not secret".
TEST_F(AtspiPeerTest, APasswordFieldInAContainerTheWalkDoesNotEnterIsNeverNotSecret) {
  using Secrecy = platform::AtspiClient::Secrecy;
  constexpr std::uint32_t kActive = 1U << 1;
  constexpr std::uint32_t kManages = 1U << 31;
  const struct {
    int children;  // the container's, the field last
    Secrecy want;
  } cases[] = {{256, Secrecy::kSecret}, {300, Secrecy::kCannotTell}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.children) + " children");
    auto peer = Peer("hunter2", 0);
    ASSERT_TRUE(peer->Ok());
    peer->Set("/app GetChildren", [](sd_bus_message* m) { return Children(m, {"/w"}); });
    peer->Set("/w GetState", [](sd_bus_message* m) { return States(m, kShowing | kActive); });
    peer->Set("/w GetChildren", [](sd_bus_message* m) { return Children(m, {"/box"}); });
    std::vector<std::string> items;
    for (int i = 0; i + 1 < c.children; ++i) {
      items.push_back("/i" + std::to_string(i));
      peer->Set(items.back() + " GetState", [](sd_bus_message* m) { return States(m, kShowing); });
    }
    items.push_back("/field");
    peer->Set("/box GetState", [](sd_bus_message* m) { return States(m, kShowing | kManages); });
    peer->Set("/box GetChildren", [items](sd_bus_message* m) { return Children(m, items); });
    const std::int32_t count = c.children;
    peer->Set("/box Get ChildCount", [count](sd_bus_message* m) {
      return sd_bus_reply_method_return(m, "v", "i", count);
    });
    peer->Set("/field GetRole",
              [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", 40U); });
    peer->Start();
    auto client = platform::AtspiClient::Connect(bus_->Address());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->FocusedSecrecy(pid_), c.want);
    EXPECT_FALSE(client->Focused(pid_).has_value());
  }
}

// An application that named its password field focused, busy when the check comes (its loop
// blocked past a call's bound on the question asked): the field is told secret from its
// application's word and what was learned as the news came, never taken for "no answer" (which
// is typed into).
TEST_F(AtspiPeerTest, ANamedPasswordFieldIsToldWhileItsApplicationIsBusy) {
  for (const char* stalled : {"/field GetState", "/field GetRole"}) {
    SCOPED_TRACE(stalled);
    auto peer = Peer("hunter2", 0);
    ASSERT_TRUE(peer->Ok());
    peer->Set("/field GetRole",
              [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", 40U); });
    auto client = ConnectFollowingFocus(*peer);
    ASSERT_NE(client, nullptr);
    peer->AnnounceFocus("/field");
    ASSERT_TRUE(
        test::WaitUntil([&] { return peer->CallsOf("/field GetRole") > 0; }, "the news weighed"));
    EXPECT_TRUE(client->Answers());
    peer->StallOnce(stalled, 1500);
    EXPECT_EQ(client->FocusedSecrecy(pid_), platform::AtspiClient::Secrecy::kSecret);
  }
}

// The X11 desktop follows the focus news from its start, before anything asks it about the
// focus: an application that names its password field focused then, with 10,000 objects on
// screen before the field and every call answered slowly (more than any walk of them takes), is
// told secret from the news, its field found without a walk.
TEST_F(AtspiPeerTest, TheDesktopFollowsTheFocusFromItsStart) {
  auto peer = Peer("hunter2", 0);
  ASSERT_TRUE(peer->Ok());
  std::vector<std::string> crowd = Crowd(*peer, 10000);
  crowd.push_back("/field");
  peer->Set("/app GetChildren", [crowd](sd_bus_message* m) { return Children(m, crowd); });
  peer->Set("/field GetRole",
            [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", 40U); });
  peer->Set("/org/a11y/atspi/registry RegisterEvent",
            [](sd_bus_message* c) { return sd_bus_reply_method_return(c, ""); });
  peer->SlowEveryCall(5);
  peer->Start();
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  auto conn = platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  platform::X11Desktop desktop(*conn, bus_->Address());
  auto count = [&](const std::string& call) { return peer->CallsOf(call); };
  ASSERT_TRUE(test::WaitUntil([&] { return count("/org/a11y/atspi/registry RegisterEvent") == 2; },
                              "the focus events registered by the desktop's start"));
  peer->AnnounceFocus("/field");
  ASSERT_TRUE(test::WaitUntil([&] { return count("/field GetRole") > 0; }, "the news weighed"));

  EXPECT_EQ(desktop.FocusSecrecy(platform::KeyTarget(pid_)), platform::FieldSecrecy::kSecret);
  platform::FocusedText named;
  named.bus_name = peer->UniqueName();
  named.path = "/field";
  const std::uint64_t field = desktop.FocusedElement(pid_);
  EXPECT_EQ(field, named.Element());
  EXPECT_EQ(desktop.FocusSecrecy(platform::KeyTarget(pid_, 0, field)),
            platform::FieldSecrecy::kSecret);
  EXPECT_EQ(count("/c0 GetState"), 0) << "the tree was walked";
}

// What a write asks the accessibility bus, counted on the peer: typed through the X11 desktop
// into a window (the ping window, which names this process as its own) whose field the peer
// shows as the keys it read, 40 characters in two runs. Before the first run's keys: whether
// the field is a password field, the field read once the window has read every key before,
// and the field's focus; after each run's keys the field read back once, and before the second
// run's keys its focus once more. The focus is one GetState and one GetParent for each level of
// the field below its application; a read is the field's GetState, then its interfaces, role,
// states, text, selections and caret.
std::string Utf8(std::u32string_view runes) {
  std::string out;
  for (const char32_t r : runes) base::AppendRune(out, r);
  return out;
}

TEST_F(AtspiPeerTest, AWriteAsksTheBusWhatEachRunNeedsAndNoMore) {
  test::TempDir dir("korvalune-runs");
  const std::string keys_log = (dir.path() / "keys.log").string();
  const std::string calls_log = (dir.path() / "calls.log").string();
  // The text the window read, from its log's "key <keysym>" lines.
  const auto typed = [keys_log]() -> std::u32string {
    std::ifstream in(keys_log);
    std::u32string text;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("key ")) continue;
      const unsigned long keysym = std::stoul(line.substr(4), nullptr, 16);
      if (keysym == 0xff08) {
        if (!text.empty()) text.pop_back();
      } else if ((keysym & 0xff000000UL) == 0x01000000UL) {
        text.push_back(static_cast<char32_t>(keysym & 0xffffffUL));
      } else if (keysym < 0x100) {
        text.push_back(static_cast<char32_t>(keysym));
      }
    }
    return text;
  };
  // The application on the bus, in a process of its own (a process is never its own target),
  // forked before this one starts any thread of the test's: its field shows what the window read.
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, however it ends
    FakePeer peer(bus_->Address(), "", 0);
    peer.Set("/field GetText", [typed](sd_bus_message* c) {
      const std::string text = Utf8(typed());
      return sd_bus_reply_method_return(c, "s", text.c_str());
    });
    peer.Set("/field Get CaretOffset", [typed](sd_bus_message* c) {
      return sd_bus_reply_method_return(c, "v", "i", static_cast<std::int32_t>(typed().size()));
    });
    peer.Set("/field Get Parent", ParentIs("/app"));
    peer.Set("/app Get Parent", ParentIs(kRoot));
    peer.Set("/org/a11y/atspi/registry RegisterEvent",
             [](sd_bus_message* c) { return sd_bus_reply_method_return(c, ""); });
    peer.LogCalls(calls_log, [typed] { return static_cast<int>(typed().size()); });
    if (peer.Ok()) peer.Start();
    for (;;) ::pause();  // until the test ends it
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{app};
  // The calls logged so far, each with the characters the window had read as it came in.
  const auto calls = [&] {
    std::vector<std::pair<std::string, int>> out;
    std::ifstream in(calls_log);
    for (std::string line; std::getline(in, line);) {
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos)
        out.emplace_back(line.substr(0, tab), std::stoi(line.substr(tab + 1)));
    }
    return out;
  };

  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  auto conn = platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  platform::X11Desktop desktop(*conn, bus_->Address());
  auto window = session.Start({KORVALUNE_PING_WINDOW_EXE, "--log=" + keys_log, "--answer=gtk",
                               "--pid=" + std::to_string(app)});
  ASSERT_TRUE(window.has_value()) << window.error().Message();
  ASSERT_TRUE(session.WaitKeyboardTarget(desktop, app, "the ping window in front"));
  ASSERT_TRUE(session.WaitActiveWindowResponsive());
  core::text::TextInput typing(desktop);
  base::Result<core::text::TextTarget> target = std::unexpected(base::Error("not yet"));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return (target = typing.CaptureTypingTarget()) && target->element != 0; },
      "the application's field pinned"));

  // What the bus thread asks of an object newly pinned (its chain of parents) is done before the
  // next question: one asked here, so that none of it is counted with the write.
  ASSERT_TRUE(desktop.FocusOf(target->element).has_value());
  const std::size_t from = calls().size();
  std::string text;
  for (int i = 0; i < 20; ++i) text += "ab";
  ASSERT_FALSE(typing.PostUnicodeTextToTargetGuarded(text, *target, test::OpenGuard()));
  EXPECT_EQ(Utf8(typed()), text);

  // The calls of the write, in order, by the characters the window had read as each came in.
  std::map<int, std::vector<std::string>> by_keys;
  const std::vector<std::pair<std::string, int>> all = calls();
  for (std::size_t i = from; i < all.size(); ++i) by_keys[all[i].second].push_back(all[i].first);
  const std::vector<std::string> focus = {"/field GetState", "/field Get Parent",
                                          "/app Get Parent"};
  const std::vector<std::string> read = {
      "/field GetState",     "/field GetInterfaces",  "/field GetRole",        "/field GetState",
      "/field GetText 0 -1", "/field GetNSelections", "/field Get CaretOffset"};
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Before the first run's keys: the role (a password field?), the field read, its focus.
  EXPECT_EQ(by_keys[0], join({{"/field GetRole"}, read, focus}));
  // After the first run (32 characters): its read-back, then the second run's focus.
  EXPECT_EQ(by_keys[32], join({read, focus}));
  // After the second: its read-back.
  EXPECT_EQ(by_keys[40], read);
  EXPECT_EQ(by_keys.size(), 3u);
}

TEST_F(AtspiPeerTest, ABusThatGoesAwayIsLost) {
  auto peer = Peer("text", 0);
  ASSERT_TRUE(peer->Ok());
  peer->Start();
  auto client = platform::AtspiClient::Connect(bus_->Address());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Focused(pid_).has_value());
  peer.reset();
  bus_.reset();
  EXPECT_FALSE(client->Focused(pid_).has_value());
  EXPECT_FALSE(client->Answers());
  EXPECT_TRUE(client->Lost());
  EXPECT_FALSE(platform::AtspiClient::Connect("unix:path=/nonexistent/at-spi/bus"));
}

}  // namespace
}  // namespace korvalune
