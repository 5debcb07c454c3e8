// The user texts in English or Chinese, with the application name of the build put in.
#pragma once

#include <string>
#include <string_view>

namespace korvalune::product {

struct CopySet {
  // The locale of the table the record was made from: "en-US" or "zh-CN".
  std::string locale;
#define KORVALUNE_COPY_TEXT(field, en, zh) std::string field;
#include "product/copy_texts.inc"
#undef KORVALUNE_COPY_TEXT

  bool IsEnglish() const;

  std::string MouseConnectedBody(std::string_view agent_key_label,
                                 std::string_view dictation_key_label, bool same_key) const;
  std::string RecordingAgentBody(std::string_view key_label) const;
  std::string FallbackAgentBody(std::string_view from, std::string_view to) const;
  std::string TaskBusyBody(std::string_view agent, std::string_view task) const;
  std::string STTUnavailableMessage(std::string_view provider) const;
  std::string AgentNotInstalledBody(std::string_view name) const;
  std::string AgentNotRunningBody(std::string_view name) const;
  std::string AgentSwitchSuccessBody(std::string_view name) const;
  std::string DeviceDisconnectedBody(std::string_view detail) const;
  std::string RecordingDictationBody() const;
  std::string RecordingDictationContinuousBody() const;
  std::string RecordingDictationStallBody() const;

  // The record with the application name put in (an empty name: the build's default).
  CopySet WithProductName(std::string_view name) const;
};

// The record for a locale: English for "en" and "en-…", Chinese otherwise; an empty locale
// means the build's default locale.
CopySet Copy(std::string_view locale);
// The same for an explicit application name (tests check both editions with it).
CopySet CopyWithName(std::string_view locale, std::string_view app_name);

// Puts one argument in place of the single "%s" of a table text, literally: the argument may
// itself contain '%'.
std::string FillText(std::string_view text, std::string_view arg);

}  // namespace korvalune::product
