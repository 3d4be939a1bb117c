/*
 * Runs the rotating handler on a real temporary directory and checks what ends up on disk: file
 * names, bytes, modes and archives. Most tests use the fixture, whose fake clock fixes the time
 * stamps and with them the names of rotated files, and whose Emit writes an item, syncs and
 * returns the text expected in the file. Compression happens on the handler's own thread in real
 * time, so its results are polled for with WaitFor before they are read. The death tests log in a
 * forked child and read its file from the parent.
 */
#include "qlog/rotate.h"

#include "qlog/item.h"
#include "qlog/logger.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-06-16 04:00:00 UTC
const common::Clock::time_point kNow = common::Clock::time_point(std::chrono::seconds(1781582400));

// A file that cannot be opened reads as empty, so a missing log shows up as a mismatch with the
// expected text, not as an exception.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// gzread gives 0 at the end and a negative number on an error. Both end the loop, so a damaged
// archive yields only the text decoded up to that point.
std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// Sorted because directory_iterator promises no order, while callers compare whole lists or take
// the front and back. Throws when dir does not exist.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits (really: compression runs on a thread of its own) until pred holds.
bool WaitFor(const std::function<bool()>& pred) {
  // 1000 rounds of 10 ms give the condition at least 10 s of real time; the fake clock plays no
  // part here. The check after the loop covers the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Must produce the same suffix as the handler, local zone included, so that the expected names
// hold in whatever time zone the test runs.
std::string LocalStamp(common::Clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Standard error redirected to a file for the life of the object.
class StderrFile {
 public:
  explicit StderrFile(fs::path path) : path_(std::move(path)) {
    // Text still buffered belongs to the old destination and must leave before the descriptor
    // changes.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Replacing descriptor 2 itself catches reports from the handler's threads too, however they
    // write to standard error. Descriptor 2 then keeps the file open, so fd can be closed.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrFile() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  // Opens the file anew at each call, so it can be polled while the redirection is still in force
  // without moving the writers' offset.
  std::string text() const { return Slurp(path_); }

 private:
  fs::path path_;
  int saved_;
};

class RotateTest : public testing::Test {
 protected:
  // The clock is installed for all of qlog by pointer. TearDown has to take it out again because
  // the fixture's clock dies with the fixture.
  void SetUp() override { qlog::SetClock(&clock); }
  void TearDown() override { qlog::SetClock(nullptr); }

  std::shared_ptr<qlog::Handler> Make(std::int64_t split, int keep) {
    auto [handler, err] = qlog::RotatedHandler(dir.string(), split, keep);
    // A failure is recorded but does not stop the test; the handler returned is then null.
    EXPECT_FALSE(err) << err.message();
    return handler;
  }

  // Emits an item and returns its text as written.
  std::string Emit(qlog::Handler& h, const std::string& mesg, qlog::Attrs attrs = {}) {
    qlog::LogItem item(qlog::Time::Local(clock.now()), mesg, std::move(attrs));
    h.Emit(item);
    // Without this the item could still be pending when the caller looks at the file.
    h.Sync();
    // Rendered after Emit, not before: the text is compared with the file, where basename must not
    // appear.
    return item.Render();
  }

  common::FakeClock clock{kNow};
  testsupport::TempDir tmp{"rotate"};
  // root and dir are initialized from the members above them, so the declaration order matters.
  // dir itself is left for the handler to make; tests that plant files before Make create it
  // themselves.
  fs::path root = tmp.path();
  fs::path dir = root / "logs";
};

TEST_F(RotateTest, BasenameChoosesTheFileAndIsNotWritten) {
  auto h = Make(1 << 20, 3);
  const std::string qv = Emit(*h, "sweep", {{"basename", std::string("query_version")}, {"id", std::string("3")}});
  // Trims to nothing, so the item goes to "log".
  const std::string blank = Emit(*h, "blank", {{"basename", std::string("   ")}});
  const std::string trimmed = Emit(*h, "trimmed", {{"basename", std::string(" query_version ")}});
  // A value made of several lines does not name a file either and also falls back to "log".
  const std::string lines = Emit(*h, "lines", {{"basename", qlog::Lines{"a", "b"}}});
  EXPECT_EQ(Slurp(dir / "query_version"), qv + trimmed);
  EXPECT_EQ(qv.find("basename"), std::string::npos);
  EXPECT_EQ(Slurp(dir / "log"), blank + lines);
}

// The missing directories a and a/b are made when the item arrives.
TEST_F(RotateTest, BasenameWithSeparatorsWritesIntoASubdirectory) {
  auto h = Make(1 << 20, 3);
  const std::string text = Emit(*h, "deep", {{"basename", std::string("a/b/c")}});
  EXPECT_EQ(Slurp(dir / "a" / "b" / "c"), text);
}

TEST_F(RotateTest, FileIsRotatedAfterTheItemThatCrossesSplitThenCompressed) {
  auto h = Make(1000, 3);
  const std::string rotated = "log." + LocalStamp(kNow);
  std::string written;
  int items = 0;
  // Either name ends the loop, since the compression thread may already have replaced the rotated
  // file. The rotated name is tested first: if it has gone by then, its archive is there for the
  // second test.
  while (!fs::exists(dir / rotated) && !fs::exists(dir / (rotated + ".gz"))) {
    const auto before = fs::exists(dir / "log") ? fs::file_size(dir / "log") : 0;
    // Checks the other side of the limit: a file found at 1000 bytes or more before an item means
    // an earlier rotation was missed.
    ASSERT_LT(before, 1000u) << "the file should have been rotated already";
    written += Emit(*h, "item " + std::to_string(++items) + std::string(80, 'x'));
    ASSERT_LT(items, 100);
  }
  EXPECT_GE(written.size(), 1000u);
  EXPECT_FALSE(fs::exists(dir / "log"));  // opened afresh by the next item
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / (rotated + ".gz")) && !fs::exists(dir / rotated); }));
  EXPECT_EQ(Gunzip(dir / (rotated + ".gz")), written);

  const std::string next = Emit(*h, "next");
  EXPECT_EQ(Slurp(dir / "log"), next);
}

