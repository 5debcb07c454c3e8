// The general pasteboard: a list of items, each a list of (type, data) pairs, and a change count
// that every clear and write advances. Plain text is the data of the type kPlainTextType in the
// first item that has it. Shared by the clipboard write, the card's copy button and the
// selected-text reading.
//
// This class is the pasteboard of one process, kept in memory (what tests use). The product form
// (SystemPasteboard, platform/system_pasteboard.h) is the X11 CLIPBOARD when DISPLAY names a
// server that answers (platform/x11/x11_pasteboard.h), else a pasteboard that stores nothing.
//
// Threads: any; each call is atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace korvalune::platform {

inline constexpr std::string_view kPlainTextType = "public.utf8-plain-text";

// One pasteboard item: its types with their data, in the order they were written.
using PasteboardItem = std::vector<std::pair<std::string, std::string>>;

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Empties the pasteboard; returns the new change count.
  virtual std::int64_t ClearContents();
  // Stores text as the plain-string type of one item; true when stored.
  virtual bool SetString(std::string_view text);
  // The plain string, or nothing when the pasteboard holds none.
  virtual std::optional<std::string> GetString() const;
  // Every item as it stands.
  virtual std::vector<PasteboardItem> Items() const;
  // Appends the items (items without types are skipped); true when written.
  virtual bool WriteItems(const std::vector<PasteboardItem>& items);
  virtual std::int64_t ChangeCount() const;

 protected:
  mutable base::Mutex mu_;  // a leaf lock
  std::vector<PasteboardItem> items_ KORVALUNE_GUARDED_BY(mu_);
  std::int64_t change_count_ KORVALUNE_GUARDED_BY(mu_) = 0;
};

// Where no clipboard can be reached: nothing is stored, every write fails.
class UnavailablePasteboard final : public Pasteboard {
 public:
  bool SetString(std::string_view) override { return false; }
  std::optional<std::string> GetString() const override { return std::nullopt; }
  std::vector<PasteboardItem> Items() const override { return {}; }
  bool WriteItems(const std::vector<PasteboardItem>&) override { return false; }
};

}  // namespace korvalune::platform
