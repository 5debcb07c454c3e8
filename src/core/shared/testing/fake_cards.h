// The cards as tests see them: a CardService that keeps every call in order. A card shown
// with ShowWithActions closes at once with the answer (by default "") unless the test holds
// it open: then it stays open until Close, HoldOpen(false) or the dismissal of its owner
// (DismissForOwner of its complete_owner).
//
//   test::FakeCards cards;                         // blocking cards stay open
//   Component c(..., cards);
//   ASSERT_TRUE(cards.WaitOpened(1));
//   EXPECT_EQ(cards.Calls().back().card.title, "...");
//   cards.Close();
//
// Waits are bounded (kCardWaitBound): a wait that gives up returns false (a held card then
// closes with the answer) and says so on the standard error.
//
// Threads: any; the observer runs on the caller's thread with no lock of the fake held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "core/shared/card_service.h"
#include "notification/card_option.h"

namespace korvalune::test {

inline constexpr std::chrono::seconds kCardWaitBound{10};

// One card call. op: "async" (ShowAsync), "blocking" (ShowWithActions), "stream", "update",
// "final", "status", "release", "dismiss" (DismissForOwner), "dismiss-active", "level".
// card: the card of the show calls (title, agent and text of "stream"); owner and text: those
// of the other calls; level: that of "level".
struct CardCall {
  std::string op;
  notification::CardOption card;
  std::string owner;
  std::string text;
  double level = 0;
};

class FakeCards final : public core::CardService {
 public:
  enum class Blocking { kStayOpen, kCloseAtOnce };
  explicit FakeCards(Blocking blocking = Blocking::kStayOpen);

  // ---- CardService ----
  void ShowAsync(const notification::CardOption& opt) override;
  std::string ShowWithActions(const notification::CardOption& opt) override;
  void ShowStreamingReplacingActive(std::string_view title, std::string_view agent,
                                    std::string_view text, std::string_view owner) override;
  bool UpdateForOwner(std::string_view owner, std::string_view text) override;
  bool UpdateFinalForOwner(std::string_view owner, std::string_view text) override;
  void UpdateStatusForOwner(std::string_view owner, std::string_view status) override;
  bool SupportsLiveUpdates() override;
  void ReleaseLiveOwner(std::string_view owner) override;
  void DismissForOwner(std::string_view owner) override;
  void DismissActive() override;
  void UpdateLevel(std::string_view owner, double level) override;

  // ---- What the cards answer ----
  // true: every blocking card stays open; false: every one closes at once, and the open ones
  // close now.
  void HoldOpen(bool hold);
  // Only the blocking cards `which` accepts stay open.
  void HoldOpenWhen(std::function<bool(const notification::CardOption&)> which);
  // The action id a blocking card returns when it closes; "" when unset.
  void SetAnswer(std::function<std::string(const notification::CardOption&)> answer);
  // What SupportsLiveUpdates, UpdateForOwner and UpdateFinalForOwner return (default true).
  void SetLiveUpdates(bool supported);
  void SetUpdateWorks(bool ok);
  void SetFinalUpdateWorks(bool ok);
  // Called with every call as it is made, SupportsLiveUpdates too (op "live", which Calls
  // leaves out: it changes nothing on screen).
  void Observe(std::function<void(const CardCall&)> observer);

  // ---- The calls ----
  // Closes every open blocking card.
  void Close();
  // Waits until n blocking cards have been shown / until one is open / until n calls were made
  // / until n cards were shown (async or blocking). False when the wait gave up.
  bool WaitOpened(int n);
  bool WaitOpen();
  bool WaitCalls(std::size_t n);
  bool WaitShown(std::size_t n);
  // The blocking cards shown so far.
  int Opened() const;
  std::vector<CardCall> Calls() const;
  std::vector<std::string> Ops() const;
  // The cards of the async and blocking calls, in order.
  std::vector<notification::CardOption> Shown() const;
  // The cards shown with this title.
  std::vector<notification::CardOption> Titled(std::string_view title) const;
  void Clear();

 private:
  void Add(CardCall call);
  void Notify(const CardCall& call);
  template <class Pred>
  bool Wait(Pred pred, std::string_view what);

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::vector<CardCall> calls_ KORVALUNE_GUARDED_BY(mu_);
  std::function<bool(const notification::CardOption&)> hold_ KORVALUNE_GUARDED_BY(mu_);
  std::function<std::string(const notification::CardOption&)> answer_ KORVALUNE_GUARDED_BY(mu_);
  std::function<void(const CardCall&)> observer_ KORVALUNE_GUARDED_BY(mu_);
  int opened_ KORVALUNE_GUARDED_BY(mu_) = 0;
  // The blocking cards held open: number -> complete_owner.
  std::map<int, std::string> open_ KORVALUNE_GUARDED_BY(mu_);
  bool live_ KORVALUNE_GUARDED_BY(mu_) = true;
  bool update_ok_ KORVALUNE_GUARDED_BY(mu_) = true;
  bool final_ok_ KORVALUNE_GUARDED_BY(mu_) = true;
};

}  // namespace korvalune::test
