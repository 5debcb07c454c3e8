// What a voice recording is for: a task spoken to the agent, dictation typed into the focused
// field, or speech translated and typed. The log writes the mode as its number.
//
// Threads: any; nothing here holds state.
#pragma once

namespace korvalune::core {

enum class VoiceRecordingMode : int { kAgent = 0, kDictation = 1, kVoiceTranslation = 2 };

}  // namespace korvalune::core
