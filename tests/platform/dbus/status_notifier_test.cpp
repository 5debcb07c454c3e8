// The status item on a desktop: a StatusNotifierItem and its dbusmenu on a bus of the test's own,
// registered with python-dbusmock standing in for the desktop's watcher.
#include "platform/dbus/status_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "platform/dbus/dbus.h"
#include "platform/dbus/testing/private_bus.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "systray/tray.h"

namespace korvalune::platform {
namespace {

// Used as the bus name in calls to the watcher. The template in StartWatcher claims the same name,
// so the two must stay equal.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Runs one call on a connection of the test's own and hands the reply to read (on the bus
// thread); false when the call failed, with the error's name in `error` when given.
bool CallOn(const std::string& address, const char* dest, const char* path, const char* iface,
            const char* member, const dbus::ArgsWriter& args,
            const std::function<void(sd_bus_message*)>& read = nullptr,
            std::string* error = nullptr) {
  // A fresh connection makes the caller a separate peer on the bus, as a desktop panel would be to
  // the item.
  auto conn = dbus::Connection::OpenAddress(address, "test-call");
  if (!conn) return false;
  std::promise<bool> done;
  (*conn)->Post([&](sd_bus* bus) {
    dbus::Connection::Call(bus, dest, path, iface, member, args,
                           [&](sd_bus_message* m, const dbus::CallError* e) {
                             // The reader runs before the promise is set, so whatever it stored in
                             // the caller's variables is complete by the time CallOn returns true.
                             if (!e && read) read(m);
                             if (e && error) *error = e->name;
                             done.set_value(e == nullptr);
                           });
  });
  auto f = done.get_future();
  // A reply that takes longer than ten seconds counts as a failure, just like an error reply.
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && f.get();
}

// An array of ids (ai); empty when the message holds none there.
std::vector<std::int32_t> ReadIds(sd_bus_message* m) {
  // sd-bus hands out a pointer into the message and a size in bytes, so 8 bytes are two ids. The
  // ids are copied into the vector because the pointer is good only as long as the message.
  const void* data = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read_array(m, 'i', &data, &size) < 0) return {};
  const auto* p = static_cast<const std::int32_t*>(data);
  return {p, p + size / sizeof(std::int32_t)};
}

// The layout (ia{sv}av) in the menu model's dump format, and each label's id ("---": a
// separator's).
void ReadLayout(sd_bus_message* m, int depth, std::string& dump, std::map<std::string, int>& ids) {
  // One call consumes one whole (ia{sv}av) struct: its id, its properties, then its children, each
  // by a recursive call. The fields must be read in this order because the message is a stream.
  std::int32_t id = 0;
  sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  sd_bus_message_read_basic(m, 'i', &id);
  dbus::Properties props;
  dbus::ReadProperties(m, &props);
  // Id 0 is the root, which holds the top-level entries and gets no line of its own.
  if (id != 0) {
    // Two spaces for each level: "Codex" inside "智能体" is at depth 1 and gets two, a top-level
    // entry none.
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    const std::string* type = dbus::GetString(props, "type");
    if (type && *type == "separator") {
      line += "---";
      // Separators share one key, so with several of them the last one's id stays.
      ids["---"] = id;
    } else {
      // The mark says that the entry can be checked, not that it is: toggle-state isn't looked at
      // here. A test that needs the state asks for it with GetProperty.
      const std::string* toggle = dbus::GetString(props, "toggle-type");
      if (toggle && *toggle == "checkmark") line += "✓ ";
      const std::string* label = dbus::GetString(props, "label");
      line += label ? *label : "";
      // An entry without the property counts as enabled, which is its default in dbusmenu. Only an
      // explicit false adds the suffix.
      const bool* enabled = dbus::GetBool(props, "enabled");
      if (enabled && !*enabled) line += " [disabled]";
      // Keyed by label, so two entries with the same label would leave only the later one's id;
      // the menus here use distinct labels.
      if (label) ids[*label] = id;
    }
    dump += line + "\n";
  }
  sd_bus_message_enter_container(m, 'a', "v");
  // Each child is wrapped in a variant of the same struct type. The variant has to be left after
  // the recursion before the next one can be entered; the loop ends when the array has no more.
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    // The root's children stay at depth 0, since the root printed no line; from there on each
    // level adds one.
    ReadLayout(m, id == 0 ? 0 : depth + 1, dump, ids);
    sd_bus_message_exit_container(m);
  }
  // Leaves the array of children and then the struct, so that the caller can leave the variant
  // around it.
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
}

// Turns the application's callbacks into short text events which the tests look up. The callbacks
// add events while the test thread searches them, so each access to the list takes the mutex.
class Recorder final : public ApplicationDelegate {
 public:
  void DidFinishLaunching() override {}
  bool ShouldTerminate() override { return false; }
  void WillTerminate() override {}
  bool ShouldHandleReopen() override { return false; }
  void MenuWillOpen() override { Add("menu opened"); }
  void MenuDidClose() override { Add("menu closed"); }
  void StatusItemClicked() override { Add("clicked"); }
  // Records the item's tag, not the id it has on the bus: a click on "Codex" gives "selected 31"
  // whatever id the layout gave it.
  void MenuItemSelected(const NativeMenuItem& item) override { Add(base::Sprintf("selected %d", item.tag)); }

