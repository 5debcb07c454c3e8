/*
 * Records card calls in memory and lets a test decide how blocking cards close and what they
 * answer. Most calls go through Add, which appends to calls_, wakes the waiters and then runs the
 * observer. ShowWithActions also registers a held card in open_ and sleeps on cv_ until its entry
 * is gone. Closing a card therefore means erasing it from open_ and notifying. One mutex guards
 * all the state, and the observer and answer callbacks run after it is released.
 */
#include "core/shared/testing/fake_cards.h"

#include <cstdio>
#include <map>
#include <utility>

namespace korvalune::test {

FakeCards::FakeCards(Blocking blocking) { HoldOpen(blocking == Blocking::kStayOpen); }

void FakeCards::ShowAsync(const notification::CardOption& opt) { Add({"async", opt, "", ""}); }

std::string FakeCards::ShowWithActions(const notification::CardOption& opt) {
  const CardCall call{"blocking", opt, "", ""};
  std::function<std::string(const notification::CardOption&)> answer;
  {
    base::MutexLock lock(mu_);
    calls_.push_back(call);
    // The number is unique for this object's life, so two open cards with the same owner keep
    // separate entries.
    const int mine = ++opened_;
    // The predicate runs with mu_ held, unlike the observer and the answer function, so it should
    // decide from the card alone.
    const bool hold = hold_ && hold_(opt);
    if (hold) open_[mine] = opt.complete_owner;
    cv_.NotifyAll();
    // Notify locks mu_ itself. Since the card is already in open_, an observer may close it right
    // here; the wait below then finds its predicate true and returns at once.
    lock.Unlock();
    Notify(call);
    lock.Lock();
    if (hold && !cv_.WaitFor(mu_, kCardWaitBound,
                             [&]() KORVALUNE_REQUIRES(mu_) { return !open_.contains(mine); })) {
      std::fprintf(stderr, "FakeCards: gave up waiting for the blocking card \"%s\" to close\n",
                   opt.title.c_str());
      // A card that timed out must leave open_, or WaitOpen would go on reporting it as open.
      open_.erase(mine);
    }
    // Read after the wait, so an answer set while the card was open still applies to it.
    answer = answer_;
  }
  return answer ? answer(opt) : std::string();
}

void FakeCards::ShowStreamingReplacingActive(std::string_view title, std::string_view agent,
                                             std::string_view text, std::string_view owner) {
  notification::CardOption opt;
  opt.title = std::string(title);
  opt.agent_name = std::string(agent);
  opt.body = std::string(text);
  Add({"stream", opt, std::string(owner), std::string(text)});
}

bool FakeCards::UpdateForOwner(std::string_view owner, std::string_view text) {
  Add({"update", {}, std::string(owner), std::string(text)});
  // The result is read after Add has run the observer, so an observer that calls SetUpdateWorks
  // changes the outcome of this very call.
  base::MutexLock lock(mu_);
  return update_ok_;
}

bool FakeCards::UpdateFinalForOwner(std::string_view owner, std::string_view text) {
  Add({"final", {}, std::string(owner), std::string(text)});
  base::MutexLock lock(mu_);
  return final_ok_;
}

void FakeCards::UpdateStatusForOwner(std::string_view owner, std::string_view status) {
  Add({"status", {}, std::string(owner), std::string(status)});
}

bool FakeCards::SupportsLiveUpdates() {
  // Notify alone, without Add: the query reaches the observer but is not stored, so it does not
  // count towards WaitCalls.
  Notify({"live", {}, "", ""});
  base::MutexLock lock(mu_);
  return live_;
}

void FakeCards::ReleaseLiveOwner(std::string_view owner) {
  Add({"release", {}, std::string(owner), ""});
}

void FakeCards::DismissForOwner(std::string_view owner) {
  const CardCall call{"dismiss", {}, std::string(owner), ""};
  {
    base::MutexLock lock(mu_);
    calls_.push_back(call);
    // Compares with complete_owner and closes every match. The entries go before the observer
    // runs, so it already sees the cards closed.
    std::erase_if(open_, [&](const auto& card) { return card.second == owner; });
    cv_.NotifyAll();
  }
  Notify(call);
}

// Only records the call. A held blocking card stays open.
void FakeCards::DismissActive() { Add({"dismiss-active", {}, "", ""}); }

void FakeCards::UpdateLevel(std::string_view owner, double level) {
  Add({"level", {}, std::string(owner), "", level});
}

void FakeCards::HoldOpen(bool hold) {
  if (hold) {
    HoldOpenWhen([](const notification::CardOption&) { return true; });
    return;
  }
  base::MutexLock lock(mu_);
  hold_ = nullptr;
  open_.clear();
  cv_.NotifyAll();
}

void FakeCards::HoldOpenWhen(std::function<bool(const notification::CardOption&)> which) {
  // Applies to cards shown from now on; those already open are not judged again.
  base::MutexLock lock(mu_);
  hold_ = std::move(which);
}

void FakeCards::SetAnswer(std::function<std::string(const notification::CardOption&)> answer) {
  base::MutexLock lock(mu_);
  answer_ = std::move(answer);
}

void FakeCards::SetLiveUpdates(bool supported) {
  base::MutexLock lock(mu_);
  live_ = supported;
}

void FakeCards::SetUpdateWorks(bool ok) {
  base::MutexLock lock(mu_);
  update_ok_ = ok;
}

void FakeCards::SetFinalUpdateWorks(bool ok) {
  base::MutexLock lock(mu_);
  final_ok_ = ok;
}

void FakeCards::Observe(std::function<void(const CardCall&)> observer) {
  base::MutexLock lock(mu_);
  observer_ = std::move(observer);
}

void FakeCards::Close() {
  base::MutexLock lock(mu_);
  // hold_ is kept, so the next blocking card it accepts is held open again.
  open_.clear();
  cv_.NotifyAll();
}

// The predicate is evaluated under mu_, so it may read the guarded fields directly. The caller
// gets false after kCardWaitBound instead of hanging the test.
template <class Pred>
bool FakeCards::Wait(Pred pred, std::string_view what) {
  base::MutexLock lock(mu_);
  if (cv_.WaitFor(mu_, kCardWaitBound, pred)) return true;
  std::fprintf(stderr, "FakeCards: gave up waiting for %.*s\n", static_cast<int>(what.size()),
               what.data());
  return false;
}

bool FakeCards::WaitOpened(int n) {
  // opened_ only grows and Clear does not reset it, so n counts from construction and not from the
  // previous wait.
  return Wait([&]() KORVALUNE_REQUIRES(mu_) { return opened_ >= n; }, "a blocking card");
}

bool FakeCards::WaitOpen() {
  return Wait([&]() KORVALUNE_REQUIRES(mu_) { return !open_.empty(); }, "a card held open");
}

bool FakeCards::WaitCalls(std::size_t n) {
  return Wait([&]() KORVALUNE_REQUIRES(mu_) { return calls_.size() >= n; }, "card calls");
}

bool FakeCards::WaitShown(std::size_t n) {
  return Wait(
      [&]() KORVALUNE_REQUIRES(mu_) {
        std::size_t shown = 0;
        // Each comparison adds 0 or 1: async, update, blocking gives 2. Stream cards are not
        // counted.
        for (const CardCall& c : calls_) shown += c.op == "async" || c.op == "blocking";
        return shown >= n;
      },
      "cards");
}

int FakeCards::Opened() const {
  base::MutexLock lock(mu_);
  return opened_;
}

std::vector<CardCall> FakeCards::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

std::vector<std::string> FakeCards::Ops() const {
  std::vector<std::string> ops;
  for (const CardCall& c : Calls()) ops.push_back(c.op);
  return ops;
}

std::vector<notification::CardOption> FakeCards::Shown() const {
  std::vector<notification::CardOption> shown;
  for (const CardCall& c : Calls()) {
    if (c.op == "async" || c.op == "blocking") shown.push_back(c.card);
  }
  return shown;
}

std::vector<notification::CardOption> FakeCards::Titled(std::string_view title) const {
  std::vector<notification::CardOption> out;
  for (const CardCall& c : Calls()) {
    if (c.card.title == title) out.push_back(c.card);
  }
  return out;
}

void FakeCards::Clear() {
  base::MutexLock lock(mu_);
  // Forgets the recorded calls only. Open cards, opened_, the callbacks and the configured results
  // stay.
  calls_.clear();
}

void FakeCards::Add(CardCall call) {
  {
    base::MutexLock lock(mu_);
    // Stored before the observer runs, so an observer that reads Calls finds this call there.
    calls_.push_back(call);
    cv_.NotifyAll();
  }
  Notify(call);
}

void FakeCards::Notify(const CardCall& call) {
  std::function<void(const CardCall&)> observer;
  {
    base::MutexLock lock(mu_);
    // Copied so that the observer runs unlocked and may call back into the fake or replace itself.
    observer = observer_;
  }
  if (observer) observer(call);
}

}  // namespace korvalune::test