// The logs are for the agent's user and group whatever the umask the
// agent runs under, archives and a log left by an older version included.
TEST_F(RotateTest, LogsAndArchivesAre0640WhateverTheUmask) {
  fs::create_directories(dir);
  { std::ofstream(dir / "query_version") << ""; }
  // Set explicitly because the umask also applies to the creation above. This file is opened, not
  // created, by the handler, so its mode has to be corrected.
  fs::permissions(dir / "query_version", fs::perms(0666));
  // Under this umask a plain creation with 0640 would end as 0600, so the group's read bit is what
  // the test watches. The umask belongs to the whole process and is restored below.
  const mode_t saved = ::umask(077);
  auto h = Make(200, 3);
  Emit(*h, "old", {{"basename", std::string("query_version")}});
  // Bound: the second item crosses the split.
  for (int i = 0; i < 3; ++i) Emit(*h, "item " + std::string(100, 'x'));
  ::umask(saved);
  const std::string archive = "log." + LocalStamp(kNow) + ".gz";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / archive); }));
  // "log" exists again because the third item opened it afresh after the rotation.
  for (const char* name : {"log", "query_version", archive.c_str()}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
}

// Keep 3 leaves two archives: of the five old ones and the fresh one, the four oldest go.
// "logother" shares the prefix but not the base name, so it neither counts nor is removed.
TEST_F(RotateTest, ArchivesArePrunedToKeepMinusOneOldestFirst) {
  fs::create_directories(dir);
  for (int i = 1; i <= 5; ++i) std::ofstream(dir / ("log.20200101_00000" + std::to_string(i) + ".gz")) << "old";
  std::ofstream(dir / "logother.20200101_000001.gz") << "not ours";
  auto h = Make(10, 3);
  Emit(*h, "rotate me");
  const std::string fresh = "log." + LocalStamp(kNow) + ".gz";
  ASSERT_TRUE(WaitFor([&] { return Names(dir).size() == 3; })) << testing::PrintToString(Names(dir));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"log.20200101_000005.gz", fresh, "logother.20200101_000001.gz"}));
}

