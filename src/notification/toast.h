// System notifications ("toasts") with their fixed texts, and the clipboard write. Neither is
// silenced by the user-interface gate.
//
// Threads: any; a toast never waits for the user.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvalune::notification {

// Raises one system notification: through the desktop's notification service when one
// answers, else as a toast card where the card host runs, else only a log line.
void Toast(std::string_view title, std::string_view message);
// Waits, at most timeout, until the toasts shown so far have left the process: called before
// the process ends right after a toast.
void WaitToastsSent(std::chrono::milliseconds timeout);

void ToastRecording();
void ToastDeviceConnected();
void ToastTranscription(std::string_view text, std::string_view agent_id);
void ToastTaskRunning(std::string_view agent_id);
void ToastTaskCompleted();
void ToastTaskFailed(std::string_view error_text);
void ToastTaskCancelled();
void ToastNewSession();

// Puts text on the general pasteboard as plain text and verifies it.
base::Error SetClipboardText(std::string_view text);

// Backslashes doubled, double quotes escaped, CR and LF made spaces.
std::string EscapeAppleScript(std::string_view s);

}  // namespace korvalune::notification