  // Looks once and doesn't wait, so it suits checks that something did not happen, made after the
  // loop has had its chance to deliver it.
  bool Has(const std::string& event) {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Waits, because a click may be recorded later than the reply to the bus call that sent it.
  // Events are never removed: an earlier one with the same text satisfies it at once, so a repeat
  // can't be told from the first.
  bool Saw(const std::string& event) {
    return test::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return std::find(events_.begin(), events_.end(), event) != events_.end();
        },
        event);
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Guards events_.
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The tag is what Recorder reports for a selection. Setting `checked` doesn't make the entry
// checkable; SetUp does that separately for the one entry that needs it.
std::shared_ptr<NativeMenuItem> Item(const std::string& title, std::int64_t tag, bool enabled = true,
                                     bool checked = false) {
  auto item = std::make_shared<NativeMenuItem>();
  item->title = title;
  item->tag = tag;
  item->enabled = enabled;
  item->checked = checked;
  item->has_action = true;
  return item;
}

// Gives each test a private bus and an application whose loop runs on a thread of its own. The
// watcher and the item are not started here: each test starts them in the order it is about, and
// one starts the item before there is a watcher.
class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Message();
    bus_ = std::move(*bus);
    // The delegate and the menu are set before the loop thread exists. Once it runs, the tests
    // change the menu only through loop_.PostAndWait, so that changes happen on the loop's thread.
    app_.SetDelegate(&recorder_);
    auto menu = std::make_shared<NativeMenu>();
    // The tests address these entries by index: 0 opens the program, 1 is the separator, 2 the
    // checked entry, 3 the one with the submenu, 4 the disabled one. A new entry in between would
    // shift them.
    menu->items = {Item("打开 Korvalune", 1), std::make_shared<NativeMenuItem>(),
                   Item("开机自启", 2, true, true), Item("智能体", 3), Item("关于", 4, false)};
    menu->items[1]->separator = true;
    menu->items[2]->checkable = true;
    menu->items[3]->submenu = std::make_shared<NativeMenu>();
    menu->items[3]->submenu->items = {Item("Codex", 31), Item("Claude", 32)};
    app_.SetMenu(menu);
    loop_thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    // The item goes first, while the loop and the application it uses still run. The loop is then
    // stopped so that the join can return, and the join is needed because destroying a joinable
    // std::thread ends the process.
    notifier_.reset();
    loop_.Stop();
    loop_thread_.join();
  }
  // The desktop's watcher: python-dbusmock with the registration method in place before it
  // answers anything (a template, not a method added over the bus afterwards).
  void StartWatcher() {
    const std::string templ = std::string(dir_.path()) + "/watcher.py";
    // The stream is a temporary, closed at the end of this statement, so the template is fully on
    // disk before the mock process starts and loads it.
    std::ofstream(templ) << "BUS_NAME = 'org.kde.StatusNotifierWatcher'\n"
                            "MAIN_OBJ = '/StatusNotifierWatcher'\n"
                            "MAIN_IFACE = 'org.kde.StatusNotifierWatcher'\n"
                            "SYSTEM_BUS = False\n"
                            "def load(mock, parameters):\n"
                            "    mock.AddMethods(MAIN_IFACE, [('RegisterStatusNotifierItem', 's', '', '')])\n";
    base::ProcessOptions opts;
    opts.argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", templ};
    opts.env = base::CurrentEnv();
    // The mock has to join the fixture's private bus, the one the item is given in StartItem.
    opts.env->push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->Address());
    auto mock = base::Process::Start(std::move(opts));
    ASSERT_TRUE(mock.has_value()) << mock.error().Message();
    // Kept in the fixture because the tests go on talking to the watcher after this function has
    // returned.
    watcher_ = std::move(*mock);
    // A started process isn't on the bus yet. Its mock interface answering GetCalls shows that the
    // name is owned and the object is there.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          return CallOn(bus_->Address(), kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock",
                        "GetCalls", nullptr);
        },
        "the watcher"));
  }
  void StartItem() {
    StatusNotifierOptions o;
    o.bus_address = bus_->Address();
    // The log callback and the test thread share log_, so both take log_mu_.
    auto item = StatusNotifier::Start(app_, o, [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    });
    ASSERT_TRUE(item.has_value()) << item.error().Message();
    // Holding an item doesn't mean it is registered: Name() stays empty until a watcher has taken
    // it, which is why the tests wait for Name() after this.
    notifier_ = std::move(*item);
  }
  std::string Layout(std::map<std::string, int>* ids = nullptr) {
    std::string dump;
    std::map<std::string, int> found;
    // Asks for everything below the root: parent 0, depth -1 for no limit, and a list of zero
    // property names, which in dbusmenu means all of them. A failed call fails the test and leaves
    // the dump empty.
    EXPECT_TRUE(CallOn(
        bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 0, -1, 0); },
        [&](sd_bus_message* m) {
          std::uint32_t revision = 0;
          // The revision comes before the layout in the reply and has to be read to get to it,
          // though its value isn't used.
          sd_bus_message_read(m, "u", &revision);
          ReadLayout(m, 0, dump, found);
        }));
    // The caller's map is replaced, not added to, so ids of entries that have gone don't linger
    // when a test polls with the same map.
    if (ids) *ids = found;
    return dump;
  }
  // Empty both before StartItem and while no watcher has taken the item, so one check covers the
  // two.
  std::string Name() { return notifier_ ? notifier_->RegisteredName() : ""; }

  test::TempDir dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<base::Process> watcher_;
  MainLoop loop_;
  // Built from loop_, which must therefore be declared before it: members are constructed in the
  // order of declaration.
  Application app_{loop_};
  Recorder recorder_;
  std::thread loop_thread_;
  std::unique_ptr<StatusNotifier> notifier_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Plays the part of a desktop panel step by step. The ids read from the first layout are used by
