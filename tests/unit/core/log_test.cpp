/*
 * Checks logging from the single line to the file it lands in. LogCapture collects what logf and
 * logText write, so line format and threads are tested without a file. The later tests use real
 * files in temporary folders: the file's name, how openLogFile opens it, and setupLogging, which
 * ties these together and falls back to standard error when the file cannot be opened.
 */
#include "core/log.hpp"
#include "support/files.hpp"
#include "support/home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {
using vorn::testing::IsolatedHome;
using vorn::testing::slurp;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

TEST(Log, LineFormatAndLineEnds) {
  LogCapture cap;
  // The logf call must stay on the very next line: its number is compared with the one in the log,
  // so anything put between the two breaks the test.
  int line = __LINE__ + 1;
  logf("[SSH] 测试SSH连接: {}:{}", "198.51.100.10", 22);
  // The check for this entry looks for a "2" right after its line end, the first digit of the next
  // entry's year; a second line end would come between them.
  logText("already ends\n");
  logText("\nstarts with a break");
  logText("two\nlines");
  std::string text = cap.text();
  std::regex first(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:(\d+): \[SSH\] 测试SSH连接: 198\.51\.100\.10:22\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, first)) << text;
  EXPECT_EQ(std::stoi(m[1]), line);
  // One line end added only when missing; a leading break leaves the prefix alone on its line.
  EXPECT_NE(text.find(": already ends\n2"), std::string::npos) << text;
  EXPECT_NE(text.find(": \nstarts with a break\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": two\nlines\n"), std::string::npos) << text;
}

TEST(Log, EntriesFromManyThreadsNeverInterleave) {
  LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logf("thread {} entry {} {}", t, i, std::string(300, static_cast<char>('a' + t)));
    });
  // The captured text is read only after all writers have ended, so the count below is final.
  for (auto& th : threads) th.join();
  std::istringstream in(cap.text());
  std::string line;
  int count = 0;
  // The back-reference asks for 299 more of the same letter, 300 in all, so a single foreign
  // character inside an entry breaks the match.
  std::regex shape(R"(^\S+ \S+ log_test\.cpp:\d+: thread (\d) entry \d+ ([a-h])\2{299}$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    // Ties the letter to the thread that wrote it: thread 3 must have 'd'.
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
    ++count;
  }
  // The shape check cannot notice an entry that is missing altogether; the count of 1600 does.
  EXPECT_EQ(count, 8 * 200);
}

TEST(Log, FileNameUsesTemporaryDirectoryAndDate) {
  IsolatedHome home("vorn-log-test");
  fs::path p = logFilePath();
  EXPECT_EQ(p.parent_path(), home.tmp());
  // Only the shape of the date is checked, so the test does not depend on the day it runs.
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(vorn-operator-\d{4}-\d{2}-\d{2}\.log)")));
}

TEST(Log, OpenAppendsAndRefusesLinksAndNonFiles) {
  TempDir dir("vorn-log-test");
  fs::path file = dir.path / "a.log";
  // Each round closes its descriptor at the end, so the second one opens a file that already has
  // content.
  for (int round = 0; round < 2; ++round) {
    auto fd = openLogFile(file);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_EQ(::write(fd->get(), "x\n", 2), 2);
  }
  EXPECT_EQ(slurp(file), "x\nx\n");  // a second start appends
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A symbolic link planted at the log path must not be followed, not even to a regular file.
  fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::path link = dir.path / "link.log";
  fs::create_symlink(victim, link);
  auto viaLink = openLogFile(link);
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().text().find("symbolic link"), std::string::npos);
  // The refusal must come before anything is written or cut short: the file behind the link keeps
  // its text.
  EXPECT_EQ(slurp(victim), "keep");

  // A FIFO or a folder is refused without blocking.
  fs::path fifo = dir.path / "fifo.log";
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(openLogFile(fifo));
  EXPECT_FALSE(openLogFile(dir.path));
}

// setupLogging changes process-wide state: run it in a child process.
TEST(Log, SetupWritesOpeningLinesOrFallsBackToStandardError) {
  TempDir dir("vorn-log-test");
  // The child sets TMPDIR before setupLogging, which takes the log folder from it, and leaves by
  // _exit so that the test program's own exit work does not run twice. The parent waits, so the
  // files are complete when they are read.
  auto run = [&](const fs::path& tmpdir, const fs::path& errFile) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // O_TRUNC empties the file, so what is read from it later comes from the latest run alone.
      int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      setupLogging();
      logText("after setup");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  fs::path err = dir.path / "stderr.txt";
  run(dir.path, err);
  run(dir.path, err);
  EXPECT_EQ(slurp(err), "");
  fs::path logFile;
  // The folder also holds stderr.txt, so the log is picked out by the start of its name.
  for (auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename().string().starts_with("vorn-operator-")) logFile = e.path();
  ASSERT_FALSE(logFile.empty());
  std::string log = slurp(logFile);
  // Two starts on one day append to the same file, each with its opening lines.
  std::regex opening(R"(: === VORN Operator Application Started ===\n.*: Log file: )" + logFile.string() +
                     R"(\n.*: after setup\n)");
  // A dot does not match a line end here, so each match covers the consecutive lines of one start,
  // and two starts give two matches.
  auto begin = std::sregex_iterator(log.begin(), log.end(), opening);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << log;

  fs::path missing = dir.path / "no-such-folder";
  // TMPDIR names a folder that does not exist, so opening the log fails; the reason must be the
  // first line on standard error, in the usual log format.
  run(missing, err);
  std::string fallback = slurp(err);
  EXPECT_TRUE(std::regex_search(
      fallback, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log\.cpp:\d+: Failed to open log file )" +
                           missing.string() +
                           R"(/vorn-operator-\d{4}-\d{2}-\d{2}\.log: open .*No such file or directory\n)")))
      << fallback;
  // Entries written after the failure must still come out, on standard error.
  EXPECT_NE(fallback.find(": after setup\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn
