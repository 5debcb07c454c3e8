// Word-coded speech for dictation tests: a script of words and pauses rendered as 16 kHz
// 16-bit mono PCM in which every segment is a run of one constant sample value, so that a
// fake recogniser can tell exactly which words (and which part of the recording) a window
// holds. Words use 1000 + 37 * segment (speech: at least 500, below clipping); pauses use the
// small values 1, 2, ... (silence: below 500).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace korvalune::test {

class WordCodedSpeech {
 public:
  enum class Language { kChinese, kEnglish };
  struct Segment {
    std::string word;         // empty for a pause
    std::string alternative;  // what a perturbed recognition hears instead (empty: the word)
    std::int64_t start = 0;   // byte offsets
    std::int64_t end = 0;
    std::int16_t value = 0;
  };

  explicit WordCodedSpeech(Language language) : language_(language) {}

  WordCodedSpeech& Word(std::string word, base::Duration d, std::string alternative = {});
  WordCodedSpeech& Pause(base::Duration d);

  Language language() const { return language_; }
  const std::string& pcm() const { return pcm_; }
  const std::vector<Segment>& segments() const { return segments_; }
  // The words of the whole script, joined as the recogniser joins them.
  std::string Text() const;

  // What a recogniser hears in a window of this script's PCM (located by its sample values):
  // every word at least half inside the window, joined with "" (Chinese) or " " (English),
  // with a full stop when the window ends in a pause. perturb takes the alternatives.
  struct Hearing {
    std::int64_t start = -1;  // byte offset of the window in the script, -1 when not found
    std::vector<std::string> words;
    std::string text;
    bool silent = true;  // every sample below 500
  };
  Hearing Hear(std::string_view window_pcm, bool perturb = false) const;

  // How a recogniser mishears a window, as real ones do.
  struct Mishearing {
    bool perturb = false;   // every word's alternative
    int first_words = 0;    // the first n words heard wrong (their misheard form)
    bool edge_word = false;  // the window's first word, cut by its start, heard wrong
  };
  Hearing Hear(std::string_view window_pcm, const Mishearing& m) const;
  // A word heard wrong: its alternative when it has one; else a Latin word loses its first
  // letter ("there" -> "here") and another word gains "呃".
  std::string Misheard(const std::string& word) const;

 private:
  Language language_;
  std::string pcm_;
  std::vector<Segment> segments_;
  int pauses_ = 0;
};

// Chinese and English scripts shared by the engine's tests and benchmark.
WordCodedSpeech ChineseSpeech(base::Duration word_length = std::chrono::milliseconds(250));
WordCodedSpeech EnglishSpeech(base::Duration word_length = std::chrono::milliseconds(300));

}  // namespace korvalune::test
