// The general pasteboard as the X11 CLIPBOARD selection.
//
// A write makes this program the selection's owner (a clear too, offering nothing): it serves the
// text from its connection's loop to whoever asks (UTF8_STRING, STRING, TEXT, text/plain; large
// texts in INCR chunks) until another client takes the selection; an INCR transfer ends when its
// requestor window goes or takes no chunk for kTransferStall, and all transfers share one copy of
// the text. A read of another owner's content asks for UTF8_STRING and ends within one deadline
// (kReadTimeout) and kMaxRead bytes, INCR transfers included: past either it finds nothing. Only
// format-8 UTF8_STRING, or STRING converted from Latin-1, reads as text. While a read waits,
// requests for the selections this program owns are answered. The change count advances on every
// write and clear of this program and on every owner change another client makes (XFixes selection
// notifications). What this program owns is gone when it exits: X keeps no copy. Only plain text
// crosses: items of other types are not offered to other clients.
//
// Threads: any; each call is atomic. Xlib runs on the connection's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hook.h"
#include "base/mutex.h"
#include "platform/service/pasteboard.h"
#include "platform/x11/x11_display.h"

namespace korvalune::platform {

class X11Pasteboard final : public Pasteboard {
 public:
  // conn outlives the pasteboard. selection is the selection's name ("CLIPBOARD", or "PRIMARY"
  // to read what the user selected).
  explicit X11Pasteboard(X11Connection& conn, const char* selection = "CLIPBOARD");
  ~X11Pasteboard() override;

  std::int64_t ClearContents() override;
  bool SetString(std::string_view text) override;
  std::optional<std::string> GetString() const override;
  std::vector<PasteboardItem> Items() const override;
  bool WriteItems(const std::vector<PasteboardItem>& items) override;
  std::int64_t ChangeCount() const override;

  // How long a read waits for another owner's answer.
  static constexpr std::chrono::milliseconds kReadTimeout{1000};
  // Texts longer than this go out in INCR chunks of this size.
  static constexpr std::size_t kChunk = 64 * 1024;
  // The most a read takes from another owner; more reads as nothing.
  static constexpr std::size_t kMaxRead = 16 * 1024 * 1024;
  // An INCR transfer whose requestor takes no chunk for this long ends.
  static constexpr std::chrono::seconds kTransferStall{5};

 private:
  // Connection's thread only.
  void OnEvent(Display* d, const _XEvent& e);
  void Serve(Display* d, const _XEvent& request);
  void ContinueIncr(Display* d, unsigned long requestor, unsigned long property);
  std::optional<std::string> ReadOther(Display* d) const;
  // Ends the transfer to requestor numbered serial once it has made no progress for
  // kTransferStall, looking again after `after`.
  void ExpireLater(unsigned long requestor, std::uint64_t serial,
                   std::chrono::steady_clock::duration after);

  X11Connection& conn_;
  const std::string selection_name_;
  unsigned long selection_ = 0;
  unsigned long window_ = 0;
  int fixes_event_base_ = -1;
  int handler_ = 0;

  mutable base::Mutex board_mu_;  // a leaf lock
  // What this program offers while it owns the selection (nothing after a clear).
  std::shared_ptr<const std::string> owned_ KORVALUNE_GUARDED_BY(board_mu_);
  std::int64_t changes_ KORVALUNE_GUARDED_BY(board_mu_) = 0;

  // INCR transfers in progress, by requestor window (the connection's thread only).
  struct Transfer {
    unsigned long property = 0;
    unsigned long type = 0;
    std::shared_ptr<const std::string> data;
    std::size_t sent = 0;
    std::uint64_t serial = 0;
    std::chrono::steady_clock::time_point progress;
  };
  std::map<unsigned long, Transfer> transfers_;
  std::uint64_t transfer_serial_ = 0;
  // Expires when the pasteboard goes: its timers on the connection then do nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The product form for this session: an X11Pasteboard when DISPLAY names a server that answers,
// else an UnavailablePasteboard. Chosen on the first call; lives to process end.
Pasteboard& SystemPasteboard();

// The pasteboard every platform call uses (SystemPasteboard); tests replace it for a scope.
extern base::Hook<Pasteboard&()> GeneralPasteboard;

}  // namespace korvalune::platform
