/*
 * Connects the runtime's card interface to the notification layer by forwarding each call to one
 * free function there. Callers hold a CardService reference, so another implementation can take
 * its place without a change to them.
 */
#include "core/shared/card_service.h"

#include "notification/cards.h"

namespace korvalune::core {

namespace {

// Has no fields, so one instance can serve all callers; which card is active and who owns it is
// kept behind the notification functions.
class CardLayer final : public CardService {
 public:
  void ShowAsync(const notification::CardOption& opt) override { notification::ShowCardAsync(opt); }
  std::string ShowWithActions(const notification::CardOption& opt) override {
    return notification::ShowCardWithActions(opt);
  }
  void ShowStreamingReplacingActive(std::string_view title, std::string_view agent,
                                    std::string_view text, std::string_view owner) override {
    notification::ShowStreamingCardReplacingActive(title, agent, text, owner);
  }
  bool UpdateForOwner(std::string_view owner, std::string_view text) override {
    return notification::UpdateActiveCardForOwner(owner, text);
  }
  bool UpdateFinalForOwner(std::string_view owner, std::string_view text) override {
    return notification::UpdateActiveCardFinalForOwner(owner, text);
  }
  void UpdateStatusForOwner(std::string_view owner, std::string_view status) override {
    notification::UpdateActiveCardStatusForOwner(owner, status);
  }
  bool SupportsLiveUpdates() override { return notification::SupportsLiveCardUpdates(); }
  void ReleaseLiveOwner(std::string_view owner) override {
    notification::ReleaseLiveCardOwner(owner);
  }
  void DismissForOwner(std::string_view owner) override {
    notification::DismissActiveCardForOwner(owner);
  }
  void DismissActive() override { notification::DismissActiveCard(); }
  void UpdateLevel(std::string_view owner, double level) override {
    notification::UpdateActiveCardLevel(owner, level);
  }
};

}  // namespace

CardService& DefaultCardService() {
  // Built on the first call, which C++ makes thread-safe, and alive until the program exits, so
  // callers may keep the reference.
  static CardLayer layer;
  return layer;
}

}  // namespace korvalune::core
