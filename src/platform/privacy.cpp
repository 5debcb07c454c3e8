/*
 * Answers permission checks from one PrivacyStates value, either fixed by configuration or marked
 * live. LoadPrivacyStates picks the source, and the hook builds the process's Privacy from it on
 * first use. The accessibility, screen and Bluetooth checks branch on the live flag: they return
 * the stored value or ask the desktop, the latter with mu_ released. The input monitoring and
 * microphone checks read the stored value in both cases. Requests may change the stored state, so
 * later checks see their outcome.
 */
#include "platform/privacy.h"

#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/dbus/bluez_authorization.h"
#include "platform/system_desktop.h"
#include "platform/x11/x11_desktop.h"

namespace korvalune::platform {

namespace {

// Same order as PrivacyService, since the position found here indexes grant_on_prompt. The three
// boolean services must come before the two integer ones, because ParsePrivacyStates splits the
// list at 3.
constexpr std::string_view kServiceNames[] = {"input_monitoring", "accessibility",
                                              "screen_recording", "microphone", "bluetooth"};

size_t Index(PrivacyService s) { return static_cast<size_t>(s); }

}  // namespace

bool X11AccessibilityGranted(const X11Desktop& desktop) {
  return desktop.HasXTest() && desktop.HasAccessibilityBus();
}

// The inline variable wins over the file, and a variable set to an empty string counts as unset.
// An unreadable file or bad JSON is an error, not a fall back to live states.
base::Result<PrivacyStates> LoadPrivacyStates() {
  if (const char* json = std::getenv("KORVALUNE_PRIVACY"); json && *json) {
    return ParsePrivacyStates(json);
  }
  if (const char* file = std::getenv("KORVALUNE_PRIVACY_FILE"); file && *file) {
    base::Result<std::string> text = base::ReadFile(file);
    if (!text) return std::unexpected(text.error());
    return ParsePrivacyStates(*text);
  }
  PrivacyStates states;
  states.live = true;
  return states;
}

namespace {

// The desktop's own answers, for states read live.
bool LiveAccessibility() {
  // Typing and keys need XTEST, the focused field the accessibility bus.
  if (SystemDesktopKind() != "x11") return false;
  // The downcast depends on the kind check above it.
  return X11AccessibilityGranted(static_cast<X11Desktop&>(SystemDesktop()));
}

bool LiveScreenRecording() { return SystemDesktopKind() == "x11"; }

}  // namespace

base::Result<PrivacyStates> ParsePrivacyStates(std::string_view json) {
  base::Result<base::Json> doc = base::DecodeJSON(json);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(base::Error("privacy states: not a JSON object"));
  // Starts from the struct's defaults, so a service missing from the JSON stays granted: {} gives
  // three true flags and two levels of 3.
  PrivacyStates states;
  bool* flags[] = {&states.input_monitoring, &states.accessibility, &states.screen_recording};
  int* levels[] = {&states.microphone, &states.bluetooth};
  for (size_t i = 0; i < 5; ++i) {
    auto it = doc->find(kServiceNames[i]);
    if (it == doc->end()) continue;
    if (i < 3) {
      if (!it->is_boolean()) {
        return std::unexpected(
            base::Errorf("privacy states: %q is not a boolean", kServiceNames[i]));
      }
      *flags[i] = it->get<bool>();
    } else {
      // The range is checked on the 64-bit value, before the cast to int below could narrow it.
      // For "bluetooth", i is 4 and the value goes to levels[1].
      if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 3) {
        return std::unexpected(
            base::Errorf("privacy states: %q is not a status from 0 to 3", kServiceNames[i]));
      }
      *levels[i - 3] = static_cast<int>(it->get<int64_t>());
    }
  }
  if (auto it = doc->find("grant_on_prompt"); it != doc->end()) {
    if (!it->is_array())
      return std::unexpected(base::Error("privacy states: \"grant_on_prompt\" is not a list"));
    for (const base::Json& name : *it) {
      bool known = false;
      for (size_t i = 0; i < 5; ++i) {
        if (name.is_string() && name.get<std::string>() == kServiceNames[i]) {
          states.grant_on_prompt[i] = known = true;
        }
      }
      // A misspelt name or a non-string entry fails the whole parse instead of being skipped.
      if (!known) {
        return std::unexpected(
            base::Errorf("privacy states: unknown service %s in \"grant_on_prompt\"", name.dump()));
      }
    }
  }
  return states;
}

Privacy::Privacy(PrivacyStates states) : states_(states) {}

// Joined here explicitly, so pending answers finish while all members still exist.
Privacy::~Privacy() { answers_.Join(); }

// Counts the prompt and reports whether it would grant; changing the state is left to the caller,
// which already holds mu_.
bool Privacy::Prompt(PrivacyService service) {
  ++prompts_[Index(service)];
  return states_.grant_on_prompt[Index(service)];
}

