// The order in which the runtime's locks are taken. A thread that holds a lock of this list
// may take only locks listed after it; the annotations (KORVALUNE_ACQUIRED_AFTER) on the
// members repeat this order where both locks sit in one class, and clang's analysis checks it.
//
//   0. App::settings_mu_               one mouse-settings change with its rebuild and rebinding
//   1. App::config_mu_                 the live configuration (reader/writer)
//   2. DeviceSession::mouse_mu_        the current mouse (reader/writer)
//      DeviceSession::failover_mu_     switch flags, arbitration, the standby link (held while
//                                      the current device tells its connection kind only)
//   3. KeyBinding::bind_mu_            one gesture binding at a time
//   4. a key's start lock              (voice session)
//   5. VoiceRecording::mu_             the recording (recordingMu); its holder still reads the
//                                      configuration and the current device (locks 1 and 2,
//                                      each held only for that read, never while calling out)
//   5a. VoiceRecording::pending_mu_    the transcript waiting for confirmation; a leaf
//   6. DictationWriteLease (read side) the dictation write lease
//   7. the translation-delivery lock   (translation)
//
// Inside the dictation engine: its write lock, then the dictation write lease, then its state
// lock. The task-card handler lock (TaskCards::handler_mu_) comes before the task pop-up lock
// (TaskCards::popup_mu_). Device switches are
// single flight: a caller that finds a switch running gives up instead of waiting.
//
// Leaf locks, held only around their own fields and never while calling out: App::begin_mu_,
// App::stop_mu_, App::guides_mu_, App::cleanup_mu_, DeviceSession::gesture_mu_,
// DeviceSession::readiness_mu_, DeviceSession::workers_mu_, BluetoothPermission::mu_,
// DeviceIssueRegistry::mu_, PermissionRegistry::mu_, Translation::screenshot_mu_,
// AgentRuntime::notice_mu_, AgentRuntime::loops_mu_, TaskCards::results_mu_,
// TaskCards::stop_mu_, DictationRuntime's session list, the installation identity's lock
// (RealtimeClientID) and the locks of the agent manager, the session store and the key
// machines (taken inside their calls).
// No lock of this list is held while the App calls an agent, a device or a hook.
#pragma once