// the later calls, and the order matters where a step expects that nothing has changed since the
// layout was last read.
TEST_F(StatusNotifierTest, RegistersAndServesTheTrayMenu) {
  StartWatcher();
  StartItem();
  ASSERT_TRUE(test::WaitUntil([&] { return !Name().empty(); }, "the registration"));
  EXPECT_TRUE(Name().starts_with("org.kde.StatusNotifierItem-"));
  std::string registered_as;
  // The mock recorded the name the item registered with; it must be the same name the item reports
  // itself.
  EXPECT_TRUE(CallOn(bus_->Address(), kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "GetCalls",
                     nullptr, [&](sd_bus_message* m) {
                       sd_bus_message_enter_container(m, 'a', "(tsav)");
                       while (sd_bus_message_enter_container(m, 'r', "tsav") > 0) {
                         std::uint64_t t = 0;
                         const char* method = nullptr;
                         sd_bus_message_read(m, "ts", &t, &method);
                         sd_bus_message_enter_container(m, 'a', "v");
                         dbus::Value v;
                         // The argument is read only for the registration call, since other
                         // recorded calls may carry something other than a string.
                         if (method && std::string(method) == "RegisterStatusNotifierItem" &&
                             dbus::ReadVariant(m, &v) >= 0) {
                           registered_as = std::get<std::string>(v);
                         } else {
                           sd_bus_message_skip(m, nullptr);
                         }
                         sd_bus_message_exit_container(m);
                         sd_bus_message_exit_container(m);
                       }
                     }));
  EXPECT_EQ(registered_as, Name());

  // The layout is the tray model, item for item.
  std::map<std::string, int> ids;
  std::string expected;
  // The menu is dumped on the loop's thread, where it is changed. PostAndWait returns after the
  // task has run, so `expected` is filled before the comparison.
  loop_.PostAndWait([&] { expected = DumpMenu(*app_.menu()); }, std::chrono::seconds(10));
  EXPECT_EQ(Layout(&ids), expected);

  // A click on an item runs its selection on the loop.
  ASSERT_TRUE(ids.contains("Codex"));
  EXPECT_TRUE(CallOn(bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                     [&](sd_bus_message* m) {
                       // The fields are the id, the event's name, its data as a variant (here a
                       // string, given as type and value) and a timestamp. The id comes from the
                       // layout, and the recorder answers with the tag, 31.
                       return sd_bus_message_append(m, "isvu", ids["Codex"], "clicked", "s", "", 0u);
                     }));
  EXPECT_TRUE(recorder_.Saw("selected 31"));
  // Id 0 is the root, so "opened" on it means that the menu as a whole opens.
  EXPECT_TRUE(CallOn(bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                     [&](sd_bus_message* m) { return sd_bus_message_append(m, "isvu", 0, "opened", "s", "", 0u); }));
  EXPECT_TRUE(recorder_.Saw("menu opened"));

  // Nothing changed: AboutToShow says so. A change is announced and shown.
  bool changed = true;
  EXPECT_TRUE(CallOn(bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "AboutToShow",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 0); },
                     [&](sd_bus_message* m) {
                       // Both this and `changed` start as true, so the expectation below holds
                       // only if a false was really read from the reply.
                       int b = 1;
                       sd_bus_message_read(m, "b", &b);
                       changed = b != 0;
                     }));
  EXPECT_FALSE(changed);
  // Atomic because the listener's match handler counts on the bus thread while the test thread
  // polls.
  std::atomic<int> layout_updates{0};
  auto listener = dbus::Connection::OpenAddress(bus_->Address(), "listener");
  ASSERT_TRUE(listener.has_value());
  std::promise<void> listening;
  (*listener)->Post([&](sd_bus* bus) {
    dbus::Connection::AddMatch(bus, "type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated'",
                               [&](sd_bus_message*) { ++layout_updates; });
    // The bus handles the messages of one connection in order, so the answer to GetId shows that
    // the match sent before it has been handled. Without this round trip the signal could go out
    // too early for the listener and the wait below would time out.
    sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                       nullptr, nullptr, "");  // the match is in place once this returns
    listening.set_value();
  });
  listening.get_future().wait();
  // The menu is changed first, on the loop, and announced afterwards with MenuChanged; the other
  // way round the item could compare against the old entries.
  loop_.PostAndWait([&] { app_.menu()->items.push_back(Item("退出", 9)); }, std::chrono::seconds(10));
  notifier_->MenuChanged();
  EXPECT_TRUE(test::WaitUntil([&] { return layout_updates.load() >= 1; }, "LayoutUpdated"));
  // The new entry was appended at the top level, so its line is the last one and has no indent.
  EXPECT_TRUE(Layout().ends_with("退出\n"));

  // Group properties, only those asked for.
  std::string labels;
  EXPECT_TRUE(CallOn(
      bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
      [&](sd_bus_message* m) {
        // sd-bus takes an array as its length followed by the elements: one id, then one property
        // name.
        int r = sd_bus_message_append(m, "ai", 1, ids["关于"]);
        if (r >= 0) r = sd_bus_message_append(m, "as", 1, "label");
        return r;
      },
      [&](sd_bus_message* m) {
        sd_bus_message_enter_container(m, 'a', "(ia{sv})");
        while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
          std::int32_t id = 0;
          sd_bus_message_read_basic(m, 'i', &id);
          dbus::Properties props;
          dbus::ReadProperties(m, &props);
          // Joins all properties returned into one string, so anything beyond the label asked for
          // would make the comparison below fail.
          for (const auto& [k, v] : props) labels += k + "=" + std::get<std::string>(v) + ";";
          sd_bus_message_exit_container(m);
        }
      }));
  EXPECT_EQ(labels, "label=关于;");

  // One property by name; an unknown id or property is an error, not an empty answer.
  std::string label;
  EXPECT_TRUE(CallOn(
      bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "is", ids["关于"], "label"); },
      [&](sd_bus_message* m) {
        const char* v = nullptr;
        // The value comes wrapped in a variant; "v" with "s" accepts it only when it holds a
        // string.
        if (sd_bus_message_read(m, "v", "s", &v) >= 0 && v) label = v;
      }));
  EXPECT_EQ(label, "关于");
  // 999 is an id that no entry has; the same number stands for an unknown entry in the group calls
  // below.
  EXPECT_FALSE(
      CallOn(bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
             [&](sd_bus_message* m) { return sd_bus_message_append(m, "is", 999, "label"); }));
  EXPECT_FALSE(CallOn(
      bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "is", ids["关于"], "no-such"); }));

  // Group calls: the ids not found come back; a group whose every id is unknown fails.
  std::vector<std::int32_t> errors;
  EXPECT_TRUE(CallOn(
      bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
      [&](sd_bus_message* m) {
        // Two events in one array: a known id and an unknown one. The call as a whole succeeds
        // because one of them was good, and the reply lists just the 999.
        return sd_bus_message_append(m, "a(isvu)", 2, ids["Claude"], "clicked", "i", 0, 0u, 999,
                                     "clicked", "i", 0, 0u);
      },
      [&](sd_bus_message* m) { errors = ReadIds(m); }));
  EXPECT_EQ(errors, std::vector<std::int32_t>{999});
  EXPECT_TRUE(recorder_.Saw("selected 32"));
  EXPECT_FALSE(CallOn(bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                      "EventGroup", [&](sd_bus_message* m) {
                        return sd_bus_message_append(m, "a(isvu)", 1, 999, "clicked", "i", 0, 0u);
                      }));
  std::vector<std::int32_t> updates;
  // The previous group call left {999} here, which is also the answer expected next. Resetting it
  // makes sure the value is read anew.
  errors = {0};
  EXPECT_TRUE(CallOn(
      bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "AboutToShowGroup",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ai", 2, ids["智能体"], 999); },
      [&](sd_bus_message* m) {
        // The reply holds two arrays, first the ids that need an update and then the ids not
        // found, so the two reads can't be swapped.
        updates = ReadIds(m);
        errors = ReadIds(m);
      }));
  EXPECT_EQ(updates, std::vector<std::int32_t>{});  // nothing changed since the last layout
  EXPECT_EQ(errors, std::vector<std::int32_t>{999});

  // The item itself: its menu, and a click on it.
  std::string menu_path;
  EXPECT_TRUE(CallOn(bus_->Address(), Name().c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                     "Get", [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", "Menu"); },
                     [&](sd_bus_message* m) {
                       // The menu property is an object path, so it is read as "o", not as a
                       // string.
                       const char* p = nullptr;
                       if (sd_bus_message_read(m, "v", "o", &p) >= 0 && p) menu_path = p;
                     }));
  EXPECT_EQ(menu_path, "/MenuBar");
  // Activate takes the screen position of the click, here 10, 10.
  EXPECT_TRUE(CallOn(bus_->Address(), Name().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                     "Activate", [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 10, 10); }));
  EXPECT_TRUE(recorder_.Saw("clicked"));
}