// keep-1 would be 0 here, but the newest archive must survive.
TEST_F(RotateTest, KeepOneKeepsOneArchive) {
  auto h = Make(10, 1);
  Emit(*h, "first rotation");
  const std::string first = "log." + LocalStamp(kNow) + ".gz";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / first); }));
  // A new second gives the second archive a name of its own without a counter, and makes it the
  // newer one when pruning.
  clock.advance(1s);
  Emit(*h, "second rotation");
  const std::string second = "log." + LocalStamp(kNow + 1s) + ".gz";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / second) && !fs::exists(dir / first); }))
      << testing::PrintToString(Names(dir));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{second}));
}

// Three links lead out of the log directory: at the live log, at the archive of a leftover file,
// and at a name that looks like a rotated file. Each target must keep its content while logging
// and compression go on.
TEST_F(RotateTest, LinksPlantedAtTheLogsOrAnArchivesNameAreNotFollowed) {
  fs::create_directories(dir);
  for (const char* victim : {"victim-log", "victim-archive", "victim-rotated"}) std::ofstream(root / victim) << "precious";
  fs::create_symlink(root / "victim-log", dir / "log");
  // A rotated file left over, with a link where its archive goes; and a
  // link that poses as a rotated file.
  std::ofstream(dir / "log.20200101_000001") << "left over\n";
  fs::create_symlink(root / "victim-archive", dir / "log.20200101_000001.gz");
  fs::create_symlink(root / "victim-rotated", dir / "log.20200101_000002");
  std::string text;
  {
    StderrFile err(root / "stderr");  // the link posing as a rotated file is reported
    // Keep 5 allows four archives, so neither of the two expected here is pruned.
    auto h = Make(10, 5);
    text = Emit(*h, "rotate me");
    const std::string rotated = "log." + LocalStamp(kNow);
    const std::string archive = rotated + ".gz";
    // An archive is complete once its source is gone.
    ASSERT_TRUE(WaitFor([&] {
      return fs::exists(dir / archive) && !fs::exists(dir / rotated) && !fs::exists(dir / "log.20200101_000001");
    })) << testing::PrintToString(Names(dir));
    EXPECT_EQ(Gunzip(dir / archive), text) << "the item went into a file of the log's own";
  }
  // Readable through the archive's name while victim-archive stays untouched: the link was
  // replaced by a real file.
  EXPECT_EQ(Gunzip(dir / "log.20200101_000001.gz"), "left over\n");
  for (const char* victim : {"victim-log", "victim-archive", "victim-rotated"})
    EXPECT_EQ(Slurp(root / victim), "precious") << victim;
}

// Logs into dir, then lets a failure escape every capture point (on a
// thread of its own), which ends the process.
void LogThenFail(const fs::path& dir) {
  // A split of 1 GiB keeps rotation, and the writes it forces, out of the way.
  auto [handler, err] = qlog::RotatedHandler(dir.string(), 1 << 30, 3);
  qlog::Setup(handler, err);
  const qlog::Logger log = qlog::NewLogger();
  for (int i = 0; i < 2000; ++i) log("item {{n}}", "n", i);
  log("the last word");
  // An exception leaving a thread's function calls std::terminate, so join never returns. There is
  // no Sync before it: the last items depend on the one qlog runs when a failure escapes.
  std::thread([] { throw std::runtime_error("escaped"); }).join();
}

TEST(RotateDeathTest, ItemsLoggedBeforeAFailureThatEndsTheProcessReachTheFile) {
  // The child is a fork: it writes where this test reads.
  testing::FLAGS_gtest_death_test_style = "fast";
  // Made before the fork, so both processes use the same path. The child ends without unwinding
  // its stack, so only the parent's tmp is destroyed.
  testsupport::TempDir tmp("rotatedeath");
  const fs::path dir = tmp.path() / "logs";
  EXPECT_DEATH(LogThenFail(dir), "escaped");
  const std::string text = Slurp(dir / "log");
  EXPECT_NE(text.find("the last word"), std::string::npos) << text.size() << " bytes";
}

