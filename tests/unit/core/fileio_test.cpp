// The descriptor owner and the whole-write helper.
#include "core/fileio.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vorn {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueFd, ClosesOnceWhereverItEnds) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int readEnd = p[0], writeEnd = p[1];
  {
    UniqueFd a(readEnd);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), readEnd);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(readEnd)) << "a move must not close";
  }
  EXPECT_FALSE(isOpen(readEnd)) << "the last owner closes";

  UniqueFd w(writeEnd);
  EXPECT_EQ(w.release(), writeEnd);
  EXPECT_TRUE(isOpen(writeEnd)) << "release gives it up unclosed";
  UniqueFd again(writeEnd);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(isOpen(writeEnd));
  EXPECT_TRUE(again.close()) << "closing an empty owner is no error";
}

// A blocking pipe with a slow reader and signals that interrupt the writer: write(2) returns short
// counts and EINTR, and every byte must still arrive once, in order.
TEST(WriteAll, ContinuesAfterShortWritesAndInterruptions) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sa.sa_flags = 0;  // no SA_RESTART: the interrupted write returns
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd in(p[0]), out(p[1]);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(in.get(), buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
  });
  std::atomic<bool> done{false};
  pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto st = writeAll(out.get(), data);
  done = true;
  interrupter.join();
  out.reset();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost, repeated or reordered";
}

TEST(WriteAll, ReportsTheSystemError) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd in(p[0]), out(p[1]);
  auto st = writeAll(in.get(), "x");  // the read end
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Bad file descriptor");
  EXPECT_TRUE(writeAll(out.get(), ""));
}

}  // namespace
}  // namespace vorn