bool Privacy::Live() const {
  base::MutexLock lock(mu_);
  return states_.live;
}

bool Privacy::PreflightListenEventAccess() const {
  base::MutexLock lock(mu_);
  return states_.input_monitoring;
}

bool Privacy::IsProcessTrusted() const {
  // Asked before every run of typing: a live answer is kept for a moment, since it costs a
  // call on the accessibility bus.
  constexpr auto kKeepLiveAnswer = std::chrono::seconds(2);
  // Read before the desktop is asked, so the time the question takes counts towards the two
  // seconds: an answer that took 0.5 s to get is reused for about 1.5 s more.
  const base::SteadyTime now = base::RealClock().Now();
  {
    base::MutexLock lock(mu_);
    if (!states_.live) return states_.accessibility;
    if (live_accessibility_ && now - live_accessibility_->first < kKeepLiveAnswer) {
      return live_accessibility_->second;
    }
  }
  // Asked without mu_, so a slow bus does not block other checks. Two threads may both ask; the
  // later store wins.
  const bool trusted = LiveAccessibility();
  base::MutexLock lock(mu_);
  live_accessibility_ = std::pair(now, trusted);
  return trusted;
}

bool Privacy::IsProcessTrustedWithPrompt() {
  {
    base::MutexLock lock(mu_);
    if (!states_.live) {
      if (Prompt(PrivacyService::kAccessibility)) states_.accessibility = true;
      return states_.accessibility;
    }
    ++prompts_[Index(PrivacyService::kAccessibility)];  // nothing to ask: the desktop decides
  }
  // A request answers what it finds now.
  const bool trusted = LiveAccessibility();
  base::MutexLock lock(mu_);
  live_accessibility_ = std::pair(base::RealClock().Now(), trusted);
  return trusted;
}

bool Privacy::PreflightScreenCaptureAccess() const {
  // Live() takes and releases mu_ itself, so it has to be called before the lock below. The flag
  // does not change after construction, so the gap between the two does no harm.
  if (Live()) return LiveScreenRecording();
  base::MutexLock lock(mu_);
  return states_.screen_recording;
}

bool Privacy::RequestScreenCaptureAccess() {
  {
    base::MutexLock lock(mu_);
    if (!states_.live) {
      if (Prompt(PrivacyService::kScreenRecording)) states_.screen_recording = true;
      return states_.screen_recording;
    }
    ++prompts_[Index(PrivacyService::kScreenRecording)];
  }
  return LiveScreenRecording();
}

int Privacy::MicrophoneAuthorization() const {
  base::MutexLock lock(mu_);
  return states_.microphone;
}

void Privacy::RequestMicrophoneAccess(std::function<void(bool granted)> done) {
  base::MutexLock lock(mu_);
  const bool grant = Prompt(PrivacyService::kMicrophone);
  // Only an undetermined state is settled by the prompt: 0 becomes 3 or 2, while a stored 2 stays
  // 2 and done gets false even if the service is listed in grant_on_prompt.
  if (states_.microphone == 0) states_.microphone = grant ? 3 : 2;
  const bool granted = states_.microphone == 3;
  answers_.Post([done = std::move(done), granted] {
    if (done) done(granted);
  });
}

int Privacy::BluetoothAuthorization() const {
  if (Live()) return BluezAuthorization();
  base::MutexLock lock(mu_);
  return states_.bluetooth;
}

void Privacy::CreateBluetoothCentral() {
  base::MutexLock lock(mu_);
  ++centrals_;
  // A live central is counted but raises no prompt here. Once the state has left 0, further
  // centrals do not prompt again.
  if (!states_.live && states_.bluetooth == 0) {
    states_.bluetooth = Prompt(PrivacyService::kBluetooth) ? 3 : 2;
  }
}

int Privacy::Prompts(PrivacyService service) const {
  base::MutexLock lock(mu_);
  return prompts_[Index(service)];
}

int Privacy::CentralsCreated() const {
  base::MutexLock lock(mu_);
  return centrals_;
}

base::Hook<Privacy&()> PrivacyHook([]() -> Privacy& {
  // Kept for the life of the process: callbacks of pending prompts may still reach it.
  static Privacy* process_privacy = [] {
    base::Result<PrivacyStates> states = LoadPrivacyStates();
    // A broken configuration must not grant anything by default: a plain PrivacyStates has every
    // service allowed, so live is set explicitly.
    if (!states) {
      std::fprintf(stderr, "privacy states not loaded, the desktop's own are used: %s\n",
                   states.error().Message().c_str());
      PrivacyStates live;
      live.live = true;
      return new Privacy(live);
    }
    return new Privacy(*states);
  }();
  return *process_privacy;
});

}  // namespace korvalune::platform
