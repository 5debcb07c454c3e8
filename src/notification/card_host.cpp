/*
 * Runs cards one at a time on the loop thread while their callers block for a result. ShowCard
 * hands a request to Build, which replaces the shown card and publishes a Completion through the
 * RequestState; Complete later fills that Completion and wakes the caller. Everything that touches
 * the shown card is posted to the loop, so the card itself needs no lock. Other threads see only
 * the ids, owners and pending texts under mu_, which lets UpdateCard decide at once whether an
 * update has a target.
 */
#include "notification/card_host.h"

#include <algorithm>

#include "base/text.h"
#include "platform/system_pasteboard.h"

namespace korvalune::notification {

namespace {

constexpr Color kCopyFailed{0.941, 0.482, 0.451};

// Texts that are not UTF-8 show as empty.
std::string Utf8OrEmpty(std::string s) {
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s, i);
    // A size of 1 marks a byte that could not be decoded; a genuine U+FFFD takes three bytes and
    // is kept.
    if (r.rune == base::kRuneError && r.size == 1) return {};
    i += r.size;
  }
  return s;
}

// Works on its own copy and leaves owner as it came, so owner comparisons see the caller's bytes.
NativeCard Decoded(NativeCard c) {
  for (std::string* s :
       {&c.visual, &c.title, &c.subtitle, &c.body, &c.full_body, &c.accent, &c.actions}) {
    *s = Utf8OrEmpty(std::move(*s));
  }
  return c;
}

}  // namespace

// Released once, when the card closes; the caller waits on it.
struct CardHost::Completion {
  base::Mutex mu;  // a leaf lock
  base::CondVar cv;
  // Set in the same locked section as result, so a waiter that sees done also sees the final
  // result.
  bool done KORVALUNE_GUARDED_BY(mu) = false;
  std::string result KORVALUNE_GUARDED_BY(mu);
};

// One card on screen. Loop thread only, except done.
struct CardHost::Controller {
  std::uint64_t id = 0;
  std::string owner;
  CardScene scene;
  // What the copy button writes; it can be longer than the body on screen.
  std::string current_body;
  std::shared_ptr<platform::LoopTimer> timer;
  // Makes Complete act once, whichever of timer, button or replacement comes first.
  bool finished = false;
  bool shown = false;  // the panel exists
  double body_font_size = 0;
  double body_line_height = 0;
  Color body_color = colors::kSystemText;
  // Bar heights of the last level wave, the starting point for the next one.
  std::vector<double> level_heights;
  std::shared_ptr<Completion> done = std::make_shared<Completion>();
};

// Shared by the waiting caller and the loop for one request.
struct CardHost::RequestState {
  base::Mutex mu;  // taken after no other lock of the host
  base::CondVar cv;
  bool cancelled KORVALUNE_GUARDED_BY(mu) = false;
  bool started KORVALUNE_GUARDED_BY(mu) = false;  // the loop is building the card
  bool built KORVALUNE_GUARDED_BY(mu) = false;
  // Set when the card is on screen for this caller.
  std::shared_ptr<Completion> done KORVALUNE_GUARDED_BY(mu);
};

CardHost::CardHost(platform::MainLoop& loop, CardHostOptions options)
    : loop_(loop), options_(std::move(options)) {}

CardHost::~CardHost() = default;

