/*
 * Keeps the items and the change count in memory under one lock, so a reader sees each write
 * whole. SetString replaces everything while WriteItems appends, so a caller that wants only its
 * own items there calls ClearContents first.
 */
#include "platform/service/pasteboard.h"

namespace korvalune::platform {

std::int64_t Pasteboard::ClearContents() {
  base::MutexLock lock(mu_);
  items_.clear();
  return ++change_count_;
}

bool Pasteboard::SetString(std::string_view text) {
  base::MutexLock lock(mu_);
  items_.assign(1, PasteboardItem{{std::string(kPlainTextType), std::string(text)}});
  ++change_count_;
  return true;
}

std::optional<std::string> Pasteboard::GetString() const {
  base::MutexLock lock(mu_);
  for (const PasteboardItem& item : items_) {
    for (const auto& [type, data] : item) {
      if (type == kPlainTextType) return data;
    }
  }
  return std::nullopt;
}

std::vector<PasteboardItem> Pasteboard::Items() const {
  base::MutexLock lock(mu_);
  return items_;
}

bool Pasteboard::WriteItems(const std::vector<PasteboardItem>& items) {
  base::MutexLock lock(mu_);
  for (const PasteboardItem& item : items) {
    // When every item is empty nothing is stored, yet the count below still advances.
    if (!item.empty()) items_.push_back(item);
  }
  ++change_count_;
  return true;
}

std::int64_t Pasteboard::ChangeCount() const {
  base::MutexLock lock(mu_);
  return change_count_;
}

}  // namespace korvalune::platform
