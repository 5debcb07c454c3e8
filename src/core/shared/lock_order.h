// The order in which the runtime's locks are taken, as the ranks of base::LockRank (declared in
// base/lock_rank.h, which says what the check does). A thread that holds a ranked lock takes
// only locks ranked above it; debug and sanitizer builds check every lock taken and abort on
// one out of order. Each lock below is declared with its rank and name:
//
//   mutable base::Mutex mu_{base::LockRank::kVoiceRecording, "VoiceRecording::mu_"};
//
// Where two ranked locks sit in one class, KORVALUNE_ACQUIRED_AFTER on the member repeats their
// order for clang's analysis.
//
// Unranked, so not checked: the locks of the layers below (devices, agents, the card layer, the
// logger), taken inside their own calls, and the locks private to one object of the runtime
// (the level meter, the text channel's sessions, the trace, the pacer).
#pragma once

#include <cstdint>

#include "base/lock_rank.h"

namespace korvalune {

enum class base::LockRank : std::uint8_t {
  kUnranked = 0,  // base::kUnranked: takes no part

  // One change of the mouse settings with the speech-client rebuild and the key rebinding
  // that follow it (App::settings_mu_); the configuration is written under it, and the keys
  // are bound again.
  kAppSettings,
  // One gesture binding at a time (KeyBinding::bind_mu_); reads the configuration and the
  // current mouse while it binds.
  kKeyBinding,
  // A key's start lock (KeyRecorder::start_mu_): one voice-session start per key; held while
  // it asks the recording which session is current.
  kKeyStart,
  // The recording (VoiceRecording::mu_); its holder reads the configuration and the current
  // mouse.
  kVoiceRecording,
  // One write of a dictation at a time (DictationStreamSession::write_mu_).
  kDictationWrite,
  // The dictation write lease, either side (DictationWriteLease): a writer holds it while it
  // types; shutdown's drain and the user's hand-off take the exclusive side.
  kDictationWriteLease,
  // A spoken translation's delivery (VoiceTranslationDelivery::mu_), held while it types.
  kTranslationDelivery,
  // A dictation's state (DictationStreamSession::mu_).
  kDictationState,

  // The agent loops (AgentRuntime::loops_mu_): held while Stop joins them.
  kAgentLoops,
  // One Stop of the task cards at a time (TaskCards::stop_mu_): held while it dismisses the
  // result card on screen and joins the result worker.
  kTaskCardsStop,
  // The task cards' streaming state (TaskCards::handler_mu_), then their pop-up
  // (TaskCards::popup_mu_).
  kTaskCardsHandler,
  kTaskCardsPopup,

  // Read under any of the locks above, and held only for that read or for a change of their
  // own fields: the live configuration (LiveConfig::mu, reader/writer), the current mouse
  // (DeviceSession::mouse_mu_, reader/writer), then the switch flags, arbitration and standby
  // link (DeviceSession::failover_mu_), held while the current device tells its connection
  // kind, and no longer. Device switches are single flight: a caller that finds a switch
  // running gives up instead of waiting.
  kAppConfig,
  kDeviceMouse,
  kDeviceFailover,

  // Locks held only around their own fields: nothing ranked is taken and nothing is called
  // out while one is held, so no two are ever held together. App::guides_mu_,
  // DeviceSession::gesture_mu_, readiness_mu_ and workers_mu_, KeyRecorder::press_mu_,
  // VoiceRecording::pending_mu_, the write lease's counts, BluetoothPermission::mu_,
  // DeviceIssueRegistry::mu_, PermissionRegistry::mu_, Translation::screenshot_mu_,
  // AgentRuntime::notice_mu_, TaskCards::results_mu_, DictationRuntime's session list and the
  // installation identity's lock (RealtimeClientID).
  kLeaf,
};

}  // namespace korvalune
