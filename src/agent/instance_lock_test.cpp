#include "agent/instance_lock.h"
#include "agent/staging_dir.h"

#include "support/raised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Another agent: a process that holds the directory's lock until killed.
class OtherAgent {
 public:
  explicit OtherAgent(const fs::path& dir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open((dir / agent::kLockFileName).c_str(), O_RDWR | O_CREAT, 0644);
      const std::string pid = std::to_string(::getpid()) + "\n";
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(fd, pid.data(), pid.size()) > 0 ? 'y' : 'n';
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

// An operator's -status runs as a user of its own, under a umask of its
// own: the agent's lock file and its pid are readable all the same.
TEST(InstanceLock, AnotherUserSeesTheHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  testsupport::TempDir tmp("instance_lock_user");
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path dir = tmp.path() / "logs";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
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

TEST(StagingDir, IsMadeAndLocked) {
  testsupport::TempDir tmp("staging_dir");
  const std::string dn = agent::PrepareStagingDir((tmp.path() / "xfer").string());
  EXPECT_EQ(dn, (tmp.path() / "xfer" / "dn").string());
  EXPECT_TRUE(fs::is_directory(dn));
  EXPECT_EQ(agent::LockHolder(dn), static_cast<long>(::getpid()));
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
