#include "agent/instance_lock.h"
#include "agent/staging_dir.h"

#include "support/raised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

// A directory under tmp that every user may enter and read (as the log
// and staging directories are), with tmp opened to them too.
fs::path OpenToAll(const testsupport::TempDir& tmp, const std::string& name) {
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path dir = tmp.path() / name;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  return dir;
}

// Another process that takes a lock (as `take` does it, in the child) and
// holds it until killed.
class OtherAgent {
 public:
  // Another agent: holds the directory's lock, having written its pid, or
  // not yet.
  explicit OtherAgent(const fs::path& dir, bool writesPid = true)
      : OtherAgent([dir, writesPid] {
          const int fd = ::open((dir / agent::kLockFileName).c_str(), O_RDWR | O_CREAT, 0644);
          const std::string pid = std::to_string(::getpid()) + "\n";
          struct flock lock {};
          lock.l_type = F_WRLCK;
          lock.l_whence = SEEK_SET;
          return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 &&
                 (!writesPid || ::write(fd, pid.data(), pid.size()) > 0);
        }) {}
  explicit OtherAgent(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const char ok = take() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Bound: ends when the test kills it.
      for (;;) ::pause();
    }
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    locked_ = ok == 'y';
  }
  ~OtherAgent() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(InstanceLock, ASecondAgentIsRefusedUntilTheFirstIsGone) {
  testsupport::TempDir tmp("instance_lock");
  const fs::path dir = tmp.path() / "logs";
  fs::create_directories(dir);
  EXPECT_FALSE(agent::LockHolder(dir.string())) << "no lock file yet";

  OtherAgent other(dir);
  ASSERT_TRUE(other.locked());
  EXPECT_EQ(agent::LockHolder(dir.string()), static_cast<long>(other.pid()));
  const auto err = agent::LockDirectory(dir.string());
  EXPECT_EQ(err.message().rfind("another fwagent (pid " + std::to_string(other.pid()) + ") runs with the directory " +
                                     dir.string() + "; stop it first (the service: systemctl stop fwagent), or trace ",
                                 0),
            0u)
      << err.message();
  EXPECT_NE(err.message().find("-debug)"), std::string::npos) << err.message();

  // The kernel releases the lock of a process that ends, however it ends.
  other.Stop();
  EXPECT_FALSE(agent::LockHolder(dir.string()));
  ASSERT_FALSE(agent::LockDirectory(dir.string()));
  EXPECT_EQ(agent::LockHolder(dir.string()), static_cast<long>(::getpid()));
  EXPECT_FALSE(agent::LockDirectory(dir.string())) << "this process holds it already";
  EXPECT_FALSE(agent::LockDirectory(dir.string() + "/./")) << "named another way, it is the same directory";
}

// Whether the agent runs is the lock's word: a holder that has not written
// its pid yet is named 0, and a live pid in a file nobody locks (this
// process's own) names no holder.
TEST(InstanceLock, TheLockAloneSaysWhetherAnAgentRuns) {
  testsupport::TempDir tmp("instance_lock_word");
  const fs::path dir = tmp.path() / "logs";
  fs::create_directories(dir);
  {
    OtherAgent starting(dir, false);
    ASSERT_TRUE(starting.locked());
    EXPECT_EQ(agent::LockHolder(dir.string()), 0L);
    EXPECT_TRUE(agent::LockDirectory(dir.string()));
  }
  std::ofstream(dir / agent::kLockFileName) << ::getpid() << "\n";
  EXPECT_FALSE(agent::LockHolder(dir.string()));
}

