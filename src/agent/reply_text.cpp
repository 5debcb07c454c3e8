/*
 * Builds a reply in shared buffers, copying earlier bytes only when one runs out of room.
 */
#include "agent/reply_text.h"

#include "base/text.h"

namespace korvalune::agent {

// Shares the owner, so the whole buffer stays alive, trimmed bytes included.
ReplyText ReplyText::Trimmed() const { return ReplyText(owner_, base::TrimSpace(view_)); }

void ReplyBuffer::Append(std::string_view s) {
  if (s.empty()) return;
  if (!buf_ || buf_->capacity() - buf_->size() < s.size()) {
    auto next = std::make_shared<std::string>();
    // With 200 bytes held, adding 100 reserves max(256, 400, 300) = 400.
    next->reserve(std::max<std::size_t>({256, 2 * size(), size() + s.size()}));
    if (buf_) next->append(*buf_);
    buf_ = std::move(next);
  }
  buf_->append(s);
}

ReplyText ReplyBuffer::Text() const {
  if (!buf_) return {};
  return ReplyText(buf_, std::string_view(buf_->data(), buf_->size()));
}

}  // namespace korvalune::agent
