// A reply as it streams in: the agent appends to a ReplyBuffer, and each update hands on a
// ReplyText, a read-only view of the reply so far that shares the buffer's bytes instead of
// copying them. Appending never changes bytes a view already shows, so views stay valid and
// unchanged on any thread for as long as they are held.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

namespace korvalune::agent {

class ReplyText {
 public:
  ReplyText() = default;
  ReplyText(std::string text)  // NOLINT: a plain text is a reply text
      : owner_(std::make_shared<const std::string>(std::move(text))),
        view_(*static_cast<const std::string*>(owner_.get())) {}
  ReplyText(const char* text) : ReplyText(std::string(text)) {}  // NOLINT
  ReplyText(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  std::string str() const { return std::string(view_); }
  bool empty() const { return view_.empty(); }
  std::size_t size() const { return view_.size(); }
  // The same bytes without leading and trailing white space.
  ReplyText Trimmed() const;

  friend bool operator==(const ReplyText& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// Grows at its end only; Text() costs no copy. Used by one writer.
class ReplyBuffer {
 public:
  void Append(std::string_view s);
  std::size_t size() const { return buf_ ? buf_->size() : 0; }
  ReplyText Text() const;

 private:
  // Replaced by a larger one when full, so the bytes views show are never moved or changed.
  std::shared_ptr<std::string> buf_;
};

}  // namespace korvalune::agent
