// The Debian package, built by scripts/package.sh with the standard tools:
// lintian finds no error in it, it holds the agent, the unit, the
// configuration (a conffile) and the documentation, its dependencies come
// from the libraries the agent links, the unpacked agent runs, and
// systemd-analyze accepts the unit and rates its exposure at 3.0 at most.
// The package stays in PACKAGE_DIR for the test under a real systemd.
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Package, BuildsCleanHoldsItsFilesAndItsUnitVerifies) {
  testsupport::TempDir tmp("package");
  const fs::path out = PACKAGE_DIR;
  // Only this build's package is left there.
  fs::remove_all(out);
  const auto built = testsupport::RunProcess({SOURCE_DIR "/scripts/package.sh", out.string()}, SOURCE_DIR, {}, 20min);
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  const std::string arch = testsupport::RunProcess({"/usr/bin/dpkg", "--print-architecture"}).out;
  const std::string version = std::regex_replace(Read(SOURCE_DIR "/debian/changelog"),
                                                 std::regex(R"(^fwagent \(([^)]+)\)[^]*$)"), "$1");
  // The package's version carries the build (its time and commit), so that
  // a later build upgrades an earlier one.
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << built.out;
  EXPECT_TRUE(std::regex_match(deb.filename().string(),
                               std::regex("fwagent_" + std::regex_replace(version, std::regex(R"(\.)"), "\\.") +
                                          R"(\+git[0-9]{14}\.[0-9a-f]+_)" + arch.substr(0, arch.find('\n')) +
                                          R"(\.deb)")))
      << deb;

  const auto lint = testsupport::RunProcess({"/usr/bin/lintian", "--fail-on", "error", deb.string()}, "", {}, 5min);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out.find("\nE: "), std::string::npos) << lint.out;
  EXPECT_NE(lint.out.rfind("E: ", 0), 0u) << lint.out;

  const fs::path root = tmp.path() / "root";
  ASSERT_EQ(testsupport::RunProcess({"/usr/bin/dpkg-deb", "-x", deb.string(), root.string()}).status, 0);
  ASSERT_EQ(testsupport::RunProcess({"/usr/bin/dpkg-deb", "-e", deb.string(), (tmp.path() / "control").string()}).status, 0);
  for (const char* f : {"usr/bin/fwagent", "lib/systemd/system/fwagent.service", "etc/fwagent/fwagent.yaml",
                        "usr/share/doc/fwagent/README.md.gz", "usr/share/doc/fwagent/copyright",
                        "usr/share/man/man1/fwagent.1.gz"})
    EXPECT_TRUE(fs::exists(root / f)) << f;
  EXPECT_EQ(Read(tmp.path() / "control" / "conffiles"), "/etc/fwagent/fwagent.yaml\n");
  // The dependencies are those of the linked libraries, found by
  // dpkg-shlibdeps.
  const std::string control = Read(tmp.path() / "control" / "control");
  for (const char* lib : {"libcurl4", "libmariadb3", "libsystemd0", "libyaml-cpp0.7", "libdw1"})
    EXPECT_NE(control.find(lib), std::string::npos) << lib << "\n" << control;
  // The unit is enabled and started by the maintainer scripts.
  EXPECT_NE(Read(tmp.path() / "control" / "postinst").find("fwagent.service"), std::string::npos);

  const auto ver = testsupport::RunProcess({(root / "usr/bin/fwagent").string(), "-version"});
  EXPECT_EQ(ver.status, 0) << ver.err;
  EXPECT_TRUE(std::regex_match(ver.out, std::regex("V" + version + "\\.[0-9a-f]+\n"))) << ver.out;

  // systemd-analyze checks that the unit's program exists: the unpacked
  // /usr/bin is laid over the host's in a mount namespace of its own, and
  // man finds the package's page for Documentation=.
  const fs::path unit = root / "lib/systemd/system/fwagent.service";
  EXPECT_NE(Read(unit).find("\nExecStart=/usr/bin/fwagent -conf /etc/fwagent/fwagent.yaml\n"), std::string::npos);
  const std::string script = "mount -t overlay overlay -o lowerdir=" + (root / "usr/bin").string() +
                             ":/usr/bin /usr/bin && exec systemd-analyze verify " + unit.string();
  const auto verify = testsupport::RunProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, "",
                                              {"MANPATH=" + (root / "usr/share/man").string()}, 2min);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "") << "a warning about the unit";

  // What the unit leaves the agent, as systemd rates it (0 to 10; the
  // unit's comments say why each restriction stops where it does).
  const auto security = testsupport::RunProcess({"/usr/bin/systemd-analyze", "security", "--offline=true", unit.string()});
  std::smatch level;
  ASSERT_TRUE(std::regex_search(security.out, level, std::regex("Overall exposure level for fwagent.service: ([0-9.]+)")))
      << security.out << security.err;
  EXPECT_LE(std::stod(level[1]), 3.0) << security.out;
}

}  // namespace
