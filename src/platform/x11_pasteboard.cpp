/*
 * Exchanges plain text with other X clients through a selection owned by a small helper window. A
 * write stores the text in owned_ under board_mu_ and then claims the selection on the
 * connection's thread; OnEvent later hands requests to Serve, and ContinueIncr sends long texts
 * piece by piece. A read returns owned_ when window_ is the owner, and otherwise ReadOther asks
 * the owner and waits for its events. The lock is not held across conn_.Run, because code on that
 * thread takes it too and the two would block each other.
 */
#include "platform/x11_pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>

namespace korvalune::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits on the connection's thread for an event of `type` on window w until the deadline;
// other events stay queued for the loop.
bool WaitEvent(Display* d, Window w, int type, Clock::time_point deadline, XEvent* out) {
  // Looks in the queue before sleeping, since the event may have been read already. Less than a
  // whole millisecond left counts as expired, because the cast truncates.
  while (true) {
    if (XCheckTypedWindowEvent(d, w, type, out)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // Sleeps at most 50 ms at a time, so with 1000 ms left the queue is checked again after 50 ms
    // even if the socket stays quiet.
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    XEventsQueued(d, QueuedAfterReading);
  }
}

// Reads and deletes a property; its type and bytes (format 8 data only).
bool TakeProperty(Display* d, Window w, ::Atom property, ::Atom* type, std::string* data) {
  data->clear();
  long offset = 0;
  while (true) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    // Each call asks for up to 65536 units of 32 bits, that is 262144 bytes. A property of 300000
    // bytes therefore takes two rounds, the second for the remaining 37856.
    if (XGetWindowProperty(d, w, property, offset, 1 << 16, False, AnyPropertyType, type,
                           &format, &count, &after, &bytes) != Success) {
      return false;
    }
    if (bytes != nullptr) {
      if (format == 8) data->append(reinterpret_cast<const char*>(bytes), count);
      XFree(bytes);
    }
    // Offsets count 32-bit units, not bytes: 262144 items of format 8 advance it by 65536.
    offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
    if (after == 0 || format != 8) break;
  }
  // Deleting the property also signals the owner: in an INCR transfer it is what asks for the next
  // chunk.
  XDeleteProperty(d, w, property);
  return true;
}

}  // namespace

X11Pasteboard::X11Pasteboard(X11Connection& conn, const char* selection)
    : conn_(conn), selection_name_(selection) {
  conn_.Run([this](Display* d) {
    selection_ = conn_.Atom(selection_name_.c_str());
    XSetWindowAttributes attrs{};
    // Property events on this window tell ReadOther when another owner has written an INCR chunk.
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent,
                            InputOnly, CopyFromParent, CWEventMask, &attrs);
    int error_base = 0;
    if (XFixesQueryExtension(d, &fixes_event_base_, &error_base)) {
      XFixesSelectSelectionInput(d, window_, selection_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      // Without XFixes the base stays negative, which OnEvent tests before it compares event
      // types; owner changes by other clients are then not counted.
      fixes_event_base_ = -1;
    }
    XFlush(d);
    return 0;
  });
  // Registered after the Run above, so OnEvent finds the window, the selection and the event base
  // already set.
  handler_ = conn_.AddHandler([this](Display* d, const _XEvent& e) { OnEvent(d, e); });
}

X11Pasteboard::~X11Pasteboard() {
  // The handler goes before the window whose id OnEvent compares with. Destroying the window also
  // gives up any selection it owns.
  conn_.RemoveHandler(handler_);
  conn_.Run([this](Display* d) {
    XDestroyWindow(d, window_);
    XFlush(d);
    return 0;
  });
}