std::string CardHost::ShowCard(const NativeCard& request) {
  if (request.kind < 1 || request.kind > 4) {
    // Without this, updates for the owner would go on queueing for a card that never comes.
    WithdrawCard(request.stream_ticket);
    return std::string(kResultInvalidLayout);
  }
  const NativeCard card = Decoded(request);
  auto state = std::make_shared<RequestState>();
  std::vector<CardButton> buttons = ParseActions(card.actions);
  std::shared_ptr<Completion> done;
  // Posting and waiting here would block the very thread that has to run the build.
  if (loop_.IsLoopThread()) {
    Build(card, std::move(buttons), state);
    base::MutexLock lock(state->mu);
    done = state->done;
  } else {
    // The task owns copies of card and state, as it may run after the caller has left.
    loop_.Post([this, card, buttons = std::move(buttons), state]() mutable {
      Build(card, std::move(buttons), state);
    });
    base::MutexLock lock(state->mu);
    // Two limits in turn: by default 2 seconds for the build to start, then 30 for it to end. Once
    // the card is up, the wait for its closing has no limit.
    state->cv.WaitFor(state->mu, options_.handoff_timeout, [&]() KORVALUNE_REQUIRES(state->mu) {
      return state->started || state->built;
    });
    // The loop answers: its build is waited for, within its own bound.
    if (state->started) {
      state->cv.WaitFor(state->mu, options_.build_timeout,
                        [&]() KORVALUNE_REQUIRES(state->mu) { return state->built; });
    }
    // Decided under the state's lock: a card built by now is waited for; otherwise the
    // request is cancelled and a late build removes what it built.
    done = state->done;
    if (!done) state->cancelled = true;
  }
  if (!done) {
    // Does nothing if the build already took the ticket.
    WithdrawCard(card.stream_ticket);
    return std::string(kResultUnavailable);
  }
  if (loop_.IsLoopThread()) {
    for (;;) {
      {
        // The lock is dropped before pumping, since a task run by PumpOnce may call Complete,
        // which takes done->mu on this same thread.
        base::MutexLock lock(done->mu);
        if (done->done) break;
      }
      loop_.PumpOnce();
    }
  }
  // For a caller on the loop thread done is already set here, so this does not block.
  base::MutexLock lock(done->mu);
  while (!done->done) done->cv.Wait(done->mu);
  return done->result;
}

void CardHost::Build(const NativeCard& card, std::vector<CardButton> buttons,
                     const std::shared_ptr<RequestState>& state) {
  {
    base::MutexLock lock(state->mu);
    // A request given up before its build starts leaves the shown card alone.
    if (state->cancelled) return;
    state->started = true;
  }
  state->cv.NotifyAll();
  // The earlier caller gets its empty result before the new card takes over current_ and
  // active_id_.
  if (current_) Complete(current_, "");

  auto c = std::make_shared<Controller>();
  c->id = next_card_id_++;
  c->owner = card.owner;
  // The scene below is built from body, while copying prefers full_body when there is one.
  c->current_body = card.full_body.empty() ? card.body : card.full_body;
  CardLook look{card.kind,     card.visual,     card.title,         card.subtitle,
                card.body,     card.accent,     std::move(buttons), card.duration_sec,
                card.expanded, card.level_meter};
  CardEnvironment env{
      options_.metrics,
      options_.current_visible_frame ? options_.current_visible_frame() : options_.visible_frame,
      options_.image_loads};
  c->scene = BuildCardScene(look, env);
  if (const Node* body = c->scene.content.Find("body")) {
    // Kept so that UpdateBody sets new text in the same size and colour.
    c->body_font_size = body->font.size;
    c->body_line_height = card.kind == 3 && !card.expanded ? 22 : 20;
    c->body_color = body->text_color;
  }
  current_ = c;
  c->shown = true;
  std::vector<std::string> pending;
  {
    // The card becomes active and its ticket is removed under one lock, so a concurrent UpdateCard
    // finds the owner in one place or the other, with no gap between. Ticket 0 matches nothing, as
    // tickets start at 1.
    base::MutexLock lock(mu_);
    active_id_ = c->id;
    active_owner_ = c->owner;
    if (auto it = expected_.find(card.stream_ticket); it != expected_.end()) {
      pending = std::move(it->second.pending);
      expected_.erase(it);
    }
  }
  if (card.duration_sec > 0) {
    // The card owns the timer, so a strong capture would make the two hold each other.
    std::weak_ptr<Controller> weak = c;
    c->timer = loop_.AddTimer(std::chrono::seconds(card.duration_sec), false, [this, weak] {
      if (auto self = weak.lock()) Complete(self, "");
    });
  }
  Emit(*c, "build");
  bool cancelled;
  {
    base::MutexLock lock(state->mu);
    // Read in the same locked section that hands over done: either the caller gets the card, or it
    // has cancelled and the card is closed below.
    cancelled = state->cancelled;
    if (!cancelled) state->done = c->done;
    state->built = true;
  }
  state->cv.NotifyAll();
  if (cancelled) {
    Complete(c, "");
    return;
  }
  // Updates that arrived after the ticket was removed were posted to the loop, so they run after
  // these and the order holds.
  for (std::string& text : pending) UpdateBody(*c, std::move(text));
}

