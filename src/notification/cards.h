// Card requests: show a card and wait for the pressed button, show one without waiting,
// stream an agent's reply into a card, feed the level meter, dismiss; and the
// user-interface gate that silences cards and the status-bar menu.
//
// Every operation may be called from any thread. The cards go to the card host installed
// with InstallCardHost; without one every card fails as a card the host could not create.
#pragma once

#include <string>
#include <string_view>

#include "notification/card_option.h"

namespace korvalune::notification {

class CardHost;

// The host the cards go to; nullptr removes it. The host must outlive every card request.
void InstallCardHost(CardHost* host);
bool CardHostInstalled();

std::string ShowCardWithActions(const CardOption& opt);
void ShowCardAsync(const CardOption& opt);
std::string ShowResult(std::string_view text, std::string_view agent_id);
bool ShowStreamingCardReplacingActive(std::string_view title, std::string_view agent_id,
                                      std::string_view text, std::string_view owner);
// Both return false, changing nothing, when the shown (or announced streaming) card belongs
// to another owner: the caller then shows its text in a card of its own.
bool UpdateActiveCardForOwner(std::string_view owner, std::string_view text);
bool UpdateActiveCardFinalForOwner(std::string_view owner, std::string_view text);
bool UpdateActiveCardLevel(std::string_view owner, double level);
bool UpdateActiveCardStatusForOwner(std::string_view owner, std::string_view status);
bool SupportsLiveCardUpdates();
void ReleaseLiveCardOwner(std::string_view owner);
void DismissActiveCard();
void DismissActiveCardForOwner(std::string_view owner);
void HideRecordingIndicator();

bool UIEnabled();
void SetUIEnabled(bool enabled);
void WarmupCardEngine();
void StopCardEngine();

// Waits until every card shown without waiting has closed (for shutdown and tests).
void WaitForAsyncCards();

// The gate's rules, exposed for tests: an executable whose name ends in ".test" or
// ".test.exe" (any case) starts closed and shows cards only when one of the test variables
// is "1".
bool IsTestExecutableName(std::string_view exe_name);
bool GateReads(bool flag, bool test_executable);

}  // namespace korvalune::notification
