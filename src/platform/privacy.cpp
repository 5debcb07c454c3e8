#include "platform/privacy.h"

#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/desktop.h"
#include "platform/x11_desktop.h"

namespace korvalune::platform {

namespace {

constexpr std::string_view kServiceNames[] = {"input_monitoring", "accessibility",
                                              "screen_recording", "microphone", "bluetooth"};

size_t Index(PrivacyService s) { return static_cast<size_t>(s); }

}  // namespace

bool X11AccessibilityGranted(const X11Desktop& desktop) {
  return desktop.HasXTest() && desktop.HasAccessibilityBus();
}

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
  // On an X11 desktop, what the desktop offers: typing and keys need XTEST, the focused field
  // the accessibility bus; watching the user's input needs XInput2.
  if (SystemDesktopKind() == "x11") {
    auto& desktop = static_cast<X11Desktop&>(SystemDesktop());
    states.accessibility = X11AccessibilityGranted(desktop);
    states.input_monitoring = desktop.HasXInput2();
  }
  return states;
}

base::Result<PrivacyStates> ParsePrivacyStates(std::string_view json) {
  base::Result<base::Json> doc = base::DecodeJSON(json);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(base::Error("privacy states: not a JSON object"));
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
      if (!known) {
        return std::unexpected(
            base::Errorf("privacy states: unknown service %s in \"grant_on_prompt\"", name.dump()));
      }
    }
  }
  return states;
}

Privacy::Privacy(PrivacyStates states) : states_(states) {}

Privacy::~Privacy() { answers_.Join(); }

bool Privacy::Prompt(PrivacyService service) {
  ++prompts_[Index(service)];
  return states_.grant_on_prompt[Index(service)];
}

bool Privacy::PreflightListenEventAccess() const {
  base::MutexLock lock(mu_);
  return states_.input_monitoring;
}

bool Privacy::IsProcessTrusted() const {
  base::MutexLock lock(mu_);
  return states_.accessibility;
}

bool Privacy::IsProcessTrustedWithPrompt() {
  base::MutexLock lock(mu_);
  if (Prompt(PrivacyService::kAccessibility)) states_.accessibility = true;
  return states_.accessibility;
}

bool Privacy::PreflightScreenCaptureAccess() const {
  base::MutexLock lock(mu_);
  return states_.screen_recording;
}

bool Privacy::RequestScreenCaptureAccess() {
  base::MutexLock lock(mu_);
  if (Prompt(PrivacyService::kScreenRecording)) states_.screen_recording = true;
  return states_.screen_recording;
}

int Privacy::MicrophoneAuthorization() const {
  base::MutexLock lock(mu_);
  return states_.microphone;
}

void Privacy::RequestMicrophoneAccess(std::function<void(bool granted)> done) {
  base::MutexLock lock(mu_);
  const bool grant = Prompt(PrivacyService::kMicrophone);
  if (states_.microphone == 0) states_.microphone = grant ? 3 : 2;
  const bool granted = states_.microphone == 3;
  answers_.Post([done = std::move(done), granted] {
    if (done) done(granted);
  });
}

int Privacy::BluetoothAuthorization() const {
  base::MutexLock lock(mu_);
  return states_.bluetooth;
}

void Privacy::CreateBluetoothCentral() {
  base::MutexLock lock(mu_);
  ++centrals_;
  if (states_.bluetooth == 0) {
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
    if (!states) {
      std::fprintf(stderr, "privacy states not loaded, every service counts as granted: %s\n",
                   states.error().Message().c_str());
      return new Privacy();
    }
    return new Privacy(*states);
  }();
  return *process_privacy;
});

}  // namespace korvalune::platform