// A setting the menu mirrors changes behind the program (the desktop's own session settings
// turn start at login on or off): whichever way a panel opens the menu, the program reads it
// again first, and the panel reads the new state.
TEST_F(StatusNotifierTest, TheProgramReadsAgainBeforeTheMenuShows) {
  StartWatcher();
  StartItem();
  ASSERT_TRUE(test::WaitUntil([&] { return !Name().empty(); }, "the registration"));
  std::map<std::string, int> ids;
  Layout(&ids);
  ASSERT_TRUE(ids.contains("开机自启"));
  std::atomic<bool> outside{true};  // the setting where it is kept; the menu starts checked
  std::atomic<int> reads{0};
  // Stands for the program reading its setting again. It waits until the loop has changed the
  // entry, so the new state is in the menu when the callback returns and the item goes on to
  // answer.
  app_.SetMenuAboutToShow([&] {
    ++reads;
    ASSERT_TRUE(loop_.PostAndWait([&] { app_.menu()->items[2]->checked = outside.load(); },
                                  std::chrono::seconds(10)));
  });
  auto toggle_state = [&] {
    // Neither checked (1) nor unchecked (0), so a reply that couldn't be read fails the
    // comparison.
    int state = -1;
    EXPECT_TRUE(CallOn(
        bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
        [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "is", ids["开机自启"], "toggle-state");
        },
        [&](sd_bus_message* m) { sd_bus_message_read(m, "v", "i", &state); }));
    return state;
  };
  struct Trigger {
    const char* member;
    std::function<int(sd_bus_message*)> args;
  };
  // The three ways a panel may announce that it opens the menu: the single call for the root, the
  // group call with the root as its one id, and an "opened" event on the root.
  const Trigger triggers[] = {
      {"AboutToShow", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 0); }},
      {"AboutToShowGroup", [](sd_bus_message* m) { return sd_bus_message_append(m, "ai", 1, 0); }},
      {"Event",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "isvu", 0, "opened", "s", "", 0u);
       }},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.member);
    // Flips the setting every round: the menu starts checked, so the rounds use false, true,
    // false. Each time the menu still holds the opposite, and only a fresh read gives the right
    // answer.
    outside = !outside.load();
    const int before = reads.load();
    bool changed = false;
    EXPECT_TRUE(CallOn(bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                       t.member, t.args, [&](sd_bus_message* m) {
                         int b = 0;
                         // Only this call answers with a single boolean, so the other replies
                         // aren't read.
                         if (std::string_view(t.member) == "AboutToShow" &&
                             sd_bus_message_read(m, "b", &b) >= 0) {
                           changed = b != 0;
                         }
                       }));
    // One more exactly: a missing read would leave the menu stale, and a second one would mean
    // that the program is asked twice for one opening.
    EXPECT_EQ(reads.load(), before + 1) << "read again once, before the reply";
    if (std::string_view(t.member) == "AboutToShow") {
      EXPECT_TRUE(changed) << "the reply says the menu changed";
    }
    EXPECT_EQ(toggle_state(), outside.load() ? 1 : 0);
  }
  // The callback refers to local variables of this test, while the application lives on in the
  // fixture; it has to be removed before they go out of scope.
  app_.SetMenuAboutToShow(nullptr);
}

