// The platform layer on the system it was built for (Linux natively, Windows under Wine): files
// replaced while open, exclusive creation, UTF-8 paths, what is the user's own, the socket pair and
// the waker the SSH layer's loop polls, and the time conversions.
#include "platform/platform.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/fileio.hpp"
#include "support/owners.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using vorn::testing::foreignFiles;

// A temporary folder with a random hexadecimal suffix, which keeps runs apart, removed with its
// contents on destruction. Declare it first in a test: locals are destroyed in reverse order, so
// it then outlives the descriptors opened inside it.
struct Folder {
  fs::path path = fs::temp_directory_path() / fmt::format("vorn-platform-{:x}", std::random_device{}());
  Folder() { fs::create_directories(path); }
  ~Folder() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readWhole(const fs::path& p) {
  UniqueFd fd(platform::openForReading(p));
  std::string out;
  // The marker text makes a failed open show up in the caller's comparison, where an empty string
  // would look like an empty file.
  if (!fd) return "(cannot open)";
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(readAll(fd.get(), out));
  return out;
}

// (Windows replaces no file that is open, even shared: the callers close theirs first.)
TEST(PlatformFiles, ReplacedWholeAndAFailedReplaceLeavesNothingBehind) {
  Folder dir;
  fs::path file = dir.path / "known_hosts";
  // The first call finds no file to replace, so it also covers creation.
  ASSERT_TRUE(replaceFile(file, "old\n", 0600));
  auto st = replaceFile(file, "new\n", 0600);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readWhole(file), "new\n");
  // The target is a folder with something in it, which a file cannot be renamed over.
  fs::create_directories(dir.path / "folder" / "inside");
  auto refused = replaceFile(dir.path / "folder", "x", 0600);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("rename ")) << refused.error().text();
  // The two entries are known_hosts and folder; a temporary file left by the refused call would
  // make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);  // no leftovers
}

