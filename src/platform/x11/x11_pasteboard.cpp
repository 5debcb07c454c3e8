#include "platform/x11/x11_pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <memory>

namespace korvalune::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits on the connection's thread for an event of `type` on window w until the deadline;
// other events stay queued for the loop, except requests for selections this program owns,
// which are answered meanwhile.
bool WaitEvent(X11Connection& conn, Display* d, Window w, int type, Clock::time_point deadline,
               XEvent* out) {
  while (true) {
    conn.DispatchQueued(SelectionRequest);
    if (XCheckTypedWindowEvent(d, w, type, out)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    XEventsQueued(d, QueuedAfterReading);
  }
}

struct Taken {
  ::Atom type = None;
  int format = 0;
  std::string data;  // format 8 only
};

// Reads and deletes a property, in pieces, until the deadline and at most `room` bytes: an
// owner that keeps appending cannot hold the thread or grow the process. False past either.
bool TakeProperty(X11Connection& conn, Display* d, Window w, ::Atom property,
                  Clock::time_point deadline, std::size_t room, Taken* out) {
  out->data.clear();
  long offset = 0;
  bool ok = true;
  while (true) {
    if (Clock::now() >= deadline) {
      ok = false;
      break;
    }
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(d, w, property, offset, 1 << 16, False, AnyPropertyType, &out->type,
                           &out->format, &count, &after, &bytes) != Success) {
      ok = false;
      break;
    }
    if (bytes != nullptr) {
      if (out->format == 8 && count <= room - out->data.size()) {
        out->data.append(reinterpret_cast<const char*>(bytes), count);
      } else if (out->format == 8) {
        ok = false;
      }
      XFree(bytes);
    }
    if (!ok || after == 0 || out->format != 8) break;
    if (after > room - out->data.size()) {
      ok = false;
      break;
    }
    offset += static_cast<long>(count / 4);
    conn.DispatchQueued(SelectionRequest);
  }
  XDeleteProperty(d, w, property);
  return ok;
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char c : latin1) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace

X11Pasteboard::X11Pasteboard(X11Connection& conn, const char* selection)
    : conn_(conn), selection_name_(selection) {
  conn_.Run([this](Display* d) {
    selection_ = conn_.Atom(selection_name_.c_str());
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attrs);
    int error_base = 0;
    if (XFixesQueryExtension(d, &fixes_event_base_, &error_base)) {
      XFixesSelectSelectionInput(d, window_, selection_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      fixes_event_base_ = -1;
    }
    XFlush(d);
    return 0;
  });
  handler_ = conn_.AddHandler([this](Display* d, const _XEvent& e) { OnEvent(d, e); });
}