// Starts the item first and the watcher later, the reverse of the other tests.
TEST_F(StatusNotifierTest, WithoutAWatcherTheItemWaitsAndSaysSoOnce) {
  StartItem();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        // Locked afresh for each poll, so that the log callback can add its line between two
        // polls.
        std::lock_guard lock(log_mu_);
        return !log_.empty();
      },
      "the log line"));
  {
    // The inner block releases the lock before the watcher starts. Held any longer, it would block
    // a log line written during the registration.
    std::lock_guard lock(log_mu_);
    EXPECT_TRUE(log_[0].starts_with("状态栏图标: 桌面没有 StatusNotifierWatcher")) << log_[0];
  }
  EXPECT_EQ(Name(), "");
  // A watcher that comes later gets the item.
  StartWatcher();
  EXPECT_TRUE(test::WaitUntil([&] { return !Name().empty(); }, "the late registration"));
  std::lock_guard lock(log_mu_);
  // Still the one line from before: neither the wait nor the late registration added another.
  EXPECT_EQ(log_.size(), 1u);
}

// A panel that clicks what it should not: a disabled entry, a separator, an id from an older
// layout. Ids stay with their entries across layouts, so a late click reaches the entry it was
// meant for or none; what reaches none changes nothing and is refused.
TEST_F(StatusNotifierTest, DisabledAndStaleIdsTakeNoClick) {
  StartWatcher();
  StartItem();
  ASSERT_TRUE(test::WaitUntil([&] { return !Name().empty(); }, "the registration"));
  // Two entries without a tag of their own, told apart all the same.
  loop_.PostAndWait(
      [&] {
        // Both have tag 0, so the tag can't tell them apart and the ids have to come from
        // something else.
        app_.menu()->items.push_back(Item("甲", 0));
        app_.menu()->items.push_back(Item("乙", 0));
      },
      std::chrono::seconds(10));
  std::map<std::string, int> before;
  Layout(&before);
  // Looking up a missing label in the map yields 0, which is also the root's id. The assertion
  // below catches a layout without a separator.
  const int separator = before["---"];
  ASSERT_GT(separator, 0);
  EXPECT_NE(before["甲"], before["乙"]);

  // Entries come above and one goes: every id still names its entry.
  loop_.PostAndWait(
      [&] {
        auto& items = app_.menu()->items;
        // The second insert lands above the first, and the old entries move down by two.
        items.insert(items.begin(), Item("新的一项", 7));
        items.insert(items.begin(), Item("更新的一项", 8));
        // The entry with the submenu moved from index 3 to 5. Its last child goes, which leaves
        // "Codex".
        app_.menu()->items[5]->submenu->items.pop_back();  // Claude
      },
      std::chrono::seconds(10));
  notifier_->MenuChanged();
  std::map<std::string, int> after;
  // Polls until the entry inserted last heads the layout; `after` then holds the ids of that same
  // reading.
  ASSERT_TRUE(test::WaitUntil([&] { return Layout(&after).starts_with("更新的一项\n"); },
                              "the new layout"));
  // The entry that was removed is left out, having no new id to compare.
  for (const char* label : {"打开 Korvalune", "开机自启", "Codex", "关于", "甲", "乙"}) {
    EXPECT_EQ(after[label], before[label]) << label;
  }

  // Sends a click with any id and reports whether the menu took it, with the error's name on
  // request, so that accepted and refused clicks go through the same call.
  auto event = [&](int id, std::string* error) {
    return CallOn(
        bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "isvu", id, "clicked", "i", 0, 0u); },
        nullptr, error);
  };
  // A click sent for the old layout's "开机自启" selects it, not what stands there now.
  EXPECT_TRUE(event(before["开机自启"], nullptr));
  // "开机自启" stood at index 2, where "打开 Korvalune" is now. An id that meant the position would have
  // given "selected 1".
  EXPECT_TRUE(recorder_.Saw("selected 2"));
  // Disabled, separator, gone: each refused with InvalidArgs.
  for (int id : {before["关于"], separator, before["Claude"]}) {
    std::string error;
    EXPECT_FALSE(event(id, &error)) << id;
    EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs") << id;
  }
  // In a group the refused ids come back; the others are taken.
  std::vector<std::int32_t> errors;
  EXPECT_TRUE(CallOn(
      bus_->Address(), Name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
      [&](sd_bus_message* m) {
        // One good click between refused ones: the third event has to be carried out although the
        // two before it fail.
        return sd_bus_message_append(m, "a(isvu)", 4, before["关于"], "clicked", "i", 0, 0u,
                                     before["Claude"], "clicked", "i", 0, 0u, before["Codex"],
                                     "clicked", "i", 0, 0u, separator, "clicked", "i", 0, 0u);
      },
      [&](sd_bus_message* m) { errors = ReadIds(m); }));
  // The refused ids come back in the order they were sent, without the one that was taken.
  EXPECT_EQ(errors, (std::vector<std::int32_t>{before["关于"], before["Claude"], separator}));
  EXPECT_TRUE(recorder_.Saw("selected 31"));
  // What the loop ran after the clicks shows every click it was given.
  loop_.PostAndWait([] {}, std::chrono::seconds(10));
  EXPECT_FALSE(recorder_.Has("selected 4")) << "the disabled entry";
  EXPECT_FALSE(recorder_.Has("selected 32")) << "the entry that went";
  EXPECT_FALSE(recorder_.Has("selected 0")) << "the separator";
  std::lock_guard lock(log_mu_);
  const std::string gone =
      base::Sprintf("systray error: no menu item with ID %d", before["Claude"]);
  // One line from the single Event and one from the group. The disabled entry and the separator
  // still exist, so they give no such line.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), gone), 2) << "once per click on it";
}