void X11Pasteboard::OnEvent(Display* d, const _XEvent& ev) {
  const XEvent& e = reinterpret_cast<const XEvent&>(ev);
  if (fixes_event_base_ >= 0 && e.type == fixes_event_base_ + XFixesSelectionNotify) {
    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
    if (n.selection != selection_ || n.window != window_) return;
    // Our own writes are counted when they are made.
    if (n.subtype == XFixesSetSelectionOwnerNotify && n.owner == window_) return;
    base::MutexLock lock(board_mu_);
    ++changes_;
    return;
  }
  switch (e.type) {
    case SelectionRequest:
      if (e.xselectionrequest.owner == window_) Serve(d, e);
      break;
    case SelectionClear:
      if (e.xselectionclear.window == window_ && e.xselectionclear.selection == selection_) {
        base::MutexLock lock(board_mu_);
        // Another client owns the selection now, so the text is dropped. The count is left alone
        // here, as the XFixes notification above advances it.
        owned_.reset();
      }
      break;
    case PropertyNotify:
      // A deletion by the requestor means it has taken the last piece and is ready for another.
      if (e.xproperty.state == PropertyDelete && transfers_.contains(e.xproperty.window)) {
        ContinueIncr(d, e.xproperty.window, e.xproperty.atom);
      }
      break;
    default:
      break;
  }
}

void X11Pasteboard::Serve(Display* d, const _XEvent& ev) {
  const XSelectionRequestEvent& r = reinterpret_cast<const XEvent&>(ev).xselectionrequest;
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  // An obsolete client names no property: the target is the property then.
  const ::Atom property = r.property != None ? r.property : r.target;
  // None tells the requestor that it was refused. It stays so after a clear, for another selection
  // or for an unlisted target; the branches below set it once the property is written.
  reply.xselection.property = None;

  std::optional<std::string> text;
  {
    base::MutexLock lock(board_mu_);
    text = owned_;
  }
  const ::Atom utf8 = conn_.Atom("UTF8_STRING");
  const ::Atom targets = conn_.Atom("TARGETS");
  const ::Atom plain_utf8 = conn_.Atom("text/plain;charset=utf-8");
  const ::Atom plain = conn_.Atom("text/plain");
  const ::Atom text_atom = conn_.Atom("TEXT");
  if (text && r.selection == selection_) {
    if (r.target == targets) {
      const ::Atom offered[] = {targets, utf8, plain_utf8, XA_STRING, text_atom, plain};
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), std::size(offered));
      reply.xselection.property = property;
    } else if (r.target == utf8 || r.target == plain_utf8 || r.target == XA_STRING ||
               r.target == text_atom || r.target == plain) {
      const ::Atom type = r.target == text_atom ? utf8 : r.target;
      if (text->size() > kChunk) {
        // INCR: announce the size, then a chunk each time the requestor deletes the property.
        XSelectInput(d, r.requestor, PropertyChangeMask);
        // Xlib takes format 32 data as an array of long, even where long has 64 bits.
        const long size = static_cast<long>(text->size());
        XChangeProperty(d, r.requestor, property, conn_.Atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_[r.requestor] = Transfer{property, type, *text, 0};
      } else {
        XChangeProperty(d, r.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text->data()),
                        static_cast<int>(text->size()));
      }
      reply.xselection.property = property;
    }
  }
  XSendEvent(d, r.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

void X11Pasteboard::ContinueIncr(Display* d, unsigned long requestor, unsigned long property) {
  auto it = transfers_.find(requestor);
  if (it == transfers_.end() || it->second.property != property) return;
  Transfer& t = it->second;
  // A text of 150000 bytes goes out as 65536, 65536 and 18928 bytes; the deletion after the third
  // gives n = 0 and thus the closing empty chunk.
  const std::size_t n = std::min(kChunk, t.data.size() - t.sent);
  XChangeProperty(d, requestor, property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.data.data() + t.sent),
                  static_cast<int>(n));
  t.sent += n;
  if (n == 0) {  // the empty chunk ends the transfer
    XSelectInput(d, requestor, NoEventMask);
    transfers_.erase(it);
  }
  XFlush(d);
}