X11Pasteboard::~X11Pasteboard() {
  conn_.RemoveHandler(handler_);
  conn_.Run([this](Display* d) {
    life_.reset();
    transfers_.clear();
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
      // A notice read late may follow this program taking the selection back: what it holds
      // goes only when the server says another client owns the selection now.
      if (e.xselectionclear.window == window_ && e.xselectionclear.selection == selection_ &&
          XGetSelectionOwner(d, selection_) != window_) {
        base::MutexLock lock(board_mu_);
        owned_.reset();
      }
      break;
    case DestroyNotify:
      transfers_.erase(e.xdestroywindow.window);
      break;
    case PropertyNotify:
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
  reply.xselection.property = None;

  std::shared_ptr<const std::string> text;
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
        // A requestor that goes away or stops reading ends its transfer (ExpireLater); every
        // transfer shares the one copy of the text.
        XSelectInput(d, r.requestor, PropertyChangeMask | StructureNotifyMask);
        const long size = static_cast<long>(text->size());
        XChangeProperty(d, r.requestor, property, conn_.Atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        const std::uint64_t serial = ++transfer_serial_;
        transfers_[r.requestor] = Transfer{property, type, text, 0, serial, Clock::now()};
        ExpireLater(r.requestor, serial, kTransferStall);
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
  const std::size_t n = std::min(kChunk, t.data->size() - t.sent);
  XChangeProperty(d, requestor, property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.data->data() + t.sent),
                  static_cast<int>(n));
  t.sent += n;
  t.progress = Clock::now();
  if (n == 0) {  // the empty chunk ends the transfer
    XSelectInput(d, requestor, NoEventMask);
    transfers_.erase(it);
  }
  XFlush(d);
}

void X11Pasteboard::ExpireLater(unsigned long requestor, std::uint64_t serial,
                                std::chrono::steady_clock::duration after) {
  conn_.After(std::chrono::ceil<std::chrono::milliseconds>(after),
              [this, life = std::weak_ptr<int>(life_), requestor, serial](Display* d) {
                if (life.expired()) return;  // the pasteboard is gone
                auto it = transfers_.find(requestor);
                if (it == transfers_.end() || it->second.serial != serial) return;
                const auto idle = Clock::now() - it->second.progress;
                if (idle < kTransferStall) {
                  ExpireLater(requestor, serial, kTransferStall - idle);
                  return;
                }
                XSelectInput(d, requestor, NoEventMask);
                transfers_.erase(it);
                XFlush(d);
              });
}

std::optional<std::string> X11Pasteboard::ReadOther(Display* d) const {
  if (XGetSelectionOwner(d, selection_) == None) return std::nullopt;
  const ::Atom property = conn_.Atom("KORVALUNE_SELECTION");
  const ::Atom utf8 = conn_.Atom("UTF8_STRING");
  XConvertSelection(d, selection_, utf8, property, window_, CurrentTime);
  XFlush(d);
  const Clock::time_point deadline = Clock::now() + kReadTimeout;
  XEvent e;
  if (!WaitEvent(conn_, d, window_, SelectionNotify, deadline, &e) ||
      e.xselection.property == None) {
    return std::nullopt;
  }
  // Only text is text: UTF-8, or Latin-1 converted.
  const auto text = [&](const Taken& t, std::string data) -> std::optional<std::string> {
    if (t.format != 8) return std::nullopt;
    if (t.type == utf8) return data;
    if (t.type == XA_STRING) return Latin1ToUtf8(data);
    return std::nullopt;
  };
  Taken taken;
  // Drop the property notifications of what came before: an INCR transfer waits for new ones.
  XEvent stale;
  while (XCheckTypedWindowEvent(d, window_, PropertyNotify, &stale)) {
  }
  if (!TakeProperty(conn_, d, window_, property, deadline, kMaxRead, &taken)) {
    return std::nullopt;
  }
  if (taken.type != conn_.Atom("INCR")) return text(taken, std::move(taken.data));
  std::string all;
  ::Atom type = None;
  while (true) {
    XEvent p;
    do {
      if (!WaitEvent(conn_, d, window_, PropertyNotify, deadline, &p)) return std::nullopt;
    } while (p.xproperty.state != PropertyNewValue || p.xproperty.atom != property);
    if (!TakeProperty(conn_, d, window_, property, deadline, kMaxRead - all.size(), &taken)) {
      return std::nullopt;
    }
    if (taken.data.empty()) break;
    if (type == None) type = taken.type;
    if (taken.format != 8 || taken.type != type) return std::nullopt;
    all += taken.data;
  }
  if (type == None) return all;  // an INCR transfer of nothing
  taken.type = type;
  taken.format = 8;
  return text(taken, std::move(all));
}

std::int64_t X11Pasteboard::ClearContents() {
  // Emptied as a pasteboard is: this program owns the selection and offers nothing, so a read
  // no longer finds what another client held.
  const bool taken = conn_.Run([this](Display* d) {
    {
      base::MutexLock lock(board_mu_);
      owned_.reset();
    }
    XSetSelectionOwner(d, selection_, window_, CurrentTime);
    XFlush(d);
    return true;
  });
  base::MutexLock lock(board_mu_);
  if (!taken) owned_.reset();
  return ++changes_;
}

bool X11Pasteboard::SetString(std::string_view text) {
  auto held = std::make_shared<const std::string>(text);
  // The text and the ownership change together on the connection's thread, where no notice of
  // an earlier owner change can come between them.
  return conn_.Run([&](Display* d) {
    {
      base::MutexLock lock(board_mu_);
      owned_ = held;
      ++changes_;
    }
    XSetSelectionOwner(d, selection_, window_, CurrentTime);
    if (XGetSelectionOwner(d, selection_) == window_) return true;
    base::MutexLock lock(board_mu_);
    owned_.reset();
    return false;
  });
}

std::optional<std::string> X11Pasteboard::GetString() const {
  return conn_.Run([this](Display* d) -> std::optional<std::string> {
    // Asked of the server: the notice that another client took the selection may still be on
    // its way.
    if (XGetSelectionOwner(d, selection_) == window_) {
      base::MutexLock lock(board_mu_);
      if (owned_ == nullptr) return std::nullopt;
      return *owned_;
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

Pasteboard& SystemPasteboard() {
  // Chosen once and kept to process end: any thread may use it.
  static Pasteboard* board = []() -> Pasteboard* {
    if (X11Connection* conn = X11Connection::Shared()) return new X11Pasteboard(*conn);
    return new UnavailablePasteboard();
  }();
  return *board;
}

base::Hook<Pasteboard&()> GeneralPasteboard{SystemPasteboard};

}  // namespace korvalune::platform