// libdbusmenu's own client, as desktop panels use it: it reads the layout, and because the menu
// speaks version 3 it opens menus and sends clicks through the group calls. It prints the menu,
// clicks every entry without a submenu, prints each click the menu refused, then waits for one
// property change and prints it.
constexpr const char* kDbusmenuClient = R"(import sys, gi
gi.require_version('Dbusmenu', '0.4')
from gi.repository import Dbusmenu, GLib
client = Dbusmenu.Client.new(sys.argv[1], '/MenuBar')
loop = GLib.MainLoop()
lines = []
def dump(item, depth):
    for child in item.get_children():
        p = child.property_get
        if p('type') == 'separator':
            line = '---'
        else:
            line = ''
            if p('toggle-type') == 'checkmark':
                line = '[x] ' if child.property_get_int('toggle-state') == 1 else '[ ] '
            line += p('label') or ''
            if not child.property_get_bool('enabled'):
                line += ' [disabled]'
        print('  ' * depth + line, flush=True)
        dump(child, depth + 1)
def refused(client, item, name, value, timestamp, error):
    if error:
        print('refused %s' % item.property_get('label'), flush=True)
client.connect('event-result', refused)
def changed(item, name, value):
    print('changed %s %s %s' % (item.property_get('label'), name, value), flush=True)
    loop.quit()
