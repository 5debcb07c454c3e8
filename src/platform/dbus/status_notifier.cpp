/*
 * Shows the application as a status item with a menu by exporting two objects on the session bus
 * and registering with the desktop's watcher. The bus thread answers the desktop from a flat copy
 * of the menu, which is rebuilt on the application's loop and compared with the last one to decide
 * which change signal to send. Clicks travel the other way, from a menu event to the application.
 * Setters store their value and, where hosts must read it again, post a signal. Closing the
 * connection comes before the shared state is released.
 */
#include "platform/dbus/status_notifier.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "base/file.h"
#include "base/format.h"
#include "base/mutex.h"
#include "platform/dbus/dbus.h"

namespace korvalune::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
using dbus::kPropertiesInterface;

// Sends a method reply built so far unless building it failed (r < 0), and frees it; what a
// method handler returns.
int SendReply(sd_bus_message* reply, int r) {
  // With a null bus, sd-bus sends on the connection the reply was created for.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  // A positive value tells sd-bus the call has been handled; 0 would let it go on looking for
  // another handler.
  return r < 0 ? r : 1;
}

// One menu entry as the desktop sees it (id 0: the root).
struct Entry {
  std::int32_t id = 0;
  // What a click hands back to the application; the desktop only ever sees the id.
  std::int64_t tag = 0;
  bool separator = false;
  std::string label;
  bool enabled = true;
  bool checked = false;
  bool checkable = false;
  // Ids in menu order, not positions; they are resolved with Find in the same vector.
  std::vector<std::int32_t> children;
};

// The ids the desktop knows the entries by: unique and never reused, so a click the desktop
// sends for an older layout reaches the entry it was meant for or none. An entry is known by its
// tag, which the program never gives twice; an entry without a usable tag gets an id of its own
// for as long as the entry lives. Used on the application's loop only.
class MenuIds {
 public:
  // The id of `item` in this reading; `taken` holds the ids given so far in it.
  std::int32_t IdOf(const std::shared_ptr<NativeMenuItem>& item,
                    std::vector<std::int32_t>& taken) {
    // A tag serves as the id only from 1 to 1073741823: 0 is the root's, and higher numbers are
    // for generated ids. If two items in one reading carry tag 7, the first gets id 7 and the
    // second a generated one.
    if (item->tag > 0 && item->tag < kOwnIds &&
        std::find(taken.begin(), taken.end(), item->tag) == taken.end()) {
      taken.push_back(static_cast<std::int32_t>(item->tag));
      return taken.back();
    }
    // Weak references let dead items go, so the list does not grow with each menu the application
    // rebuilds. Their ids are not handed to the next item, since next_ only moves forward until it
    // wraps.
    std::erase_if(own_, [](const auto& o) { return o.first.expired(); });
    for (const auto& [known, id] : own_) {
      // The same item shown twice gets a second id.
      if (known.lock() == item && std::find(taken.begin(), taken.end(), id) == taken.end()) {
        taken.push_back(id);
        return id;
      }
    }
    own_.emplace_back(item, next_);
    taken.push_back(next_);
    // Past the last id the count starts over: more than a billion entries made and gone.
    next_ = next_ == INT32_MAX ? kOwnIds : next_ + 1;
    return taken.back();
  }

 private:
  // Equals 1073741824, which splits the positive range in half: as many generated ids are
  // available as remain up to INT32_MAX.
  static constexpr std::int32_t kOwnIds = 1 << 30;  // tags stay below
  std::vector<std::pair<std::weak_ptr<NativeMenuItem>, std::int32_t>> own_;
  std::int32_t next_ = kOwnIds;
};

// Walks the menu depth first, writing each entry before its submenu. A root holding File, with
// Open and Quit inside, gives positions 0 to 3 in the order root, File, Open, Quit. The caller
// must have put the parent in `out` already; null items are skipped.
void Flatten(const NativeMenu& menu, std::size_t parent, MenuIds& ids,
             std::vector<std::int32_t>& taken, std::vector<Entry>& out) {
  for (const auto& item : menu.items) {
    if (!item) continue;
    // Positions are kept instead of references, because push_back may move the vector's elements
    // and recursion adds more of them.
    const std::size_t index = out.size();
    Entry e;
    e.id = ids.IdOf(item, taken);
    e.tag = item->tag;
    e.separator = item->separator;
    e.label = item->title;
    e.enabled = item->enabled;
    e.checked = item->checked;
    // A checked item is treated as checkable even without the flag; otherwise its tick would never
    // be sent.
    e.checkable = item->checkable || item->checked;
    out.push_back(std::move(e));
    out[parent].children.push_back(out[index].id);
    if (item->submenu) Flatten(*item->submenu, index, ids, taken, out);
  }
}

// The entry with this id; null when there is none.
const Entry* Find(const std::vector<Entry>& entries, std::int32_t id) {
  for (const Entry& e : entries) {
    // Points into the vector, so it is good only until the entries are replaced; callers use it
    // while holding the lock on the entries.
    if (e.id == id) return &e;
  }
  return nullptr;
}