// An exception whose message is made on demand, and logs while it is made.
struct Chatty : std::exception {
  // Runs while the outer item is being rendered. If that happened with the handler's mutex held,
  // this call would wait for its own thread.
  const char* what() const noexcept override {
    qlog::NewLogger()("inner {{n}}", "n", 1);
    return "outer value";
  }
};

// Logs an item whose value logs while the item is written, then another
// one, and exits.
void LogWhileWriting(const fs::path& dir) {
  auto [handler, err] = qlog::RotatedHandler(dir.string(), 1 << 30, 3);
  qlog::Setup(handler, err);
  const Chatty chatty;
  qlog::NewLogger()("outer", "v", &chatty);
  qlog::NewLogger()("after");
  // A normal exit, so the Sync at exit is what writes both items.
  std::exit(0);
}

// A value that logs while its item is being written gets an item of its
// own: both reach the file whole, the inner one first, and the logging
// thread goes on.
TEST(RotateDeathTest, AValueThatLogsWhileItsItemIsWrittenGetsAnItemOfItsOwn) {
  testing::FLAGS_gtest_death_test_style = "fast";
  testsupport::TempDir tmp("rotatenested");
  const fs::path dir = tmp.path() / "logs";
  // In a child of its own: the handler is installed for good.
  EXPECT_EXIT(LogWhileWriting(dir), testing::ExitedWithCode(0), "");
  std::vector<std::string> lines;
  std::istringstream in(Slurp(dir / "log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line for inner, two for outer with its attribute, one for after. The clock is real here,
  // so only the start and the end of the item lines can be compared.
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("- ") && lines[0].ends_with(": inner 1")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("- ") && lines[1].ends_with(": outer")) << lines[1];
  EXPECT_EQ(lines[2], "  v: outer value");
  EXPECT_TRUE(lines[3].starts_with("- ") && lines[3].ends_with(": after")) << lines[3];
}

// The leftover was never handed to this handler; the rotation of "log" sets off a pass that picks
// up its base name's uncompressed files as well.
TEST_F(RotateTest, LeftoverRotatedFilesAreCompressedByTheNextPass) {
  fs::create_directories(dir);
  std::ofstream(dir / "log.20200101_000001") << "left over\n";
  auto h = Make(10, 5);
  Emit(*h, "rotate me");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "log.20200101_000001.gz") && !fs::exists(dir / "log.20200101_000001"); }));
  EXPECT_EQ(Gunzip(dir / "log.20200101_000001.gz"), "left over\n");
}

TEST_F(RotateTest, RotationsWithinOneSecondNeverOverwrite) {
  // A split of 1 rotates after every item, and the clock stands still, so all three rotations want
  // the same name.
  auto h = Make(1, 10);
  const std::string stamp = LocalStamp(kNow);
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) texts.push_back(Emit(*h, "item " + std::to_string(i)));
  // Already in sorted order, as Names returns it: '.' sorts before '_', so the name without a
  // counter comes first.
  const std::vector<std::string> names{"log." + stamp + ".gz", "log." + stamp + "_000001.gz", "log." + stamp + "_000002.gz"};
  ASSERT_TRUE(WaitFor([&] { return Names(dir) == names; })) << testing::PrintToString(Names(dir));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Gunzip(dir / names[i]), texts[i]);
}

