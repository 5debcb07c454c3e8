// The cards as the runtime uses them: an interface whose default forwards to the card layer,
// so the runtime's logic runs and is tested without it.
//
// Threads: any; every call returns without waiting except ShowWithActions, which blocks until
// its card closes.
#pragma once

#include <string>
#include <string_view>

#include "notification/card_option.h"

namespace korvalune::core {

class CardService {
 public:
  virtual ~CardService() = default;
  virtual void ShowAsync(const notification::CardOption& opt) = 0;
  // Blocks until the card closes; the chosen action id, "" when none.
  virtual std::string ShowWithActions(const notification::CardOption& opt) = 0;
  virtual void ShowStreamingReplacingActive(std::string_view title, std::string_view agent,
                                            std::string_view text, std::string_view owner) = 0;
  virtual bool UpdateForOwner(std::string_view owner, std::string_view text) = 0;
  virtual bool UpdateFinalForOwner(std::string_view owner, std::string_view text) = 0;
  virtual void UpdateStatusForOwner(std::string_view owner, std::string_view status) = 0;
  virtual bool SupportsLiveUpdates() = 0;
  virtual void ReleaseLiveOwner(std::string_view owner) = 0;
  virtual void DismissForOwner(std::string_view owner) = 0;
  // Closes the card on screen, whoever owns it.
  virtual void DismissActive() = 0;
  // The microphone level (0..1) on the recording card of `owner`; nothing when another card is
  // shown. Called on the level meter's worker.
  virtual void UpdateLevel(std::string_view owner, double level) = 0;
};

// The card layer (notification/cards.h).
CardService& DefaultCardService();

}  // namespace korvalune::core
