/*
 * Builds a synthetic recording in which each segment's sample value identifies it, then recovers
 * the words from a slice of it. Word and Pause append a run of samples to pcm_ and a matching
 * entry to segments_, so byte offsets and samples stay in step. Hear splits a window into runs of
 * equal samples and looks each value up in segments_; its overload with a Mishearing then spoils
 * some words through Misheard and rebuilds the text. ChineseSpeech and EnglishSpeech chain these
 * calls into fixed scripts.
 */
#include "support/word_coded_speech.h"

#include <algorithm>
#include <stdexcept>

namespace korvalune::test {

namespace {

constexpr std::int64_t kBytesPerSecond = 32000;

// Clears the lowest bit so that a length never splits a 16-bit sample: 250 ms gives 8000 bytes,
// while 100 µs gives 3, cut to 2.
std::int64_t BytesFor(base::Duration d) {
  // Whole samples.
  return (std::chrono::duration_cast<std::chrono::microseconds>(d).count() * kBytesPerSecond /
          1'000'000) &
         ~std::int64_t{1};
}

std::int16_t SampleAt(std::string_view pcm, std::size_t i) {
  const auto lo = static_cast<unsigned char>(pcm[2 * i]);
  const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
  return static_cast<std::int16_t>(lo | (hi << 8));
}

}  // namespace

WordCodedSpeech& WordCodedSpeech::Word(std::string word, base::Duration d,
                                       std::string alternative) {
  // Pauses take up ids too, so the first word after one opening pause has id 1 and value 1037. No
  // two words share a value, which ties each run to one place in the script.
  const auto id = static_cast<std::int64_t>(segments_.size());
  const std::int64_t value = 1000 + 37 * id;
  // The last id that fits is 858 (value 32746); 859 would give 32783, more than an int16_t holds.
  if (value >= 32760) throw std::length_error("word-coded script too long");
  Segment s{std::move(word), std::move(alternative), static_cast<std::int64_t>(pcm_.size()), 0,
            static_cast<std::int16_t>(value)};
  const std::int64_t n = BytesFor(d) / 2;
  for (std::int64_t i = 0; i < n; ++i) {
    pcm_.push_back(static_cast<char>(value & 0xFF));
    pcm_.push_back(static_cast<char>((value >> 8) & 0xFF));
  }
  s.end = static_cast<std::int64_t>(pcm_.size());
  segments_.push_back(std::move(s));
  return *this;
}

WordCodedSpeech& WordCodedSpeech::Pause(base::Duration d) {
  ++pauses_;
  // 499 is the highest pause value, as Hear takes 500 and up for sound.
  if (pauses_ >= 500) throw std::length_error("too many pauses");
  Segment s{{}, {}, static_cast<std::int64_t>(pcm_.size()), 0, static_cast<std::int16_t>(pauses_)};
  const std::int64_t n = BytesFor(d) / 2;
  for (std::int64_t i = 0; i < n; ++i) {
    pcm_.push_back(static_cast<char>(pauses_ & 0xFF));
    pcm_.push_back(static_cast<char>((pauses_ >> 8) & 0xFF));
  }
  s.end = static_cast<std::int64_t>(pcm_.size());
  segments_.push_back(std::move(s));
  return *this;
}

std::string WordCodedSpeech::Text() const {
  std::vector<std::string> words;
  for (const Segment& s : segments_) {
    if (!s.word.empty()) words.push_back(s.word);
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && language_ == Language::kEnglish) out.push_back(' ');
    out += words[i];
  }
  return out;
}