TEST_F(RotateTest, ZeroSplitAndKeepTakeTheDefaults) {
  fs::create_directories(dir);
  for (int i = 10; i < 22; ++i) std::ofstream(dir / ("log.20200101_0000" + std::to_string(i) + ".gz")) << "old";
  auto h = Make(0, 0);
  // The message is 10485660 bytes; the 200 of the next one take the file past 10485760.
  const std::string big = Emit(*h, std::string(10485760 - 100, 'a'));
  ASSERT_LT(big.size(), 10485760u);
  EXPECT_TRUE(fs::exists(dir / "log"));  // below 10 MiB: not rotated
  Emit(*h, std::string(200, 'b'));
  EXPECT_FALSE(fs::exists(dir / "log"));
  // 12 old archives and the new one, pruned to 9.
  ASSERT_TRUE(WaitFor([&] { return Names(dir).size() == 9 && Names(dir).back() == "log." + LocalStamp(kNow) + ".gz"; }))
      << testing::PrintToString(Names(dir));
  // 13 archives less 9 means four are removed, those of seconds 10 to 13.
  EXPECT_EQ(Names(dir).front(), "log.20200101_000014.gz");
}

TEST_F(RotateTest, DirectoryThatCannotBeMadeFailsTheHandler) {
  std::ofstream(root / "plain") << "a file";
  auto [handler, err] = qlog::RotatedHandler((root / "plain" / "logs").string(), 0, 0);
  EXPECT_TRUE(err);
  EXPECT_EQ(handler, nullptr);
}

TEST_F(RotateTest, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
  const auto cwd = fs::current_path();
  fs::current_path(root);
  auto [handler, err] = qlog::RotatedHandler("rel/logs", 0, 0);
  // Restored before the item is emitted: the file must still land under root, which holds only if
  // the path was made absolute when the handler was created.
  fs::current_path(cwd);
  ASSERT_FALSE(err) << err.message();
  const std::string text = Emit(*handler, "rel");
  EXPECT_EQ(Slurp(root / "rel" / "logs" / "log"), text);
}

TEST_F(RotateTest, SubdirectoryThatCannotBeMadeDropsTheItemWithOneReport) {
  auto h = Make(1 << 20, 3);
  // A regular file where the item needs a directory, so making "plain" fails.
  std::ofstream(dir / "plain") << "a file";
  std::string report;
  {
    StderrFile err(root / "stderr");
    EXPECT_NO_THROW(Emit(*h, "lost", {{"basename", std::string("plain/sub")}}));
    report = err.text();
  }
  // rfind with position 0 can match only at the start, so this tests for a prefix. The search from
  // 1 below skips that report and looks for a second.
  EXPECT_EQ(report.rfind("ERROR: qlog: mkdir ", 0), 0u) << report;
  EXPECT_EQ(report.find("ERROR: qlog: ", 1), std::string::npos) << "one report only: " << report;
  const std::string kept = Emit(*h, "kept");
  EXPECT_EQ(Slurp(dir / "log"), kept);
}

TEST_F(RotateTest, VanishedDirectoryIsMadeAgainAfterAFailedRotation) {
  auto h = Make(200, 3);
  Emit(*h, "first", {{"basename", std::string("sub/x")}});
  // The handler still has the file open, so the next item is written to the unlinked file and
  // takes it past 200 bytes. Only the rename then finds its path gone.
  fs::remove_all(dir / "sub");
  std::string report;
  {
    StderrFile err(root / "stderr");
    EXPECT_NO_THROW(Emit(*h, std::string(300, 'y'), {{"basename", std::string("sub/x")}}));
    report = err.text();
  }
  EXPECT_EQ(report.rfind("ERROR: qlog: rename ", 0), 0u) << report;
  const std::string third = Emit(*h, "third", {{"basename", std::string("sub/x")}});
  // Only the third item is there: the earlier two went with the removed file.
  EXPECT_EQ(Slurp(dir / "sub" / "x"), third);
}

