// The descriptor owner, the whole-write helper and whole-file replacement (killed writers, full disk).
#include "core/fileio.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "support/files.hpp"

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

namespace fs = std::filesystem;
using vorn::testing::slurp;
using vorn::testing::TempDir;

// Files in `dir` other than `keep`: temporary files left behind.
std::vector<std::string> othersIn(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ReplaceFile, ReplacesWholeKeepsLinksAndSetsTheMode) {
  TempDir dir;
  fs::path file = dir.path / "f.txt";
  ASSERT_TRUE(replaceFile(file, "one\n", 0640));
  EXPECT_EQ(slurp(file), "one\n");
  EXPECT_EQ(modeOf(file), 0640u);
  ASSERT_TRUE(replaceFile(file, "", 0600));
  EXPECT_EQ(slurp(file), "");
  EXPECT_EQ(modeOf(file), 0600u);

  // through a symbolic link the file it names is replaced, the link stays
  fs::path link = dir.path / "link.txt";
  fs::create_symlink(file, link);
  ASSERT_TRUE(replaceFile(link, "two\n", 0600));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(file), "two\n");

  auto missing = replaceFile(dir.path / "no-such-folder" / "x", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().text().starts_with("create " + (dir.path / "no-such-folder").string() + "/.x.tmp-"))
      << missing.error().text();
  EXPECT_EQ(othersIn(dir.path, "f.txt"), std::vector<std::string>{"link.txt"});
}

// A writer killed at random moments in the middle of its writes: the file read back is always one
// of the versions written whole, never a part or a mix.
TEST(ReplaceFile, AWriterKilledAtAnyMomentLeavesAWholeFile) {
  TempDir dir;
  fs::path settingsFile = dir.path / "settings.json";
  fs::path plain = dir.path / "plain";

  // two versions each: settings with one or two accounts (hashed before the writers start), and
  // plain files large enough that a kill lands inside the write
  Settings one, two;
  ASSERT_TRUE(one.setAccount("admin", "first password", "admin"));
  two = one;
  ASSERT_TRUE(two.setAccount("second", "second password", "user"));
  ASSERT_TRUE(one.save(settingsFile));
  std::string oneText = slurp(settingsFile);
  ASSERT_TRUE(two.save(settingsFile));
  std::string twoText = slurp(settingsFile);
  const std::string a = std::string(3 << 20, 'a') + "\nend a\n", b = std::string(2 << 20, 'b') + "\nend b\n";
  ASSERT_TRUE(replaceFile(plain, a, 0600));

  struct Writer {
    const char* name;
    fs::path file;
    std::function<void(int)> write;  // writes version i % 2
    std::vector<std::string> versions;
  };
  const Writer writers[] = {
      {"settings",
       settingsFile,
       [&](int i) { (void)(i % 2 ? two : one).save(settingsFile); },
       {oneText, twoText}},
      {"plain file", plain, [&](int i) { (void)replaceFile(plain, i % 2 ? b : a, 0600); }, {a, b}},
  };
  std::mt19937 rng(std::random_device{}());
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    for (int round = 0; round < 15; ++round) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int i = 0;; ++i) w.write(i);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
      std::string back = slurp(w.file);
      EXPECT_TRUE(back == w.versions[0] || back == w.versions[1])
          << "round " << round << ": " << back.size() << " bytes, neither version";
    }
    auto loaded = Settings::load(settingsFile);
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
}

// A disk that fills up in the middle of the write: the call fails, the old file is untouched and no
// temporary file stays behind.
TEST(ReplaceFile, AFullDiskLeavesTheOldFile) {
  TempDir dir;
  if (::mount("tmpfs", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{dir.path};

  fs::path settingsFile = dir.path / "settings.json";
  Settings s;
  s.setCmDbPassword("old");
  ASSERT_TRUE(s.save(settingsFile));
  std::string old = slurp(settingsFile);
  s.setCmDbPassword(std::string(512 << 10, 'x'));  // more than the disk holds
  auto saved = s.save(settingsFile);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("No space left on device"), std::string::npos) << saved.error().text();
  EXPECT_EQ(slurp(settingsFile), old);
  EXPECT_TRUE(othersIn(dir.path, "settings.json").empty());

  fs::path plain = dir.path / "plain";
  ASSERT_TRUE(replaceFile(plain, "old\n", 0644));
  auto r = replaceFile(plain, std::string(300 << 10, 'y'), 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("write " + (dir.path / ".plain.tmp-").string()))
      << r.error().text();
  EXPECT_EQ(slurp(plain), "old\n");
  EXPECT_EQ(othersIn(dir.path, "plain").size(), 1u) << "only the settings file beside it";
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Without TMPDIR the logs go to a folder of the user's own; one that another user could have made
// first (here: one open to others) is passed over for a fresh private one. Each case in a child
// process: the folder is chosen once per process.
TEST(UserTempDir, AFolderOfTheUsersOwn) {
  const std::string own = fmt::format("/tmp/vorn-{}", ::getuid());
  for (bool planted : {false, true}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::unsetenv("TMPDIR");
      ::mkdir(own.c_str(), 0700);
      if (planted) ::chmod(own.c_str(), 0755);
      std::filesystem::path dir = userTempDir();
      struct stat st {};
      bool good = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
                  (st.st_mode & 0777) == 0700 && (dir.string() == own) == !planted &&
                  dir.string().starts_with(own);
      ::chmod(own.c_str(), 0700);
      if (planted) ::rmdir(dir.c_str());
      ::_exit(good ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (planted ? "planted" : "fresh");
  }
  const char* was = std::getenv("TMPDIR");
  std::string before = was ? was : "";
  ::setenv("TMPDIR", "/somewhere", 1);
  EXPECT_EQ(userTempDir(), std::filesystem::path("/somewhere"));
  if (was) {
    ::setenv("TMPDIR", before.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace vorn