void CardHost::Complete(std::shared_ptr<Controller> c, std::string result) {
  // The first result stands; a timer that fires after a button press changes nothing.
  if (c->finished) return;
  c->finished = true;
  if (c->timer) {
    c->timer->Invalidate();
    c->timer.reset();
  }
  if (current_ == c) {
    // Cleared before the "close" event, so from then on UpdateCard no longer finds this card and
    // queued tasks skip it.
    current_.reset();
    base::MutexLock lock(mu_);
    if (active_id_ == c->id) {
      active_id_ = 0;
      active_owner_.clear();
    }
  }
  if (c->shown) {
    Emit(*c, "close");
    c->shown = false;
  }
  {
    // Comes last, so the caller wakes only after the state is cleared and the "close" callback has
    // returned.
    base::MutexLock lock(c->done->mu);
    c->done->done = true;
    c->done->result = std::move(result);
  }
  c->done->cv.NotifyAll();
}

std::uint64_t CardHost::ExpectCard(std::string owner) {
  base::MutexLock lock(mu_);
  // Tickets only grow, so the map's key order is also the order of announcement, which UpdateCard
  // walks backwards.
  const std::uint64_t ticket = next_ticket_++;
  expected_[ticket] = Expected{std::move(owner), {}};
  return ticket;
}

void CardHost::WithdrawCard(std::uint64_t ticket) {
  if (ticket == 0) return;
  base::MutexLock lock(mu_);
  // Texts still pending for the ticket are dropped with it.
  expected_.erase(ticket);
}

// True means the text was queued, not yet shown: the card may close before the task runs.
bool CardHost::UpdateCard(std::string_view owner, std::string text) {
  text = Utf8OrEmpty(std::move(text));
  std::uint64_t target;
  {
    base::MutexLock lock(mu_);
    // The newest announced card of this owner takes the update before any shown card.
    for (auto it = expected_.rbegin(); it != expected_.rend(); ++it) {
      if (it->second.owner == owner) {
        it->second.pending.push_back(std::move(text));
        return true;
      }
    }
    if (active_id_ == 0 || active_owner_ != owner) return false;
    // The id, not the owner, is checked again on the loop, so a late update cannot land on a newer
    // card of the same owner.
    target = active_id_;
  }
  loop_.Post([this, target, text = std::move(text)]() mutable {
    if (current_ && current_->id == target) UpdateBody(*current_, std::move(text));
  });
  return true;
}

void CardHost::UpdateBody(Controller& c, std::string text) {
  // Stored before the node is looked up, so copying gives the new text even in a scene without a
  // body.
  c.current_body = std::move(text);
  Node* body = c.scene.content.Find("body");
  if (!body) return;
  const double size = c.body_font_size > 0 ? c.body_font_size : 12;
  const double line = c.body_line_height > 0 ? c.body_line_height : 20;
  // The end of the text in view.
  SetBodyText(*body, *options_.metrics, c.current_body, c.body_color, size, line, true);
  Emit(c, "update");
}

void CardHost::UpdateCardLevel(double level) {
  loop_.Post([this, level] {
    if (current_) UpdateLevel(*current_, level);
  });
}

