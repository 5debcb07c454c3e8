// Two aids for finding out why a dictation went wrong on a user's machine:
// - debug audio: with KORVALUNE_DEBUG_AUDIO on, the whole captured audio of a dictation is
//   written as a WAV file into debug_audio in the configuration home (the finaliser does it on
//   a worker of its own, from a copy of the PCM);
// - text-input diagnostics: when the dictation text channel is chosen, one plain log line
//   states the channel, why the owned Accessibility range was or was not used, the latest
//   focus capture's diagnostic values with readable labels and a next-step hint.
//
// The capture diagnostics come from the native focus capture of the text channel, through
// ReadDictationCaptureDiagHook(); until that is installed the reset values are reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/hook.h"

namespace korvalune::core {

// ---- Debug audio -----------------------------------------------------------------------

// KORVALUNE_DEBUG_AUDIO, trimmed and lower-cased, is "1", "true", "yes" or "on"; read anew
// at every call.
bool ShouldWriteDebugAudio();

// The errors a debug-audio failure wraps, with its cause: "debug audio dir: <cause>" and
// "debug audio write: <cause>".
const base::Error& ErrDebugAudioDir();
const base::Error& ErrDebugAudioWrite();

// Writes <configuration home>/debug_audio/voice_<20060102-150405>_s<session>.wav (folder 0700,
// file 0600, replacing a file of that name) from 16 kHz 16-bit mono PCM. Empty audio writes
// nothing.
[[nodiscard]] base::Error WriteDebugDictationAudio(std::uint64_t session_id, std::string_view pcm,
                                                   const base::Clock& clock = base::RealClock());

// "dir", "write" or "unknown" for an error of WriteDebugDictationAudio.
std::string_view DictationDebugAudioFailureStage(const base::Error& err);

// ---- Text-input diagnostics ------------------------------------------------------------

// The diagnostic values of the latest focus capture; the defaults are the reset values.
struct DictationCaptureDiag {
  bool trusted = false;
  int app_query_err = 0;
  int app_source = -1;  // 0 system-wide focused application, 1 workspace frontmost, -1 none
  int pid = 0;
  std::string bundle;  // trimmed
  int focused_window_err = 0;
  int windows_list_err = 0;
  int windows_count = -1;
  int focus_err = 0;
  int focus_scope = 0;  // 1 window, 2 application, 3 system-wide, 0 none
  int manual_a11y_err = 0;
  int protection = 0;
  int window_source = 0;  // 1 focused window, 2 window list
};

// Reads the latest capture's values; the text channel's native capture installs itself here.
base::Hook<DictationCaptureDiag()>& ReadDictationCaptureDiagHook();

// The two workspace bundle identifiers the text channel serves.
struct WorkspaceBundleIDs {
  std::string own = "com.ostrivane.ostrivane";
  std::string host = "com.ostrivane.ostrivane.host";
  // own trimmed, or "com.korvalune.mavlin" when blank.
  std::string OwnOrFallback() const;
};

// The label of an Accessibility error code ("Success", "CannotComplete(...)", "AXError(-1)").
std::string AccessibilityErrorLabel(int code);
std::string DictationAppSourceLabel(int source);
std::string_view DictationFocusScopeLabel(int scope);

// The next step for the person reading the log; first matching rule wins.
std::string_view DictationNextStepHint(bool trusted, int app_query_err, int focus_err,
                                       int focused_window_err, int windows_list_err,
                                       int window_count, int protection, std::string_view bundle,
                                       const WorkspaceBundleIDs& workspace);

// Logs the channel decision of one dictation with the latest capture's diagnostics.
void LogDictationChannelDecision(bool owned, std::string_view reason, std::string_view detail,
                                 const WorkspaceBundleIDs& workspace = {});

}  // namespace korvalune::core
