/*
 * Passes the dictation runtime's calls on to the App, holding two references and no state of its
 * own. Both epochs and the post-release watch go through app_.Handoff(), and the guide is returned
 * as a function for the caller to run.
 */
#include "core/app/dictation_runtime_adapter.h"

#include <utility>

#include "core/app/app.h"

namespace korvalune::core {

std::shared_ptr<stt::STT> DictationRuntimeAdapter::SpeechClient() const { return app_.STT(); }

std::uint64_t DictationRuntimeAdapter::HandoffEpoch() const { return app_.Handoff().Epoch(); }

std::uint64_t DictationRuntimeAdapter::SupersedeEpoch() const {
  return app_.Handoff().SupersedeEpoch();
}

void DictationRuntimeAdapter::StartUserInputWatch(std::uint64_t session, const TextTarget& target,
                                                  const base::Context& ctx, base::Duration timeout,
                                                  bool after_own_input) {
  app_.Handoff().StartPostReleaseWatch(session, target, ctx, timeout, after_own_input);
}

std::function<void()> DictationRuntimeAdapter::TextInputGuide() const {
  return app_.TextInputPermissionGuideFunc();
}

void DictationRuntimeAdapter::ReleaseRecordingForPermission(std::string_view source) {
  // recording_ refers to the App's own pointer, so this test sees its value at the moment of the
  // call; while it is null the request is dropped.
  if (recording_) recording_->ReleaseActiveRecordingForPermission(source);
}

}  // namespace korvalune::core