def leaves(item):
    for child in item.get_children():
        if child.get_children():
            yield from leaves(child)
        elif child.property_get('type') != 'separator':
            yield child
def click():
    for child in leaves(client.get_root()):
        child.connect('property-changed', changed)
        child.handle_event('clicked', GLib.Variant('i', 0), 0)
    print('clicked', flush=True)
    return False
# An entry is whole once the client has read all its properties: the layout brings only some
# of them, the rest come by a later GetGroupProperties, as a panel waits for before drawing.
whole = set()
client.connect('new-menuitem', lambda client, item: whole.add(item.get_id()))
def realized(item):
    return all(c.get_id() in whole and realized(c) for c in item.get_children())
def start():
    root = client.get_root()
    if root is None or not root.get_children() or not realized(root):
        return True
    print('group events %s' % client.props.group_events, flush=True)
    dump(root, 0)
    # Opening a submenu asks the menu first (about-to-show), batched into one group call.
    for m in root.get_children():
        if m.get_children():
            m.send_about_to_show(None, None)
    GLib.timeout_add(200, click)
    return False
GLib.timeout_add(50, start)
GLib.timeout_add_seconds(20, loop.quit)
loop.run()
)";

// Runs a real client in a process of its own and checks the item from both ends: the recorder sees
// what arrived, and the script's output shows what the client understood.
TEST_F(StatusNotifierTest, LibdbusmenuClientReadsTheMenuAndClicksThroughTheGroupCalls) {
  StartWatcher();
  StartItem();
  ASSERT_TRUE(test::WaitUntil([&] { return !Name().empty(); }, "the registration"));
  const std::string script = std::string(dir_.path()) + "/client.py";
  std::ofstream(script) << kDbusmenuClient;
  base::ProcessOptions opts;
  // The script takes the bus name of the item as its only argument and uses it as the address of
  // the menu.
  opts.argv = {"/usr/bin/python3", script, Name()};
  opts.env = base::CurrentEnv();
  opts.env->push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->Address());
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  // Runs beside the test because the script ends only after a property has changed, and that
  // change is made below while it waits. The script gives up on its own after 20 seconds, so the
  // 60 seconds here are just the outer bound.
  auto client = std::async(std::launch::async, [opts] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    return base::Run(ctx, opts);
  });

  // Every enabled entry's click arrives, sent as group events.
  for (const char* event : {"selected 1", "selected 2", "selected 31", "selected 32"}) {
    // The script connects each entry's change handler just before it clicks that entry. Once all
    // four clicks have arrived, the handler for "开机自启" is in place and the change below can't come
    // too early for it.
    EXPECT_TRUE(recorder_.Saw(event)) << event;
  }
  // A property changes: the client hears it without reading the layout again.
  loop_.PostAndWait([&] { app_.menu()->items[2]->checked = false; }, std::chrono::seconds(10));
  // Announces the change made on the loop; the menu object itself was edited without the item
  // being told.
  notifier_->MenuChanged();

  // Blocks until the script has ended, which it does after printing the first changed property.
  auto out = client.get();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // "clicked" comes before "refused" because the script hears the results from its main loop,
  // after its click function has returned. The last line reports toggle-state 0: the entry went
  // from checked to unchecked.
  EXPECT_EQ(out->out,
            "group events True\n"
            "打开 Korvalune\n"
            "---\n"
            "[x] 开机自启\n"
            "智能体\n"
            "  Codex\n"
            "  Claude\n"
            "关于 [disabled]\n"
            "clicked\n"
            "refused 关于\n"
            "changed 开机自启 toggle-state 0\n")
      << out->err;
  EXPECT_FALSE(recorder_.Has("selected 4")) << "a disabled entry";
  // The client warns of any call the menu failed.
  EXPECT_EQ(out->err, "");
}