WordCodedSpeech::Hearing WordCodedSpeech::Hear(std::string_view window_pcm, bool perturb) const {
  Hearing h;
  const std::size_t samples = window_pcm.size() / 2;
  if (samples == 0) return h;
  // Runs of one value: the segment id is known from the value, the cut from the run length.
  std::size_t i = 0;
  std::int64_t window_start = -1;
  bool ends_in_pause = false;
  while (i < samples) {
    const std::int16_t v = SampleAt(window_pcm, i);
    std::size_t j = i;
    while (j < samples && SampleAt(window_pcm, j) == v) ++j;
    const std::int64_t run_bytes = static_cast<std::int64_t>(j - i) * 2;
    const Segment* seg = nullptr;
    for (const Segment& s : segments_) {
      if (s.value == v) {
        seg = &s;
        break;
      }
    }
    if (v >= 500 || v <= -500) h.silent = false;
    if (seg != nullptr) {
      // When the last 3000 bytes of a word at 3200 to 11200 open the window, its start is 11200 -
      // 3000 = 8200.
      if (i == 0) window_start = seg->end - run_bytes;  // the window starts inside this segment
      ends_in_pause = seg->word.empty();
      // At least half of the word must lie in the window: of 8000 bytes, a run of 4000 counts and
      // one of 3998 does not.
      if (!seg->word.empty() && 2 * run_bytes >= seg->end - seg->start) {
        h.words.push_back(perturb && !seg->alternative.empty() ? seg->alternative : seg->word);
      }
    } else {
      ends_in_pause = v > -500 && v < 500;
    }
    i = j;
  }
  h.start = window_start;
  for (std::size_t k = 0; k < h.words.size(); ++k) {
    if (k > 0 && language_ == Language::kEnglish) h.text.push_back(' ');
    h.text += h.words[k];
  }
  if (!h.text.empty() && ends_in_pause) h.text += language_ == Language::kChinese ? "。" : ".";
  return h;
}

std::string WordCodedSpeech::Misheard(const std::string& word) const {
  for (const Segment& s : segments_) {
    if (s.word == word && !s.alternative.empty()) return s.alternative;
  }
  const bool latin = !word.empty() && static_cast<unsigned char>(word[0]) < 0x80;
  // Shorter Latin words keep their letters and gain the suffix: "my" becomes "my呃".
  if (latin && word.size() >= 3) return word.substr(1);
  return word + "呃";
}

WordCodedSpeech::Hearing WordCodedSpeech::Hear(std::string_view window_pcm,
                                               const Mishearing& m) const {
  Hearing h = Hear(window_pcm, m.perturb);
  // A start of 0 is the script's own beginning and -1 an unlocated window, so edge_word changes
  // nothing in either case.
  if (h.words.empty() || (m.first_words <= 0 && !(m.edge_word && h.start > 0))) return h;
  // The larger count, not the sum, since the edge word is itself the first one: first_words 2 with
  // an edge spoils 2. The inner max keeps a negative count from becoming a huge size_t.
  const std::size_t wrong =
      std::max<std::size_t>(static_cast<std::size_t>(std::max(m.first_words, 0)),
                            m.edge_word && h.start > 0 ? 1 : 0);
  // With perturb a word may already be its alternative, and Misheard then works on that: "cat" was
  // turned into "bat" and now becomes "at".
  for (std::size_t k = 0; k < h.words.size() && k < wrong; ++k) h.words[k] = Misheard(h.words[k]);
  const bool stop = h.text.ends_with("。") || h.text.ends_with(".");
  h.text.clear();
  for (std::size_t k = 0; k < h.words.size(); ++k) {
    if (k > 0 && language_ == Language::kEnglish) h.text.push_back(' ');
    h.text += h.words[k];
  }
  if (stop) h.text += language_ == Language::kChinese ? "。" : ".";
  return h;
}

WordCodedSpeech ChineseSpeech(base::Duration word_length) {
  using std::chrono::milliseconds;
  WordCodedSpeech s(WordCodedSpeech::Language::kChinese);
  const char* words[] = {"今天", "天气", "不错", "我们", "一起", "去",
                         "公园", "散步", "然后", "吃",   "晚饭", "好吗"};
  s.Pause(milliseconds(100));
  for (const char* w : words) {
    s.Word(w, word_length,
           std::string(w) == "天气"   ? "天汽"
           : std::string(w) == "散步" ? "散布"
                                      : "");
  }
  s.Pause(milliseconds(500));
  return s;
}

WordCodedSpeech EnglishSpeech(base::Duration word_length) {
  using std::chrono::milliseconds;
  WordCodedSpeech s(WordCodedSpeech::Language::kEnglish);
  const char* words[] = {"hello", "there", "my",  "friend", "how", "are",  "you", "doing", "today",
                         "I",     "saw",   "the", "cat",    "and", "then", "the", "dog"};
  s.Pause(milliseconds(100));
  // "the" occurs twice but as segments 12 and 16, so its samples are 1444 and 1592.
  for (const char* w : words) s.Word(w, word_length, std::string(w) == "cat" ? "bat" : "");
  s.Pause(milliseconds(500));
  return s;
}

}  // namespace korvalune::test