// The menu's shape: which entries exist, what kind each is and where it sits. Entries of the
// same shape differ only in their properties.
std::string Shape(const std::vector<Entry>& entries) {
  std::string s;
  for (const auto& e : entries) {
    // Each line holds an id, the separator flag and the child ids in order. Swapping entries 5 and
    // 6 turns their parent's "5,6," into "6,5,", which counts as a layout change, while a new
    // label leaves the text as it was.
    s += base::Sprintf("%d|%t|", e.id, e.separator);
    for (auto c : e.children) s += base::Sprintf("%d,", c);
    s += '\n';
  }
  return s;
}

// Must cover each field that PropertiesOf uses and Shape leaves out. A property added there but
// not here would change without the desktop being told.
bool SameProperties(const Entry& a, const Entry& b) {
  return a.label == b.label && a.enabled == b.enabled && a.checked == b.checked &&
         a.checkable == b.checkable;
}

// What a new reading of the menu changed.
struct MenuChange {
  bool layout = false;              // entries came, went or moved
  std::vector<std::int32_t> items;  // same shape: the entries whose properties changed
  bool any() const { return layout || !items.empty(); }
};

bool Wanted(const std::vector<std::string>& names, const char* name) {
  // An empty list is no filter: the desktop sends one to ask for all properties.
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// One property of an entry: a string, a boolean or an integer.
struct Property {
  const char* key;
  char type;  // 's', 'b' or 'i'
  std::string text;
  // Carries booleans as well as integers, since sd-bus expects a D-Bus boolean as an int argument.
  int number = 0;
};

// The one source of entry properties, for layouts, group replies, single reads and signals alike.
// A checked "Mute" gives label, enabled, toggle-type, toggle-state 1 and visible; a separator
// gives only type and visible; the root gives at most children-display.
std::vector<Property> PropertiesOf(const Entry& e, bool root) {
  std::vector<Property> out;
  if (!root) {
    if (e.separator) {
      out.push_back({"type", 's', "separator"});
    } else {
      out.push_back({"label", 's', e.label});
      out.push_back({"enabled", 'b', {}, e.enabled});
      if (e.checkable) {
        out.push_back({"toggle-type", 's', "checkmark"});
        out.push_back({"toggle-state", 'i', {}, e.checked ? 1 : 0});
      }
    }
    out.push_back({"visible", 'b', {}, 1});
  }
  if (!e.children.empty()) out.push_back({"children-display", 's', "submenu"});
  return out;
}

int AppendValue(sd_bus_message* m, const Property& p) {
  // Each append writes the variant and its content together, so the type string must match the C
  // argument that follows.
  if (p.type == 's') return sd_bus_message_append(m, "v", "s", p.text.c_str());
  if (p.type == 'b') return sd_bus_message_append(m, "v", "b", p.number);
  return sd_bus_message_append(m, "v", "i", p.number);
}

// Writes one a{sv}, leaving out properties not named in `names`. On an error it stops with
// containers still open; the message is then unusable, and callers drop it by passing the negative
// r on.
int AppendEntryProperties(sd_bus_message* m, const Entry& e, bool root,
                          const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const Property& p : PropertiesOf(e, root)) {
    if (r < 0) break;
    if (!Wanted(names, p.key)) continue;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', p.key);
    if (r >= 0) r = AppendValue(m, p);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// (ia{sv}av): the entry and, to `depth` levels (-1: all), its children.
int AppendLayout(sd_bus_message* m, const std::vector<Entry>& entries, const Entry& e, int depth,
                 const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append_basic(m, 'i', &e.id);
  if (r >= 0) r = AppendEntryProperties(m, e, e.id == 0, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // The child array is written even at depth 0, only empty, because the signature demands it. A
  // request for depth 1 gives the children with empty arrays of their own; -1 is passed down
  // unchanged and so never reaches 0.
  if (depth != 0) {
    for (auto child : e.children) {
      const Entry* c = Find(entries, child);
      if (!c) continue;
      // Children are wrapped in variants because a D-Bus signature cannot describe a type that
      // contains itself.
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = AppendLayout(m, entries, *c, depth < 0 ? -1 : depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

std::vector<std::string> ReadStrings(sd_bus_message* m) {
  std::vector<std::string> out;
  // If no string array can be entered, the result is empty, which Wanted takes as a request for
  // all properties.
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return out;
  for (;;) {
    const char* s = nullptr;
    // Returns 0 at the end of the array and a negative value on an error; both end the reading
    // with what was collected so far.
    if (sd_bus_message_read_basic(m, 's', &s) <= 0) break;
    out.emplace_back(s ? s : "");
  }
  sd_bus_message_exit_container(m);
  return out;
}

// One size of the item's picture: ARGB32 pixels in network byte order, as IconPixmap has them.
struct IconPixels {
  int size = 0;
  // Four bytes per pixel, rows from the top without padding: size 22 holds 1936 bytes.
  std::string argb;
};

// The picture at each size hosts ask for, scaled from the PNG; none when it does not decode.
std::vector<IconPixels> ScalePixmaps(std::string_view png) {
  // A cursor over the PNG bytes, which cairo asks for piece by piece.
  struct Reader {
    std::string_view data;
    std::size_t at = 0;
  } reader{png};
  cairo_surface_t* source = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // `at` never passes the end, so the subtraction cannot wrap. A request for more than is
        // left fails as a whole and makes the decoding fail.
        if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data.data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  std::vector<IconPixels> out;
  // Cairo returns a surface object even when decoding fails, so the status decides, and the
  // surface is destroyed either way.
  if (cairo_surface_status(source) == CAIRO_STATUS_SUCCESS) {
    const int sw = cairo_image_surface_get_width(source),
              sh = cairo_image_surface_get_height(source);
    for (int size : {16, 22, 32, 48}) {
      cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
      cairo_t* cr = cairo_create(scaled);
      // The longer side fills the square and the other is centred. A 64x32 picture at size 16 gets
      // scale 0.25, is drawn 16x8 and moves down 4 pixels.
      const double scale = static_cast<double>(size) / std::max(sw, sh);
      // Set before the scale so that the offset counts in target pixels, not in source pixels.
      cairo_translate(cr, (size - sw * scale) / 2, (size - sh * scale) / 2);
      cairo_scale(cr, scale, scale);
      cairo_set_source_surface(cr, source, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
      cairo_destroy(cr);
      // Cairo requires a flush before the pixels are read directly, as drawing may still be
      // pending.
      cairo_surface_flush(scaled);
      IconPixels p{size, {}};
      const unsigned char* data = cairo_image_surface_get_data(scaled);
      // The row length in bytes is cairo's choice and may include padding, so rows are found
      // through it and not through size * 4.
      const int stride = cairo_image_surface_get_stride(scaled);
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          std::uint32_t px;
          std::memcpy(&px, data + y * stride + x * 4, 4);
          // Cairo keeps premultiplied alpha in native order; the item's pixels are straight.
          const std::uint32_t a = px >> 24;
          // Divides the alpha back out, rounding to nearest. With alpha 128 and a stored 64, (64 *
          // 255 + 64) / 128 gives 128. Alpha 0 has no colour to recover and would divide by zero;
          // the cap keeps the result within a byte.
          auto un = [a](std::uint32_t c) {
            return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a);
          };
          // Picked out by shifts, so the order is alpha, red, green, blue whatever the machine's
          // byte order.
          const char bytes[4] = {static_cast<char>(a), static_cast<char>(un((px >> 16) & 0xff)),
                                 static_cast<char>(un((px >> 8) & 0xff)),
                                 static_cast<char>(un(px & 0xff))};
          p.argb.append(bytes, 4);
        }
      }
      cairo_surface_destroy(scaled);
      out.push_back(std::move(p));
    }
  }
  cairo_surface_destroy(source);
  return out;
}

int AppendPixmaps(sd_bus_message* m, const std::vector<IconPixels>& pixmaps) {
  // Without pictures this still writes a valid empty array, which hosts get until an icon has been
  // decoded.
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const IconPixels& p : pixmaps) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", p.size, p.size);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

// The state shared by the bus thread, the application's loop and the callers of StatusNotifier.
// Fields marked as guarded need `mu`, which must be free when Refresh or Announce is called, as
// both take it. Reply and signal handlers hold weak references, so a late one does not keep this
// alive.
struct StatusNotifier::Impl : std::enable_shared_from_this<StatusNotifier::Impl> {
  // Held by reference and used from the bus thread, so the application must outlive the notifier.
  Application& app;
  StatusNotifierOptions options;
  std::function<void(const std::string&)> log;
  std::unique_ptr<dbus::Connection> conn;
  std::string name;  // the well-known name the item is registered under

  mutable base::Mutex mu;
  // Starts with a bare root (id 0), so a request for the root's layout finds an entry even before
  // the menu was first read. The root stays at position 0.
  std::vector<Entry> entries KORVALUNE_GUARDED_BY(mu) = std::vector<Entry>(1);
  std::shared_ptr<MenuIds> ids = std::make_shared<MenuIds>();  // the application's loop only
  // Empty at first, which no real shape is, since the root gives a line of its own. The first
  // successful reading therefore counts as a layout change.
  std::string described KORVALUNE_GUARDED_BY(mu);  // the shape of entries
  // Goes up with each reading that differs, in shape or in properties; GetLayout and LayoutUpdated
  // send it so the desktop can tell layouts apart.
  std::uint32_t revision KORVALUNE_GUARDED_BY(mu) = 1;
  std::string registered KORVALUNE_GUARDED_BY(mu);
  // Set at the first refused registration and not cleared by a later success, so the message is
  // logged at most once.
  bool told_no_watcher = false;  // bus thread
  std::string icon_dir KORVALUNE_GUARDED_BY(mu);  // made on the first icon, removed with the notifier
  // Empty until a picture has been written to disk; until then the name and theme path from the
  // options are served.
  std::string icon_name KORVALUNE_GUARDED_BY(mu);
  int icon_serial KORVALUNE_GUARDED_BY(mu) = 0;
  std::vector<IconPixels> icon_pixels KORVALUNE_GUARDED_BY(mu);
  std::string tooltip KORVALUNE_GUARDED_BY(mu);
  // Atomic because it is stored and read without `mu`.
  std::atomic<bool> item_is_menu{true};

  ~Impl() {
    base::MutexLock lock(mu);
    std::error_code ec;
    // The error_code form reports a failed removal instead of throwing, which must not happen in a
    // destructor.
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
  }

  Impl(Application& a, StatusNotifierOptions o, std::function<void(const std::string&)> l)
      : app(a), options(std::move(o)), log(std::move(l)) {}

  // Reads the menu on the application's loop and says what differs from the last reading.
  MenuChange Refresh() {
    // Shared with the posted task, which may still run after the wait below has given up; a plain
    // local would be gone by then. The ids are captured by shared_ptr for the same reason.
    auto snapshot = std::make_shared<std::vector<Entry>>(1);
    Application* application = &app;
    // `mu` is not held during this wait, so other threads can use the state while the
    // application's loop is busy.
    const bool read = app.loop().PostAndWait(
        [snapshot, application, ids = ids] {
          std::vector<std::int32_t> taken;
          if (auto menu = application->menu()) Flatten(*menu, 0, *ids, taken, *snapshot);
        },
        std::chrono::seconds(1));
    MenuChange change;
    if (!read) return change;  // the loop is busy: the last menu read stands
    const std::string shape = Shape(*snapshot);
    base::MutexLock lock(mu);
    if (shape != described) {
      change.layout = true;
    } else {
      // An equal shape means the same ids at the same positions, so the two lists can be compared
      // by index. The root at 0 is skipped. If only entry 5 got a new label, the result has layout
      // false and items {5}.
      for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!SameProperties(entries[i], (*snapshot)[i])) change.items.push_back(entries[i].id);
      }
      // Nothing differs, so the entries and the revision stay as they are and Announce will send
      // nothing.
      if (change.items.empty()) return change;
    }
    described = shape;
    entries = std::move(*snapshot);
    ++revision;
    return change;
  }

  // Tells the desktop what changed: a new layout, or the new properties of some entries.
  void Announce(sd_bus* bus, const MenuChange& change) {
    if (change.layout) {
      std::uint32_t rev;
      {
        // Only the number is copied under the lock; the signal is sent after it is released.
        base::MutexLock lock(mu);
        rev = revision;
      }
      // Parent 0 tells the desktop to read the whole menu again, so no property signal is needed
      // along with it.
      sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", rev, 0);
      return;
    }
    if (change.items.empty()) return;
    sd_bus_message* sig = nullptr;
    int r =
        sd_bus_message_new_signal(bus, &sig, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated");
    if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "(ia{sv})");
    {
      base::MutexLock lock(mu);
      for (std::int32_t id : change.items) {
        const Entry* e = Find(entries, id);
        // The lock was free between Refresh and this point, so an id is looked up again and
        // skipped if its entry has gone.
        if (!e) continue;
        if (r >= 0) r = sd_bus_message_open_container(sig, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append_basic(sig, 'i', &id);
        if (r >= 0) r = AppendEntryProperties(sig, *e, false, {});
        if (r >= 0) r = sd_bus_message_close_container(sig);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(sig);
    if (r >= 0) r = sd_bus_message_append(sig, "a(ias)", 0);
    if (r >= 0) sd_bus_send(bus, sig, nullptr);
    sd_bus_message_unref(sig);
  }

  void Register(sd_bus* bus) {
    // The watcher's reply comes later; the weak reference lets the handler do nothing if the item
    // has been destroyed by then.
    std::weak_ptr<Impl> weak = weak_from_this();
    dbus::Connection::Call(
        bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        [this](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); },
        [weak](sd_bus_message*, const dbus::CallError* e) {
          auto self = weak.lock();
          if (!self) return;
          if (e) {
            if (!self->told_no_watcher && self->log) {
              self->log("状态栏图标: 桌面没有 StatusNotifierWatcher，图标暂不显示 (" + e->name + ")");
            }
            self->told_no_watcher = true;
            return;
          }
          base::MutexLock lock(self->mu);
          // Recorded only once the watcher has accepted the item, so RegisteredName stays empty
          // until then.
          self->registered = self->name;
        });
  }

  int HandleProperties(sd_bus_message* m, const std::string& path, const std::string& member) {
    const char* iface = nullptr;
    const char* prop = nullptr;
    if (member == "GetAll") {
      if (sd_bus_message_read(m, "s", &iface) < 0) return -EINVAL;
    } else if (member == "Get") {
      if (sd_bus_message_read(m, "ss", &iface, &prop) < 0) return -EINVAL;
    } else {
      // Any member other than Get and GetAll, Set among them, ends here.
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.PropertyReadOnly", "read only");
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    // Offers one property to the reply. For GetAll, where `prop` is null, it adds a dictionary
    // entry; for Get it writes the value only if the name matches, so a run through the whole list
    // writes at most one. After a failure, r stays negative and later offers do nothing.
    auto put = [&](const char* key, const char* type, auto... value) {
      if (r < 0) return;
      if (prop) {
        if (std::strcmp(prop, key) == 0) r = sd_bus_message_append(reply, "v", type, value...);
        return;
      }
      r = sd_bus_message_append(reply, "{sv}", key, type, value...);
    };
    if (!prop && r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
    // When the path and interface match neither object, nothing is offered: GetAll returns an
    // empty dictionary and Get ends in UnknownProperty.
    const bool item = path == kItemPath && iface && std::string(iface) == kItemInterface;
    const bool menu = path == kMenuPath && iface && std::string(iface) == kMenuInterface;
    if (item) {
      put("Category", "s", "ApplicationStatus");
      put("Id", "s", options.id.c_str());
      put("Title", "s", options.title.c_str());
      put("Status", "s", "Active");
      put("WindowId", "i", 0);
      // This `path` hides the object path parameter, which has already been compared above.
      std::string icon, path;
      {
        base::MutexLock lock(mu);
        // Name and directory are read under one lock, so a picture set meanwhile cannot pair the
        // new name with the old directory.
        icon = icon_name.empty() ? options.icon_name : icon_name;
        path = icon_name.empty() ? options.icon_theme_path : icon_dir;
      }
      put("IconName", "s", icon.c_str());
      put("IconThemePath", "s", path.c_str());
      // Written by hand because `put` takes flat values, while this one is an array of structures.
      // The dictionary entry around it is needed for GetAll only; Get wants the bare variant.
      if (r >= 0 && (!prop || std::strcmp(prop, "IconPixmap") == 0)) {
        base::MutexLock lock(mu);
        if (!prop) r = sd_bus_message_open_container(reply, 'e', "sv");
        if (r >= 0 && !prop) r = sd_bus_message_append_basic(reply, 's', "IconPixmap");
        if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "a(iiay)");
        if (r >= 0) r = AppendPixmaps(reply, icon_pixels);
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0 && !prop) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0 && (!prop || std::strcmp(prop, "ToolTip") == 0)) {
        base::MutexLock lock(mu);
        // (icon name, icon pixels, title, description): the text as the title.
        if (prop) {
          // The 0 is the length of the empty picture array, so no pixel arguments follow it.
          r = sd_bus_message_append(reply, "v", "(sa(iiay)ss)", "", 0, tooltip.c_str(), "");
        } else {
          r = sd_bus_message_append(reply, "{sv}", "ToolTip", "(sa(iiay)ss)", "", 0,
                                    tooltip.c_str(), "");
        }
      }
      put("Menu", "o", kMenuPath);
      put("ItemIsMenu", "b", static_cast<int>(item_is_menu.load()));
    } else if (menu) {
      std::uint32_t version = 3;
      put("Version", "u", version);
      put("TextDirection", "s", "ltr");
      put("Status", "s", "normal");
    }
    if (!prop && r >= 0) r = sd_bus_message_close_container(reply);
    // A Get that matched no name has left the reply empty. The reply is freed and an error is sent
    // in its place.
    if (r >= 0 && prop && sd_bus_message_is_empty(reply) > 0) {
      sd_bus_message_unref(reply);
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "no property %s", prop);
    }
    return SendReply(reply, r);
  }

  int HandleItem(sd_bus_message* m, const std::string& member) {
    // The click position in these calls is not read; the application gets only the button. Scroll
    // is accepted and answered without effect, and an unknown member returns 0 so that sd-bus
    // answers it.
    if (member == "Activate" || member == "SecondaryActivate") {
      app.InjectStatusItemMouseDown(AppEvent{kLeftMouseDown, 0});
    } else if (member == "ContextMenu") {
      app.InjectStatusItemMouseDown(AppEvent{kRightMouseDown, 0});
    } else if (member != "Scroll") {
      return 0;
    }
    return sd_bus_reply_method_return(m, "");
  }

  enum class Delivery { kDone, kUnknown, kDisabled };

  // One menu event from the desktop. An entry the menu no longer has, a separator or a disabled
  // entry takes no event.
  Delivery Deliver(sd_bus* bus, std::int32_t id, const std::string& what) {
    std::optional<std::int64_t> tag;
    bool known = false;
    {
      // The lock covers only the lookup and is released before the application is called or
      // Refresh runs, since Refresh takes it again.
      base::MutexLock lock(mu);
      const Entry* e = Find(entries, id);
      known = e != nullptr;
      if (e && id != 0 && (e->separator || !e->enabled)) return Delivery::kDisabled;
      // Stays unset for the root, so a click on id 0 is accepted but selects nothing.
      if (e && id != 0) tag = e->tag;
    }
    if (!known) {
      if (log) log(base::Sprintf("systray error: no menu item with ID %d", id));
      return Delivery::kUnknown;
    }
    if (what == "clicked" && tag) {
      Application* application = &app;
      const std::int64_t t = *tag;
      // Posted without waiting, so the bus thread is not held up by what the click starts. The tag
      // is copied because the entries may be replaced before the task runs.
      app.loop().Post([application, t] { application->SelectMenuItem(t); });
    } else if (what == "opened" && id == 0) {
      app.InjectMenuOpened();
      // A desktop that did not ask AboutToShow first hears what changed behind the menu now.
      app.MenuAboutToShow();
      Announce(bus, Refresh());
    } else if (what == "closed" && id == 0) {
      app.InjectMenuClosed();
    }
    // Other events, and "opened" or "closed" for a submenu, are accepted without effect.
    return Delivery::kDone;
  }

  static int ReplyIds(sd_bus_message* m, const std::vector<std::int32_t>& ids) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    // The length is in bytes: three ids make 12. An empty list is sent as an empty array.
    if (r >= 0)
      r = sd_bus_message_append_array(reply, 'i', ids.data(), ids.size() * sizeof(std::int32_t));
    return SendReply(reply, r);
  }

  int HandleMenu(sd_bus* bus, sd_bus_message* m, const std::string& member) {
    if (member == "GetLayout") {
      std::int32_t parent = 0, depth = -1;
      if (sd_bus_message_read(m, "ii", &parent, &depth) < 0) return -EINVAL;
      const std::vector<std::string> names = ReadStrings(m);
      // Done before the lock is taken, as both calls take it themselves. It also means the reply
      // describes the menu as it is now.
      Announce(bus, Refresh());
      base::MutexLock lock(mu);
      const Entry* e = Find(entries, parent);
      if (!e) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "no item %d", parent);
      }
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      // Revision and entries are read under the same lock, so the number sent always belongs to
      // the layout that follows it.
      if (r >= 0) r = sd_bus_message_append(reply, "u", revision);
      if (r >= 0) r = AppendLayout(reply, entries, *e, depth, names);
      return SendReply(reply, r);
    }
    if (member == "GetGroupProperties") {
      std::vector<std::int32_t> ids;
      if (sd_bus_message_enter_container(m, 'a', "i") < 0) return -EINVAL;
      for (;;) {
        std::int32_t id = 0;
        if (sd_bus_message_read_basic(m, 'i', &id) <= 0) break;
        ids.push_back(id);
      }
      sd_bus_message_exit_container(m);
      // The binary search below needs them sorted. The reply follows the menu's order, not the
      // request's: an id asked for twice appears once, an unknown one is left out, and an empty
      // list asks for all entries.
      std::sort(ids.begin(), ids.end());
      const std::vector<std::string> names = ReadStrings(m);
      base::MutexLock lock(mu);
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
      for (const Entry& e : entries) {
        if (r < 0) break;
        if (!ids.empty() && !std::binary_search(ids.begin(), ids.end(), e.id)) continue;
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append_basic(reply, 'i', &e.id);
        if (r >= 0) r = AppendEntryProperties(reply, e, e.id == 0, names);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return SendReply(reply, r);
    }
    if (member == "Event") {
      std::int32_t id = 0;
      const char* event = nullptr;
      // The event's data and timestamp follow in the message but are not needed, so they are left
      // unread.
      if (sd_bus_message_read(m, "is", &id, &event) < 0 || !event) return -EINVAL;
      switch (Deliver(bus, id, event)) {
        case Delivery::kDone:
          return sd_bus_reply_method_return(m, "");
        case Delivery::kUnknown:
          return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs",
                                            "no item %d", id);
        case Delivery::kDisabled:
          break;
      }
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs",
                                        "item %d is disabled", id);
    }
    if (member == "EventGroup") {
      // a(isvu): each event as Event has it; the ids of the events not taken (no such item, or
      // a disabled one) come back, and when no event was taken the call fails as a whole.
      std::vector<std::int32_t> errors;
      std::size_t events = 0;
      if (sd_bus_message_enter_container(m, 'a', "(isvu)") < 0) return -EINVAL;
      for (;;) {
        std::int32_t id = 0;
        const char* event = nullptr;
        const int r = sd_bus_message_enter_container(m, 'r', "isvu");
        if (r < 0) return -EINVAL;
        if (r == 0) break;
        if (sd_bus_message_read(m, "is", &id, &event) < 0 || !event) return -EINVAL;
        // sd-bus refuses to leave a structure with unread members, so the data and timestamp are
        // skipped first.
        if (sd_bus_message_skip(m, "vu") < 0 || sd_bus_message_exit_container(m) < 0)
          return -EINVAL;
        ++events;
        if (Deliver(bus, id, event) != Delivery::kDone) errors.push_back(id);
      }
      sd_bus_message_exit_container(m);
      // Of three events with one for a disabled entry, the reply lists that id; with all three
      // refused, the call fails. An empty group is no failure and returns an empty list.
      if (events > 0 && errors.size() == events) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs",
                                          "no event was taken");
      }
      return ReplyIds(m, errors);
    }
    if (member == "AboutToShow") {
      // The program reads again what it mirrors (start at login) before the menu is read.
      app.MenuAboutToShow();
      const MenuChange change = Refresh();
      Announce(bus, change);
      // The id in the request is not read: the whole menu is refreshed, and the answer is true if
      // anything in it changed.
      return sd_bus_reply_method_return(m, "b", static_cast<int>(change.any()));
    }
    if (member == "AboutToShowGroup") {
      // ai -> (ai ai): the ids whose layout needs reading again, and the ids not found.
      std::vector<std::int32_t> ids;
      if (sd_bus_message_enter_container(m, 'a', "i") < 0) return -EINVAL;
      for (;;) {
        std::int32_t id = 0;
        const int r = sd_bus_message_read_basic(m, 'i', &id);
        if (r < 0) return -EINVAL;
        if (r == 0) break;
        ids.push_back(id);
      }
      sd_bus_message_exit_container(m);
      app.MenuAboutToShow();
      const MenuChange change = Refresh();
      Announce(bus, change);
      std::vector<std::int32_t> updates, errors;
      {
        base::MutexLock lock(mu);
        for (auto id : ids) {
          if (!Find(entries, id)) {
            errors.push_back(id);
          } else if (change.layout) {
            updates.push_back(id);
          }
        }
      }
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0)
        r = sd_bus_message_append_array(reply, 'i', updates.data(),
                                        updates.size() * sizeof(std::int32_t));
      if (r >= 0)
        r = sd_bus_message_append_array(reply, 'i', errors.data(),
                                        errors.size() * sizeof(std::int32_t));
      return SendReply(reply, r);
    }
    if (member == "GetProperty") {
      std::int32_t id = 0;
      const char* name = nullptr;
      if (sd_bus_message_read(m, "is", &id, &name) < 0 || !name) return -EINVAL;
      base::MutexLock lock(mu);
      const Entry* e = Find(entries, id);
      if (!e) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "no item %d",
                                          id);
      }
      // Only properties the entry has at this moment are found: toggle-state on an entry that is
      // not checkable ends in the error below.
      for (const Property& p : PropertiesOf(*e, id == 0)) {
        if (std::strcmp(p.key, name) != 0) continue;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = AppendValue(reply, p);
        return SendReply(reply, r);
      }
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs",
                                        "item %d has no %s", id, name);
    }
    return 0;
  }

  int Handle(sd_bus* bus, sd_bus_message* m) {
    // Interface and member may be null in a message; an empty string then matches nothing and the
    // call is left to sd-bus.
    const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    const std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    // Checked first because both objects offer this interface; HandleProperties uses the path to
    // tell them apart.
    if (iface == kPropertiesInterface) return HandleProperties(m, path, member);
    if (path == kItemPath && iface == kItemInterface) return HandleItem(m, member);
    if (path == kMenuPath && iface == kMenuInterface) return HandleMenu(bus, m, member);
    return 0;
  }
};