void CardHost::UpdateLevel(Controller& c, double level) {
  if (c.finished) return;
  // A card without a badge has no level meter, and the level is ignored.
  Node* badge = c.scene.content.Find("level_badge");
  if (!badge) return;
  Node wave =
      BuildLevelWave(badge->frame, level, MediaTime(), options_.reduce_motion, c.level_heights);
  c.level_heights.clear();
  for (const Node& bar : wave.children) c.level_heights.push_back(bar.frame.h);
  // Hidden but not removed, because its frame places every later wave.
  badge->hidden = true;
  std::vector<Node>& kids = c.scene.content.children;
  auto existing =
      std::find_if(kids.begin(), kids.end(), [](const Node& n) { return n.role == "level_wave"; });
  if (existing != kids.end()) {
    *existing = std::move(wave);
  } else {
    auto at = std::find_if(kids.begin(), kids.end(),
                           [](const Node& n) { return n.role == "level_badge"; });
    // Inserting may move the nodes in memory, so badge must not be used after this.
    kids.insert(at + 1, std::move(wave));
  }
  Emit(c, "level");
}

// Closes whichever card is shown when the task runs, not the one shown at the time of the call.
void CardHost::DismissCard() {
  loop_.Post([this] {
    if (current_) Complete(current_, "");
  });
}

void CardHost::PressButton(std::string action_id) {
  loop_.Post([this, id = std::move(action_id)] {
    if (current_) HandleAction(current_, id);
  });
}

void CardHost::ClickBackground() {
  loop_.Post([this] {
    // Other cards ignore background clicks and stay open.
    if (current_ && current_->scene.kind == 4 && !current_->scene.expanded) {
      Complete(current_, "");
    }
  });
}

void CardHost::CloseWindow() {
  loop_.Post([this] {
    if (current_) Complete(current_, "");
  });
}

void CardHost::HandleAction(const std::shared_ptr<Controller>& c, const std::string& id) {
  // Only a button the card shows can be pressed.
  std::function<Node*(Node&)> find = [&](Node& n) -> Node* {
    // Searches depth first; the first button with the id wins.
    if (n.kind == NodeKind::kButton && n.action_id == id) return &n;
    for (Node& k : n.children) {
      if (Node* f = find(k)) return f;
    }
    return nullptr;
  };
  Node* button = find(c->scene.content);
  if (!button) return;
  if (id == kActionCopy) {
    platform::Pasteboard& board = platform::GeneralPasteboard();
    board.ClearContents();
    const bool written = board.SetString(c->current_body);
    // Reading the text back confirms the copy; success is shown only if it matches exactly.
    const std::optional<std::string> back = board.GetString();
    const bool ok = written && back && *back == c->current_body;
    button->text = ok ? "✓ 已复制" : "复制失败";
    button->text_color = ok ? colors::kWhite : kCopyFailed;
    button->font = Font{11, FontWeight::kSemibold, false};
    Emit(*c, "update");
    // Copying leaves the card open and its caller waiting.
    return;
  }
  // The close button gives the same empty result as a timeout or dismissal; other buttons return
  // their own id.
  Complete(c, id == kActionClose ? std::string() : id);
}

// Runs with none of the host's locks held, so the callback may call UpdateCard. It gets the live
// scene by reference and must copy what it wants to keep.
void CardHost::Emit(const Controller& c, std::string_view event) {
  if (options_.on_scene) options_.on_scene(c.scene, event);
}

double CardHost::MediaTime() const {
  // Seconds on the loop's own clock, so the wave follows the same time as the loop.
  return std::chrono::duration<double>(loop_.clock().Now().time_since_epoch()).count();
}

// The scene is copied on the loop thread, so the caller never reads the live one. No value means
// no card, or a loop that did not answer within 30 seconds.
std::optional<CardScene> CardHost::CurrentScene() {
  std::optional<CardScene> out;
  if (!loop_.PostAndWait(
          [&] {
            if (current_) out = current_->scene;
          },
          std::chrono::seconds(30))) {
    return std::nullopt;
  }
  return out;
}

// Takes current_body, the same text HandleAction puts on the pasteboard.
std::optional<std::string> CardHost::CurrentCopyText() {
  std::optional<std::string> out;
  if (!loop_.PostAndWait(
          [&] {
            if (current_) out = current_->current_body;
          },
          std::chrono::seconds(30))) {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvalune::notification