// Any user who may read the lock file can take a flock on it through a
// read-only descriptor; that must keep no agent from starting, and a lock
// file left by another user's hand-run agent is replaced by the agent's
// own, which that user can then neither lock nor write.
TEST(InstanceLock, ReadersAndOtherUsersCannotKeepTheAgentOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  testsupport::TempDir tmp("instance_lock_others");
  const fs::path dir = OpenToAll(tmp, "dn");
  const fs::path file = dir / agent::kLockFileName;
  std::ofstream(file) << "4242\n";  // a hand-run agent's, long gone
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  fs::permissions(file, fs::perms(0644));

  OtherAgent reader([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
    const int fd = ::open(file.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  EXPECT_TRUE(reader.locked()) << "the reader holds its flock";

  const auto err = agent::LockDirectory(dir.string());
  reader.Stop();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(agent::LockHolder(dir.string()), static_cast<long>(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The former owner may read the file and sees it locked, but cannot
  // open it for writing, which taking the lock needs.
  const pid_t former = ::fork();
  if (former == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::open(file.c_str(), O_RDWR) >= 0) ::_exit(1);
    const int fd = ::open(file.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ::_exit(fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(former, &status, 0), former);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it could write the file; 2: it did not see the lock; 3: could not become nobody";
}

// An operator's -status runs as a user of its own, under a umask of its
// own: the agent's lock file and its pid are readable all the same.
TEST(InstanceLock, AnotherUserSeesTheHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  testsupport::TempDir tmp("instance_lock_user");
  const fs::path dir = OpenToAll(tmp, "logs");
  const mode_t saved = ::umask(077);
  ASSERT_FALSE(agent::LockDirectory(dir.string()));
  ::umask(saved);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(agent::LockHolder(dir.string()) == static_cast<long>(::getppid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become nobody";
}

TEST(InstanceLock, ALinkPlantedAtTheLockFileIsNotFollowed) {
  testsupport::TempDir tmp("instance_lock_link");
  const fs::path dir = tmp.path() / "dn";
  fs::create_directories(dir);
  fs::create_symlink(tmp.path() / "elsewhere", dir / agent::kLockFileName);
  const auto err = agent::LockDirectory(dir.string());
  EXPECT_NE(err.message().find("the directory " + dir.string() + " cannot be written in"), std::string::npos)
      << err.message();
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

// /proc/self/mountinfo as a service with a private /tmp sees it: systemd
// mounts /tmp/systemd-private-<boot>-<unit>-<random>/tmp over /tmp (and
// the same for /var/tmp), which covers what was mounted under /tmp before
// (here a directory bound there, as a container's manager binds one).
constexpr const char* kBefore =
    "24 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "30 24 0:26 / /srv/xfer\\040dir rw,relatime shared:9 - tmpfs tmpfs rw\n"
    "62 24 0:40 / /tmp rw shared:60 - tmpfs tmpfs rw\n"
    "63 62 254:0 /work/xfer /tmp/xfer rw - ext4 /dev/vda1 rw\n";
constexpr const char* kPrivate =
    "85 62 0:40 /systemd-private-2b1c-fwagent.service-Xq9/tmp /tmp rw - tmpfs tmpfs rw\n"
    "86 24 254:0 /var/tmp/systemd-private-2b1c-fwagent.service-Ab3/tmp /var/tmp rw - ext4 /dev/vda1 rw\n"
    "87 85 0:41 / /tmp/own rw - tmpfs tmpfs rw\n";

TEST(StagingDir, APrivateCopyOfTmpIsFound) {
  struct Case {
    const char* path;
    const char* mount;  // with the private mounts; none without them
  };
  for (const Case c : {Case{"/var/lib/kesa/xfer/dn", ""}, Case{"/tmp/xfer/dn", "/tmp"}, Case{"/tmp", "/tmp"},
                       Case{"/tmp/a/dn", "/tmp"}, Case{"/var/tmp/x/dn", "/var/tmp"}, Case{"/tmpfoo/dn", ""},
                       Case{"/tmp/own/dn", ""}, Case{"/srv/xfer dir/dn", ""}}) {
    EXPECT_EQ(agent::PrivateCopyMount(std::string(kBefore) + kPrivate, c.path), c.mount) << c.path;
    EXPECT_EQ(agent::PrivateCopyMount(kBefore, c.path), "") << c.path;
  }
}

// Made readable to the station server whatever the umask (the unit's is
// 0027), and one that an earlier agent made under its umask is opened.
TEST(StagingDir, IsMadeReadableToOthersAndLocked) {
  testsupport::TempDir tmp("staging_dir");
  const mode_t saved = ::umask(027);
  const std::string dn = agent::PrepareStagingDir((tmp.path() / "xfer").string()).path;
  EXPECT_EQ(dn, (tmp.path() / "xfer" / "dn").string());
  EXPECT_EQ(fs::status(dn).permissions(), fs::perms(0755));
  EXPECT_EQ(agent::LockHolder(dn), static_cast<long>(::getpid()));

  const fs::path earlier = tmp.path() / "earlier" / "dn";
  fs::create_directories(earlier);
  fs::permissions(earlier, fs::perms(0750));
  agent::PrepareStagingDir(earlier.parent_path().string());
  ::umask(saved);
  EXPECT_EQ(fs::status(earlier).permissions(), fs::perms(0755));
}

// The data directory belongs to the station server's user: a staging
// directory this process makes or made goes to that user and group where
// the process may give files away, and stays its own, readable by all,
// where it may not (the packaged unit keeps no CAP_CHOWN, and its system
// call filter would kill the process on chown).
TEST(StagingDir, GoesToTheDataDirectorysOwnerWhereThatIsAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the data directory belongs to another user";
  testsupport::TempDir tmp("staging_dir_owner");
  struct Case {
    const char* name;
    bool mayChown;
    bool madeEarlier;
    uid_t owner;
  };
  for (const Case c : {Case{"made, may chown", true, false, 1000}, Case{"made earlier, may chown", true, true, 1000},
                       Case{"made, may not chown", false, false, 0}}) {
    const fs::path xfer = tmp.path() / c.name;
    fs::create_directories(xfer);
    ASSERT_EQ(::chown(xfer.c_str(), 1000, 1001), 0) << std::strerror(errno);
    if (c.madeEarlier) fs::create_directories(xfer / "dn");
    const pid_t child = ::fork();
    if (child == 0) {
      if (!c.mayChown) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0) _exit(3);
        data[CAP_TO_INDEX(CAP_CHOWN)].effective &= ~CAP_TO_MASK(CAP_CHOWN);
        if (::syscall(SYS_capset, &header, data) != 0) _exit(3);
      }
      try {
        agent::PrepareStagingDir(xfer.string());
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
    struct stat dn {};
    ASSERT_EQ(::lstat((xfer / "dn").c_str(), &dn), 0) << c.name;
    EXPECT_EQ(dn.st_uid, c.owner) << c.name;
    EXPECT_EQ(dn.st_gid, c.owner == 0 ? 0u : 1001u) << c.name;
    EXPECT_EQ(dn.st_mode & 07777, 0755u) << c.name;
  }
}

TEST(StagingDir, RefusedWhereWhatIsStagedCannotBeTrusted) {
  testsupport::TempDir tmp("staging_dir_refused");
  const fs::path root = tmp.path();
  struct Case {
    const char* name;
    std::string dataXfer;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", nullptr, "the station server's data directory (DataXfer) \"\" is not an absolute path"},
      {"relative", "xfer", nullptr, "the station server's data directory (DataXfer) \"xfer\" is not an absolute path"},
      {"link", (root / "linked").string(),
       [&] {
         fs::create_directories(root / "linked");
         fs::create_directories(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", root / "linked" / "dn");
       },
       "the staging directory " + (root / "linked" / "dn").string() + " is a symbolic link"},
      {"group writable", (root / "group").string(),
       [&] {
         fs::create_directories(root / "group" / "dn");
         fs::permissions(root / "group" / "dn", fs::perms(0775));
       },
       "the staging directory " + (root / "group" / "dn").string() +
           " can be written by others than its owner (mode 0775)"},
      {"writable by all", (root / "all").string(),
       [&] {
         fs::create_directories(root / "all" / "dn");
         fs::permissions(root / "all" / "dn", fs::perms(01777));
       },
       "the staging directory " + (root / "all" / "dn").string() +
           " can be written by others than its owner (mode 1777)"},
  };
  for (const Case& c : cases) {
    if (c.make) c.make();
    const auto err = testsupport::Raised([&] { agent::PrepareStagingDir(c.dataXfer); });
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << c.name << ": " << err.message();
  }
  EXPECT_FALSE(fs::exists(root / "elsewhere" / agent::kLockFileName)) << "nothing is written through the link";
}

TEST(StagingDir, ADirectoryThatCannotBeWrittenFailsTheStart) {
  testsupport::TempDir tmp("staging_dir_ro");
  const fs::path ro = tmp.path() / "ro";
  fs::create_directories(ro);
  // Root writes anywhere but on a file system mounted read-only: the
  // staging directory is there, its lock file cannot be made.
  if (::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    const fs::path& p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{ro};
  fs::create_directories(ro / "xfer" / "dn");
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0) << std::strerror(errno);
  const auto err = testsupport::Raised([&] { agent::PrepareStagingDir((ro / "xfer").string()); });
  EXPECT_EQ(err.message(), "the directory " + (ro / "xfer" / "dn").string() +
                               " cannot be written in: Read-only file system");
}

}  // namespace
