#include "log/plain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace korvalune::log {
namespace {

// Restores the logger's output when the test ends.
class OutputGuard {
 public:
  OutputGuard() : saved_(CurrentOutput()) {}
  ~OutputGuard() { SetOutput(saved_); }

 private:
  std::shared_ptr<Output> saved_;
};

// Entries longer than a pipe takes in one write (a crash entry with its stack) arrive whole,
// never cut into by another thread's entry.
TEST(PlainLog, LongEntriesFromTwoThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETPIPE_SZ, 4096);  // the smallest pipe: every entry takes several writes
  OutputGuard guard;
  SetOutput(FdOutput(fds[1]));

  constexpr int kEntries = 200;
  constexpr std::size_t kLength = 8000;
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (char fill : {'a', 'b'}) {
    writers.emplace_back([fill] {
      for (int i = 0; i < kEntries; ++i) Print(std::string(kLength, fill));
    });
  }
  for (auto& w : writers) w.join();
  SetOutput(nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  int whole = 0, cut = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const std::string_view body = line.size() > 20 ? line.substr(20) : std::string_view{};
    if (body.size() == kLength && body.find_first_not_of(body.front()) == std::string_view::npos) {
      ++whole;
    } else {
      ++cut;
    }
    start = end + 1;
  }
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(whole, 2 * kEntries);
}

}  // namespace
}  // namespace korvalune::log