base::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::Start(
    Application& app, StatusNotifierOptions options, std::function<void(const std::string&)> log) {
  const std::string address = options.bus_address;
  auto conn = address.empty() ? dbus::Connection::Open(dbus::Connection::Bus::kSession, "status-item")
                              : dbus::Connection::OpenAddress(address, "status-item");
  if (!conn) return std::unexpected(conn.error());
  // Must be owned by a shared_ptr before the task runs, because Register calls weak_from_this.
  auto impl = std::make_shared<Impl>(app, std::move(options), std::move(log));
  static std::atomic<int> instances{0};
  // The process id and a counter keep names apart, both between processes and between items of one
  // process: 4242-1, then 4242-2.
  impl->name = base::Sprintf("org.kde.StatusNotifierItem-%d-%d", static_cast<int>(::getpid()), ++instances);
  impl->conn = std::move(*conn);
  std::promise<int> exported;
  Impl* raw = impl.get();
  std::weak_ptr<Impl> weak = impl;
  // `exported` can be captured by reference because this function waits for its value before
  // returning. `raw` owns nothing and relies on the connection being closed before Impl goes.
  impl->conn->Post([&exported, raw, weak](sd_bus* bus) {
    auto handler = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
      return static_cast<Impl*>(userdata)->Handle(sd_bus_message_get_bus(m), m);
    };
    // With a null slot, the objects stay exported for as long as the connection lives.
    int r = sd_bus_add_object(bus, nullptr, kItemPath, handler, raw);
    if (r >= 0) r = sd_bus_add_object(bus, nullptr, kMenuPath, handler, raw);
    // Comes before Register, which hands this name to the watcher. With flags 0 the request fails
    // if another connection owns the name.
    if (r >= 0) r = sd_bus_request_name(bus, raw->name.c_str(), 0);
    if (r >= 0) {
      // A watcher that starts later (a desktop panel restarted) gets the item too.
      r = dbus::Connection::AddMatch(
          bus,
          "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='org.kde.StatusNotifierWatcher'",
          [weak, bus](sd_bus_message* sig) {
            const char *n = nullptr, *old_owner = nullptr, *new_owner = nullptr;
            auto self = weak.lock();
            // An empty new owner means the watcher has left the bus; only its arrival calls for
            // registering.
            if (self && sd_bus_message_read(sig, "sss", &n, &old_owner, &new_owner) >= 0 && new_owner &&
                *new_owner) {
              self->Register(bus);
            }
          });
    }
    // The watcher's answer is not awaited, so a desktop without one does not make Start fail; the
    // item waits for a watcher to appear.
    if (r >= 0) raw->Register(bus);
    exported.set_value(r);
  });
  const int r = exported.get_future().get();
  if (r < 0) return std::unexpected(base::Error(base::Sprintf("status item: cannot export (%s)", std::strerror(-r))));
  // Gives later readings a real menu to be compared with. Nothing is announced, and if the loop is
  // busy, the bare root stays until the next reading.
  impl->Refresh();
  return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(impl)));
}