TEST_F(RotateTest, FailedCompressionLeavesTheRotatedFileAndNoPartialArchive) {
  fs::create_directories(dir);
  // Mounting needs privileges, so the test is skipped where they are lacking.
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    // Declared before the handler and so destroyed after it. The lazy detach works even if
    // something in the directory is still in use.
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{dir};

  auto h = Make(40000, 3);
  const std::string rotated = "log." + LocalStamp(kNow);
  std::string report;
  {
    StderrFile err(root / "stderr");
    // Random printable characters hardly compress: 40 KB rotated leave no
    // room for their archive in 64 KB.
    std::uint64_t x = 88172645463325252ull;
    while (!fs::exists(dir / rotated)) {
      std::string line;
      for (int i = 0; i < 100; ++i) {
        // A xorshift step from a fixed seed, so each run writes the same characters. x % 94 added
        // to '!' spans '!' to '~', codes 33 to 126.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        line += static_cast<char>('!' + x % 94);
      }
      Emit(*h, line);
    }
    ASSERT_TRUE(WaitFor([&] { return err.text().find("ERROR: qlog: ") != std::string::npos; }));
    // Let the failed pass finish its clean-up.
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(dir / (rotated + ".gz")); }));
    // The disk is full: logging goes on without a word to the caller.
    EXPECT_NO_THROW(for (int i = 0; i < 50; ++i) Emit(*h, std::string(2000, 'z')));
    report = err.text();
  }
  EXPECT_NE(report.find(rotated + ".gz"), std::string::npos) << report;
  // The source may be deleted only once its archive is complete; here it is the sole copy of the
  // items.
  EXPECT_TRUE(fs::exists(dir / rotated));
  EXPECT_FALSE(fs::exists(dir / (rotated + ".gz")));
}

TEST_F(RotateTest, ALoneItemReachesItsFileWithoutFurtherCalls) {
  auto h = Make(1 << 20, 3);
  qlog::LogItem item(qlog::Time::Local(clock.now()), "alone", {});
  // Emitted directly, not through the fixture's Emit, which would sync. Only the writer thread can
  // bring this item to the file.
  h->Emit(item);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(dir / "log") && Slurp(dir / "log") == item.Render(); }));
}

TEST_F(RotateTest, ConcurrentItemsArriveWholeAcrossRotations) {
  // Keep is far above the number of rotations, so no archive is pruned and every item can be
  // looked for.
  auto h = Make(4000, 1000);
  constexpr int kThreads = 4;
  constexpr int kItems = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        clock.advance(1s);  // spread the rotations over distinct names, and some within one second
        qlog::LogItem item(qlog::Time::Local(clock.now()), "item " + std::to_string(t) + "-" + std::to_string(i),
                           {{"pad", std::string(40, 'p')}});
        h->Emit(item);  // no Sync: the writer thread batches what gathers
      }
    });
  for (auto& th : threads) th.join();
  // Comes after the joins, so no item can be added behind it.
  h->Sync();
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& n : Names(dir))
      if (n != "log" && !n.ends_with(".gz")) return false;
    return true;
  }));
  std::string all;
  for (const auto& n : Names(dir)) all += n == "log" ? Slurp(dir / n) : Gunzip(dir / n);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kItems; ++i) {
      // The newline after the number keeps "item 0-1" from matching inside "item 0-10". Found once
      // and not again means neither lost nor written twice.
      const std::string line = ": item " + std::to_string(t) + "-" + std::to_string(i) + "\n  pad: " + std::string(40, 'p') + "\n";
      const auto first = all.find(line);
      ASSERT_NE(first, std::string::npos) << line;
      EXPECT_EQ(all.find(line, first + 1), std::string::npos) << line;
    }
  // The other callers wait while a file is rotated: each archive ends with
  // the item that took it to split, none after it.
  for (const auto& n : Names(dir)) {
    if (n == "log") continue;
    const std::string text = Gunzip(dir / n);
    // Items start with "- " at the line's beginning and attribute lines with blanks, so this finds
    // the last item. lastItem + 1 is the size of the file before it: an item starting at 3950 and
    // ending at 4040 passes, another one after it would start at 4040 and fail.
    const auto lastItem = text.rfind("\n- ");
    ASSERT_NE(lastItem, std::string::npos) << n;
    EXPECT_GE(text.size(), 4000u) << n;
    EXPECT_LT(lastItem + 1, 4000u) << n;
  }
}

}  // namespace