TEST(PlatformFiles, ExclusiveCreationAndLogsRefuseWhatIsNotAFile) {
  Folder dir;
  fs::path run = dir.path / "run.jsonl";
  UniqueFd first(platform::createExclusive(run, 0600));
  ASSERT_TRUE(first);
  ASSERT_TRUE(writeAll(first.get(), "one\n"));
  EXPECT_EQ(platform::fileSize(first.get()), 4);
  ASSERT_EQ(platform::truncateFile(first.get(), 2), 0);
  EXPECT_EQ(platform::createExclusive(run, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(platform::openLogForAppend(dir.path, 0666), -1);  // a folder
  EXPECT_EQ(platform::regularFileMode(dir.path), std::nullopt);
  EXPECT_NE(platform::regularFileMode(run), std::nullopt);
  (void)first.close();
  EXPECT_EQ(readWhole(run), "on");
  // a reader opens a regular file only: a folder is refused, and so is a FIFO, without hanging
  EXPECT_EQ(platform::openForReading(dir.path), -1);
#ifndef _WIN32
  fs::path fifo = dir.path / "planted.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::openForReading(fifo), -1);
  EXPECT_EQ(errno, EINVAL);
#endif
  UniqueFd reader(platform::openForReading(run));
  EXPECT_TRUE(reader);
  // a log made first by another user under the name is not written to
  if (fs::path theirs = foreignFiles(dir.path).theirsFile; !theirs.empty()) {
    EXPECT_EQ(platform::openLogForAppend(theirs, 0600), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(readWhole(theirs), "x");
  }
#ifndef _WIN32
  fs::path mine = dir.path / "mine.log";
  UniqueFd log(platform::openLogForAppend(mine, 0600));
  ASSERT_TRUE(log);
  struct stat st {};
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// What the temporary folder is checked for (a shared one may hold names planted by others).
TEST(PlatformFiles, OwnFoldersAreTheUsersRealFolders) {
  Folder dir;
  fs::create_directories(dir.path / "mine");
  { std::ofstream(dir.path / "file") << "x"; }
  EXPECT_TRUE(platform::isOwnFolder(dir.path / "mine"));
  EXPECT_FALSE(platform::isOwnFolder(dir.path / "file"));
  EXPECT_FALSE(platform::isOwnFolder(dir.path / "absent"));
#ifdef _WIN32
  // (ends with a separator, as %TEMP% does)
  EXPECT_TRUE(platform::isOwnFolder(fs::path((dir.path / "mine").native() + L"\\")));
#endif
  auto foreign = foreignFiles(dir.path);
  if (!foreign.link.empty()) {
    EXPECT_TRUE(fs::is_directory(foreign.link));
    EXPECT_FALSE(platform::isOwnFolder(foreign.link));
  }
  if (!foreign.theirsFolder.empty()) {
    EXPECT_FALSE(platform::isOwnFolder(foreign.theirsFolder));
  }
}

TEST(PlatformFiles, Utf8PathsReachTheSystemAsTheyAre) {
  Folder dir;
  const std::string name = "配置-é.log";
  fs::path file = dir.path / platform::pathFromText(name);
  EXPECT_EQ(platform::pathText(file.filename()), name);
  UniqueFd log(platform::openLogForAppend(file, 0666));
  ASSERT_TRUE(log);
  ASSERT_TRUE(writeAll(log.get(), "a"));
  (void)log.close();
  UniqueFd again(platform::openLogForAppend(file, 0666));
  ASSERT_TRUE(writeAll(again.get(), "b"));
  (void)again.close();
  EXPECT_EQ(readWhole(file), "ab");  // appended, not replaced
  // Listing the folder checks the name the system stored; the conversion check above only compares
  // strings in memory.
  bool listed = false;
  for (const auto& e : fs::directory_iterator(dir.path))
    listed |= platform::pathText(e.path().filename()) == name;
  EXPECT_TRUE(listed);
}

TEST(PlatformSockets, StreamPairCarriesBothWaysAndEndsWithTheSender) {
  int pair[2];
  std::string why;
  ASSERT_TRUE(platform::streamPair(pair, &why)) << why;
  ASSERT_EQ(platform::sendSome(pair[0], "ping", 4), 4);
  platform::PollFd p{pair[1], platform::kPollIn, 0};
  ASSERT_EQ(platform::poll(&p, 1, 5000), 1);
  char buf[16];
  ASSERT_EQ(platform::receiveSome(pair[1], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // nothing more to read: a would-block, not an end
  EXPECT_EQ(platform::receiveSome(pair[1], buf, sizeof buf), -1);
  // receiveSome returns -1 for a real error as well, so only the socket error tells that the
  // stream is still open.
  EXPECT_TRUE(platform::wouldBlock(platform::socketError()));
  ASSERT_EQ(platform::sendSome(pair[1], "pong", 4), 4);
  // The end of sending comes after "pong" in the stream: the peer first receives those 4 bytes and
  // only then a 0.
  platform::shutdownSend(pair[1]);
  platform::PollFd q{pair[0], platform::kPollIn, 0};
  ASSERT_EQ(platform::poll(&q, 1, 5000), 1);
  ASSERT_EQ(platform::receiveSome(pair[0], buf, sizeof buf), 4);
  // An ended stream counts as readable, so poll reports 1 although no bytes are left.
  ASSERT_EQ(platform::poll(&q, 1, 5000), 1);
  EXPECT_EQ(platform::receiveSome(pair[0], buf, sizeof buf), 0);  // the sender's end
  platform::closeSocket(pair[0]);
  platform::closeSocket(pair[1]);
}

TEST(PlatformSockets, WakerWakesAPollAndQuietensWhenDrained) {
  platform::Waker waker;
  std::string why;
  ASSERT_TRUE(waker.open(&why)) << why;
  platform::PollFd fds[2] = {{waker.fd(), platform::kPollIn, 0}, {-1, platform::kPollIn, 0}};
  EXPECT_EQ(platform::poll(fds, 2, 50), 0);
  // Two wakes before a drain merge: poll counts one ready entry, and the single drain below clears
  // both.
  waker.wake();
  waker.wake();
  ASSERT_EQ(platform::poll(fds, 2, 5000), 1);
  EXPECT_TRUE(fds[0].revents & platform::kPollIn);
  EXPECT_EQ(fds[1].revents, 0);  // a skipped entry
  waker.drain();
  EXPECT_EQ(platform::poll(fds, 2, 50), 0);
}

TEST(PlatformTime, ConversionsAgree) {
  for (std::time_t t : {std::time_t{0}, std::time_t{951782400} /* 2000-02-29 */, std::time_t{1781596800}}) {
    std::tm utc = platform::utcTime(t);
    EXPECT_EQ(platform::fromUtc(utc), t);
    // Reading the local clock fields as if they were UTC shifts the result by the zone's offset.
    // In a zone two hours ahead of UTC the difference is 7200 seconds, so utcOffset must be
    // positive there.
    EXPECT_EQ(platform::fromUtc(platform::localTime(t)) - t, platform::utcOffset(t));
  }
  std::tm leap = platform::utcTime(951782400);
  // tm_mon counts from 0, so 1 is February, while tm_mday counts from 1.
  EXPECT_EQ(leap.tm_mon, 1);
  EXPECT_EQ(leap.tm_mday, 29);
}

TEST(PlatformSystem, NamesTheUserAndTheProcess) {
  EXPECT_FALSE(platform::userName().empty());
  EXPECT_GT(platform::processId(), 0);
  // The test's own process is certain to exist, so its start must be known and it must not count
  // as gone.
  EXPECT_NE(platform::processStart(platform::processId()), std::nullopt);
  EXPECT_FALSE(platform::processGone(platform::processId()));
  EXPECT_EQ(platform::configHome().filename(), "vorn");
}

}  // namespace
}  // namespace vorn