StatusNotifier::StatusNotifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the connection joins the bus thread, so no handler can still use the raw Impl pointer
// when the state is released.
StatusNotifier::~StatusNotifier() { impl_->conn.reset(); }

std::string StatusNotifier::RegisteredName() const {
  base::MutexLock lock(impl_->mu);
  return impl_->registered;
}

void StatusNotifier::MenuChanged() {
  std::weak_ptr<Impl> weak = impl_;
  // Refresh waits for the application's loop, so it runs on the bus thread and the caller returns
  // at once.
  impl_->conn->Post([weak](sd_bus* bus) {
    if (auto self = weak.lock()) self->Announce(bus, self->Refresh());
  });
}

void StatusNotifier::SetIcon(std::string_view png) {
  Impl& impl = *impl_;
  // Scaling is done before the lock is taken, so the bus thread can keep answering meanwhile.
  std::vector<IconPixels> pixels = ScalePixmaps(png);
  {
    base::MutexLock lock(impl.mu);
    impl.icon_pixels = std::move(pixels);
    if (impl.icon_dir.empty()) {
      // An absolute runtime directory is preferred, with /tmp as the fallback. mkdtemp replaces
      // the X's in place, so the string then holds the directory's real name.
      const char* run = std::getenv("XDG_RUNTIME_DIR");
      std::string templ = std::string(run && run[0] == '/' ? run : "/tmp") + "/korvalune-tray-XXXXXX";
      if (!::mkdtemp(templ.data())) return;
      impl.icon_dir = templ;
    }
    // A new name for each picture: hosts cache icons by name.
    const std::string name = base::Sprintf("korvalune-tray-%d", ++impl.icon_serial);
    // The name is published only after the file is complete, so a host is never pointed to a
    // picture that is not there. Earlier pictures stay until the directory is removed.
    if (base::WriteFileAtomic(impl.icon_dir + "/" + name + ".png", png, 0644)) return;
    impl.icon_name = name;
  }
  // The signal carries no data; hosts answer it by reading the icon properties again.
  impl.conn->Post([](sd_bus* bus) { sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", ""); });
}

void StatusNotifier::SetToolTip(std::string_view text) {
  {
    base::MutexLock lock(impl_->mu);
    // An unchanged text sends no signal and so spares hosts a useless read.
    if (impl_->tooltip == text) return;
    impl_->tooltip = text;
  }
  impl_->conn->Post(
      [](sd_bus* bus) { sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", ""); });
}

// Sends no signal: a host sees the new value when it next reads ItemIsMenu.
void StatusNotifier::SetItemIsMenu(bool menu) { impl_->item_is_menu.store(menu); }

void StatusNotifier::RemoveFiles() {
  base::MutexLock lock(impl_->mu);
  std::error_code ec;
  if (!impl_->icon_dir.empty()) std::filesystem::remove_all(impl_->icon_dir, ec);
  // Clearing both fields brings back the icon from the options, keeps the destructor from removing
  // the directory again, and lets a later SetIcon make a new one.
  impl_->icon_dir.clear();
  impl_->icon_name.clear();
}

std::unique_ptr<DesktopStatusItem> NewDesktopStatusItem(Application& app) {
  auto say = [](const std::string& line) {
    const std::string text = line + "\n";
    // A failed write to standard error has nowhere to be reported, so the result is dropped.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  };
  StatusNotifierOptions options;
  if (!app.name().empty()) options.title = app.name();
  auto item = StatusNotifier::Start(app, std::move(options), say);
  // Without a bus, the caller gets null and a logged line instead of an error.
  if (!item) {
    say("状态栏图标: 没有会话总线，图标不显示: " + item.error().Message());
    return nullptr;
  }
  return std::move(*item);
}

}  // namespace korvalune::platform
