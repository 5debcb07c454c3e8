/*
 * Covers the path a device id takes before it is sent or logged: normalising trims and pads it,
 * and masking turns the normalised id into a short keyed hash. The masked form uses one key for
 * the whole process, so equal ids can be matched within a run's log without showing them. The last
 * test covers the two sentinel errors, which are recognised by identity through any wrapping.
 */
#include "stt/cloud_device_id.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "stt/stt.h"

namespace korvalune::stt {
namespace {

TEST(CloudDeviceID, Normalize) {
  // Longer than the 32 characters that short ids are padded to. Such an id passes through whole
  // and is not cut.
  const std::string forty(40, 'F');
  const std::string thirty_two = std::string(26, '0') + "A1B2C3";
  struct Case {
    std::string in;
    std::string want;
  };
  // White space includes the ideographic space U+3000. A blank id must stay empty and not become
  // 32 zeros, since an empty result is how callers notice that there is no id.
  for (const Case& c :
       {Case{" A1B2C3 ", thirty_two}, Case{"\tA1B2C3\n", thirty_two}, Case{thirty_two, thirty_two},
        Case{forty, forty}, Case{"", ""}, Case{" \t\n", ""}, Case{"\u3000", ""}}) {
    EXPECT_EQ(NormalizeCloudDeviceID(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(CloudDeviceID, MaskUnderAKnownKey) {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  // HMAC-SHA256 of the padded id under key 00..1f begins 4096a454 (computed with openssl).
  EXPECT_EQ(redactCloudDeviceIDWithKey(key, "A1B2C3"), "****#4096a454");
  // The mask is taken over the normalised id, so the short and the padded spelling give the same
  // result.
  EXPECT_EQ(redactCloudDeviceIDWithKey(key, std::string(26, '0') + "A1B2C3"), "****#4096a454");
  EXPECT_EQ(redactCloudDeviceIDWithKey(key, "  "), "");
}

TEST(CloudDeviceID, ProcessMask) {
  const std::string masked = RedactCloudDeviceID("A1B2C3");
  // The process key is not known here, so only the form can be checked: the 5 characters "****#"
  // and 8 lower-case hex digits make 13.
  ASSERT_EQ(masked.size(), 13u);
  EXPECT_TRUE(masked.starts_with("****#"));
  for (char c : masked.substr(5))
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << masked;
  EXPECT_EQ(RedactCloudDeviceID(" 00000000000000000000000000A1B2C3"), masked);
  // Normalising does not fold case, so the lower-case spelling is a different id.
  EXPECT_NE(RedactCloudDeviceID("a1b2c3"), masked);
  EXPECT_EQ(RedactCloudDeviceID(""), "");
  EXPECT_EQ(RedactCloudDeviceID(" "), "");
  EXPECT_EQ(masked.find("A1B2C3"), std::string::npos);
}

TEST(CloudDeviceID, ConcurrentFirstUseSharesOneKey) {
  std::vector<std::string> results(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes its own element, so the vector needs no lock. If threads could end up
    // with different keys, the set below would hold more than one mask.
    threads.emplace_back([&, i] { results[i] = RedactCloudDeviceID("0DDBA11"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()).size(), 1u);
}

TEST(Sentinels, IdentityThroughWrapping) {
  EXPECT_EQ(ErrSTTUnavailable().Message(), "语音转写服务不可用");
  EXPECT_EQ(ErrCloudDeviceIDMissing().Message(), "缺少云端设备 ID");
  const base::Error missing = CloudDeviceIDMissingError();
  EXPECT_EQ(missing.Message(), "语音转写服务不可用: 缺少云端设备 ID");
  const base::Error wrapped = base::Errorf("dictation: %w", missing);
  const base::Error only_unavailable = base::Errorf("%w: API 错误 503: x", ErrSTTUnavailable());
  struct Case {
    const char* name;
    base::Error err;
    bool unavailable;
    bool missing;
  };
  // The last case has the same text as the sentinel but is a separate error, so matching must not
  // go by message.
  for (const Case& c : {Case{"joined", missing, true, true}, Case{"wrapped", wrapped, true, true},
                        Case{"unavailable only", only_unavailable, true, false},
                        Case{"unrelated", base::Error("语音转写服务不可用"), false, false}}) {
    EXPECT_EQ(base::Is(c.err, ErrSTTUnavailable()), c.unavailable) << c.name;
    EXPECT_EQ(base::Is(c.err, ErrCloudDeviceIDMissing()), c.missing) << c.name;
  }
}

}  // namespace
}  // namespace korvalune::stt
