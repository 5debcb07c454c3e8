// The card host: shows one card at a time on the main loop and hands the pressed button's id
// back to the caller that asked for the card.
//
// ShowCard may be called from any thread and blocks until its card closes; from the loop
// thread it pumps the loop meanwhile. A caller off the loop thread waits at most the
// hand-off time for the loop to build the card and gets "__korvalune_unavailable__" when it
// did not; a card built after that is closed at once. A new card closes the shown one with
// the empty result. Updates, levels and dismissals return at once and act later on the loop
// thread. The window system's events (a button press, a click on the background, the window
// closing) come in through PressButton, ClickBackground and CloseWindow.
//
// The host must outlive every caller of ShowCard and every task it queued on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "notification/card_option.h"
#include "notification/card_scene.h"
#include "platform/service/main_loop.h"

namespace korvalune::notification {

struct CardHostOptions {
  const TextMetrics* metrics = nullptr;  // required
  Rect visible_frame{0, 0, 1440, 900};
  // When set, asked for the visible frame each time a card is built instead (panels come and
  // go, monitors change); on the loop thread.
  std::function<Rect()> current_visible_frame;
  std::function<bool(const std::string&)> image_loads;
  // How long a caller off the loop thread waits for the loop to start building its card, and
  // then for a build under way to end (the first card's fonts, a busy machine).
  base::Duration handoff_timeout = std::chrono::seconds(2);
  base::Duration build_timeout = std::chrono::seconds(30);
  bool reduce_motion = false;
  // Called on the loop thread when a card is built ("build"), its body or a button's title
  // changes ("update"), its level meter moves ("level"), or it closes ("close").
  std::function<void(const CardScene&, std::string_view event)> on_scene;
};

class CardHost {
 public:
  CardHost(platform::MainLoop& loop, CardHostOptions options);
  ~CardHost();
  CardHost(const CardHost&) = delete;
  CardHost& operator=(const CardHost&) = delete;

  // Shows the card and waits for it to close; the id of the button pressed, "" when it
  // closed otherwise, or a reserved result.
  std::string ShowCard(const NativeCard& request);

  // Announces a card of owner that is about to be shown: updates for owner are kept from
  // now on and applied in order once that card is built. Returns the ticket to put in its
  // NativeCard::stream_ticket; WithdrawCard drops it when the card will not come.
  std::uint64_t ExpectCard(std::string owner);
  void WithdrawCard(std::uint64_t ticket);

  // Replaces the body of the shown card when it belongs to owner (or of the announced card
  // of owner once it is built). False when neither is the case: nothing is changed.
  bool UpdateCard(std::string_view owner, std::string text);
  void UpdateCardLevel(double level);
  void DismissCard();

  // Window-system events, queued to the loop thread.
  void PressButton(std::string action_id);
  void ClickBackground();
  void CloseWindow();

  // The shown card's scene, or none; waits for the loop (runs at once on the loop thread).
  std::optional<CardScene> CurrentScene();
  // What the copy button of the shown card would copy.
  std::optional<std::string> CurrentCopyText();

 private:
  struct Completion;
  struct Controller;
  struct RequestState;

  void Build(const NativeCard& card, std::vector<CardButton> buttons,
             const std::shared_ptr<RequestState>& state);
  void Complete(std::shared_ptr<Controller> c,
                std::string result);  // c by value: it may be current_
  void HandleAction(const std::shared_ptr<Controller>& c, const std::string& id);
  void UpdateBody(Controller& c, std::string text);
  void UpdateLevel(Controller& c, double level);
  void Emit(const Controller& c, std::string_view event);
  double MediaTime() const;

  platform::MainLoop& loop_;
  const CardHostOptions options_;

  // Loop thread only.
  std::shared_ptr<Controller> current_;
  std::uint64_t next_card_id_ = 1;

  // What other threads need to know about the shown and announced cards. A leaf lock: held
  // for field updates only, never across a call into the loop or a callback.
  struct Expected {
    std::string owner;
    std::vector<std::string> pending;
  };
  base::Mutex mu_;
  std::uint64_t active_id_ KORVALUNE_GUARDED_BY(mu_) = 0;  // 0: no card shown
  std::string active_owner_ KORVALUNE_GUARDED_BY(mu_);
  std::uint64_t next_ticket_ KORVALUNE_GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, Expected> expected_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::notification