// WCAG relative luminance of an sRGB colour (0..255 channels).
double Luminance(double r, double g, double b) {
  // Turns a channel into linear light: a straight line near black, a power curve above. 0 gives 0
  // and 255 gives 1, so black has luminance 0 and white 0.2126 + 0.7152 + 0.0722 = 1.
  auto lin = [](double c) {
    c /= 255;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// The item as a host shows it: its title, its tooltip (announced when it changes) and its
// picture as pixels, readable on dark and light panels alike.
TEST_F(StatusNotifierTest, TitleTooltipAndAPictureReadableOnAnyPanel) {
  StartWatcher();
  StartItem();
  ASSERT_TRUE(test::WaitUntil([&] { return !Name().empty(); }, "the registration"));
  // Counted on the listener's bus thread and polled by the test thread.
  std::atomic<int> tooltips{0}, icons{0};
  auto listener = dbus::Connection::OpenAddress(bus_->Address(), "listener");
  ASSERT_TRUE(listener.has_value());
  std::promise<void> listening;
  (*listener)->Post([&](sd_bus* bus) {
    dbus::Connection::AddMatch(
        bus, "type='signal',interface='org.kde.StatusNotifierItem',member='NewToolTip'",
        [&](sd_bus_message*) { ++tooltips; });
    dbus::Connection::AddMatch(
        bus, "type='signal',interface='org.kde.StatusNotifierItem',member='NewIcon'",
        [&](sd_bus_message*) { ++icons; });
    // As in the first test, the round trip makes sure that both matches are in place before the
    // tooltip and the picture change.
    sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetId", nullptr, nullptr, "");
    listening.set_value();
  });
  listening.get_future().wait();

  notifier_->SetToolTip("Korvalune | AI mouse: connected | Codex");
  notifier_->SetIcon(systray::TrayIcon());
  EXPECT_TRUE(test::WaitUntil([&] { return tooltips.load() >= 1 && icons.load() >= 1; },
                              "NewToolTip and NewIcon"));

  // Reads one property of the item through the standard Properties interface. The value arrives as
  // a variant, which each reader below has to unpack.
  auto get = [&](const char* property, const std::function<void(sd_bus_message*)>& read) {
    return CallOn(
        bus_->Address(), Name().c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
        "Get",
        [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", property);
        },
        read);
  };
  std::string title, tip;
  EXPECT_TRUE(get("Title", [&](sd_bus_message* m) {
    const char* t = nullptr;
    if (sd_bus_message_read(m, "v", "s", &t) >= 0 && t) title = t;
  }));
  EXPECT_EQ(title, "Korvalune");
  // No click handler: a left click opens the menu; with one the host asks the program.
  auto item_is_menu = [&] {
    // Neither true nor false, so a reply that couldn't be read fails both comparisons below.
    int menu = -1;
    EXPECT_TRUE(
        get("ItemIsMenu", [&](sd_bus_message* m) { sd_bus_message_read(m, "v", "b", &menu); }));
    return menu;
  };
  EXPECT_EQ(item_is_menu(), 1);
  notifier_->SetItemIsMenu(false);
  EXPECT_EQ(item_is_menu(), 0);
  EXPECT_TRUE(get("ToolTip", [&](sd_bus_message* m) {
    const char *icon = nullptr, *t = nullptr, *description = nullptr;
    // The tooltip is a struct of icon name, pixmaps, title and description. The text set above is
    // expected in the title, and the pixmaps have to be skipped to reach it.
    if (sd_bus_message_enter_container(m, 'v', "(sa(iiay)ss)") >= 0 &&
        sd_bus_message_enter_container(m, 'r', "sa(iiay)ss") >= 0 &&
        sd_bus_message_read(m, "s", &icon) >= 0 && sd_bus_message_skip(m, "a(iiay)") >= 0 &&
        sd_bus_message_read(m, "ss", &t, &description) >= 0 && t) {
      tip = t;
    }
  }));
  EXPECT_EQ(tip, "Korvalune | AI mouse: connected | Codex");

  // Each size the picture comes in: the mean colour of its visible pixels has a contrast of
  // at least 3:1 against black and against white.
  std::vector<int> sizes;
  EXPECT_TRUE(get("IconPixmap", [&](sd_bus_message* m) {
    // Returning early leaves `sizes` empty, which the comparison at the end reports.
    if (sd_bus_message_enter_container(m, 'v', "a(iiay)") < 0 ||
        sd_bus_message_enter_container(m, 'a', "(iiay)") < 0) {
      return;
    }
    while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
      std::int32_t w = 0, h = 0;
      const void* data = nullptr;
      std::size_t size = 0;
      sd_bus_message_read(m, "ii", &w, &h);
      sd_bus_message_read_array(m, 'y', &data, &size);
      // Leaves the struct before the checks so that the loop can enter the next picture. The pixel
      // pointer stays usable, as it points into the message, which is still held.
      sd_bus_message_exit_container(m);
      // Four bytes for each pixel: a 16 by 16 picture has 1024. The loop below relies on it when
      // it steps by four.
      ASSERT_EQ(size, static_cast<std::size_t>(w) * h * 4);
      const auto* px = static_cast<const unsigned char*>(data);
      double r = 0, g = 0, b = 0;
      int seen = 0;
      for (std::size_t i = 0; i < size; i += 4) {
        // Pixels less than half opaque are left out, so that the colour stored in transparent ones
        // doesn't shift the mean.
        if (px[i] < 128) continue;  // alpha first, then red, green, blue
        r += px[i + 1];
        g += px[i + 2];
        b += px[i + 3];
        ++seen;
      }
      // Also keeps the division below from dividing by zero for a picture with no visible pixel.
      ASSERT_GT(seen, 0) << w;
      const double l = Luminance(r / seen, g / seen, b / seen);
      // WCAG contrast is (lighter + 0.05) / (darker + 0.05), with black at 0 and white at 1. Both
      // checks together keep the luminance between 0.10 and 0.30: 0.15 / 0.05 and 1.05 / 0.35 are
      // each 3.
      EXPECT_GE((l + 0.05) / 0.05, 3.0) << "on black, size " << w;
      EXPECT_GE(1.05 / (l + 0.05), 3.0) << "on white, size " << w;
      sizes.push_back(w);
    }
  }));
  // Compares the order as well: the sizes have to come from smallest to largest.
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 32, 48}));
}

}  // namespace
}  // namespace korvalune::platform