std::optional<std::string> X11Pasteboard::ReadOther(Display* d) const {
  if (XGetSelectionOwner(d, selection_) == None) return std::nullopt;
  const ::Atom property = conn_.Atom("KORVALUNE_SELECTION");
  const ::Atom utf8 = conn_.Atom("UTF8_STRING");
  XConvertSelection(d, selection_, utf8, property, window_, CurrentTime);
  XFlush(d);
  const Clock::time_point deadline = Clock::now() + kReadTimeout;
  XEvent e;
  // A notification with property None is the owner's refusal, so it ends the read at once instead
  // of at the deadline.
  if (!WaitEvent(d, window_, SelectionNotify, deadline, &e) ||
      e.xselection.property == None) {
    return std::nullopt;
  }
  ::Atom type = None;
  std::string data;
  // Drop the property notifications of what came before: an INCR transfer waits for new ones.
  XEvent stale;
  // This must come before TakeProperty. A leftover notice would make the loop below read a
  // property with no chunk in it yet and take that for the end, while draining after the deletion
  // could lose the first chunk's notice.
  while (XCheckTypedWindowEvent(d, window_, PropertyNotify, &stale)) {
  }
  if (!TakeProperty(d, window_, property, &type, &data)) return std::nullopt;
  if (type != conn_.Atom("INCR")) return data;
  std::string all;
  while (true) {
    XEvent p;
    // Our own deletions raise PropertyNotify as well, so only a new value of this property counts.
    // All the chunks share the one deadline.
    do {
      if (!WaitEvent(d, window_, PropertyNotify, deadline, &p)) return std::nullopt;
    } while (p.xproperty.state != PropertyNewValue || p.xproperty.atom != property);
    if (!TakeProperty(d, window_, property, &type, &data)) return std::nullopt;
    if (data.empty()) return all;
    all += data;
  }
}

std::int64_t X11Pasteboard::ClearContents() {
  // Emptied as a pasteboard is: this program owns the selection and offers nothing, so a read
  // no longer finds what another client held.
  {
    base::MutexLock lock(board_mu_);
    owned_.reset();
  }
  conn_.Run([this](Display* d) {
    XSetSelectionOwner(d, selection_, window_, CurrentTime);
    XFlush(d);
    return 0;
  });
  base::MutexLock lock(board_mu_);
  return ++changes_;
}

bool X11Pasteboard::SetString(std::string_view text) {
  {
    base::MutexLock lock(board_mu_);
    // Stored before ownership is claimed, so a request that follows at once already finds the new
    // text.
    owned_ = std::string(text);
    ++changes_;
  }
  const bool owner = conn_.Run([this](Display* d) {
    XSetSelectionOwner(d, selection_, window_, CurrentTime);
    return XGetSelectionOwner(d, selection_) == window_;
  });
  // Another client may hold the selection instead. The text is then withdrawn, but the change
  // counted above stays.
  if (!owner) {
    base::MutexLock lock(board_mu_);
    owned_.reset();
  }
  return owner;
}

std::optional<std::string> X11Pasteboard::GetString() const {
  return conn_.Run([this](Display* d) -> std::optional<std::string> {
    // Asked of the server: the notice that another client took the selection may still be on
    // its way.
    if (XGetSelectionOwner(d, selection_) == window_) {
      // Read directly, since a request to our own window would need Serve on this same thread,
      // which is busy here.
      base::MutexLock lock(board_mu_);
      return owned_;
    }
    return ReadOther(d);
  });
}

std::vector<PasteboardItem> X11Pasteboard::Items() const {
  std::optional<std::string> text = GetString();
  if (!text) return {};
  return {PasteboardItem{{std::string(kPlainTextType), *text}}};
}

bool X11Pasteboard::WriteItems(const std::vector<PasteboardItem>& items) {
  for (const PasteboardItem& item : items) {
    for (const auto& [type, data] : item) {
      // The first plain text entry found, in item order, is the one written; later ones and other
      // types are passed over.
      if (type == kPlainTextType) return SetString(data);
    }
  }
  base::MutexLock lock(board_mu_);
  ++changes_;
  return false;
}

std::int64_t X11Pasteboard::ChangeCount() const {
  base::MutexLock lock(board_mu_);
  return changes_;
}

}  // namespace korvalune::platform
