#include "agent/staging.h"

#include "support/peers.h"
#include "support/raised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testsupport::PeerReply;
using testsupport::PeerRequest;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StagingTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx.cfg.kesa.DataXfer = (tmp.path() / "xfer").string();
    packages.On("GET", "/pkg/*", [this](const PeerRequest&) { return PeerReply{200, body}; });
  }
  fs::path Dn() const { return tmp.path() / "xfer" / "dn"; }

  testsupport::TempDir tmp{"staging"};
  testsupport::PeerDouble packages;
  agent::Context ctx;
  std::string body = std::string(100000, 'p') + "end";
};

TEST(StagingNames, KeyAndLastElement) {
  EXPECT_EQ(agent::StagingKey("abcdef012345"), "03e9b7b472e0ed41225aebdad3baabde");  // as md5sum gives it
  EXPECT_EQ(agent::LastElement("http://h/a/rom_V1.2"), "rom_V1.2");
  EXPECT_EQ(agent::LastElement("http://h/a/dir//"), "dir");
  EXPECT_EQ(agent::LastElement("plain"), "plain");
}

TEST_F(StagingTest, StagesBodyAndDescription) {
  agent::GetFile(ctx, packages.base() + "/pkg/rom_V1.2", "abcdef012345", "rom_V1.2");
  const std::string key = agent::StagingKey("abcdef012345");
  EXPECT_EQ(Slurp(Dn() / (key + ".body")), body);
  EXPECT_EQ(Slurp(Dn() / (key + ".meta")),
            "{\n    \"name\": \"rom_V1.2\",\n    \"origin_path\": \"rom_V1.2\",\n    \"uuid\": \"abcdef012345\"\n}\n");
  EXPECT_FALSE(fs::exists(Dn() / (key + ".body.tmp")));
  EXPECT_FALSE(fs::exists(Dn() / (key + ".meta.tmp")));
  EXPECT_EQ(fs::status(Dn()).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST_F(StagingTest, DescriptionEscapesLikeThePeers) {
  agent::GetFile(ctx, packages.base() + "/pkg/a<b>&c", "000000000001", "upgrade.diff.vuod_v<2>&\"x\"");
  EXPECT_EQ(Slurp(Dn() / (agent::StagingKey("000000000001") + ".meta")),
            "{\n    \"name\": \"a\\u003cb\\u003e\\u0026c\",\n    \"origin_path\": \"upgrade.diff.vuod_v\\u003c2\\u003e\\u0026\\\"x\\\"\",\n"
            "    \"uuid\": \"000000000001\"\n}\n");
}

TEST_F(StagingTest, SecondStagingDoesNotDownloadButRewritesTheDescription) {
  agent::GetFile(ctx, packages.base() + "/pkg/f", "123456789012", "f");
  const fs::path meta = Dn() / (agent::StagingKey("123456789012") + ".meta");
  std::ofstream(meta) << "stale";
  std::ofstream(fs::path(meta.string() + ".tmp")) << "an older temporary";
  agent::GetFile(ctx, packages.base() + "/pkg/f", "123456789012", "f");
  EXPECT_EQ(packages.Requests().size(), 1u);
  EXPECT_EQ(Slurp(meta), "{\n    \"name\": \"f\",\n    \"origin_path\": \"f\",\n    \"uuid\": \"123456789012\"\n}\n");
}

TEST_F(StagingTest, RefusedDownloadLeavesOnlyTheTemporaryBody) {
  packages.On("GET", "/pkg/missing", [](const PeerRequest&) { return PeerReply{404, "no such package"}; });
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, packages.base() + "/pkg/missing", "999999999999", "m"); });
  EXPECT_EQ(err.message(), "404 Not Found");
  const std::string key = agent::StagingKey("999999999999");
  EXPECT_TRUE(fs::exists(Dn() / (key + ".body.tmp")));
  EXPECT_EQ(fs::file_size(Dn() / (key + ".body.tmp")), 0u);
  EXPECT_FALSE(fs::exists(Dn() / (key + ".body")));
  EXPECT_FALSE(fs::exists(Dn() / (key + ".meta")));
}

TEST_F(StagingTest, RedirectIsFollowed) {
  packages.On("GET", "/moved", [](const PeerRequest&) { return PeerReply{301, "", {{"Location", "/pkg/real"}}}; });
  agent::GetFile(ctx, packages.base() + "/moved", "111111111111", "r");
  EXPECT_EQ(Slurp(Dn() / (agent::StagingKey("111111111111") + ".body")), body);
}

TEST_F(StagingTest, RedirectLoopIsNoPackage) {
  packages.On("GET", "/loop", [](const PeerRequest&) { return PeerReply{302, "", {{"Location", "/loop"}}}; });
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, packages.base() + "/loop", "555555555555", "l"); });
  EXPECT_NE(err.message().find("redirect"), std::string::npos) << err.message();
  EXPECT_EQ(packages.Requests().size(), 11u);  // the first request and ten redirects
  const std::string key = agent::StagingKey("555555555555");
  EXPECT_FALSE(fs::exists(Dn() / (key + ".body")));
  EXPECT_FALSE(fs::exists(Dn() / (key + ".meta")));
}

TEST_F(StagingTest, TruncatedBodyIsNoPackage) {
  testsupport::RawTcpServer cut([](int fd) {
    char buf[4096];
    (void)read(fd, buf, sizeof buf);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'x');
    (void)write(fd, reply.data(), reply.size());
  });
  EXPECT_TRUE(testsupport::Raised([&] { agent::GetFile(ctx, cut.base() + "/pkg", "222222222222", "c"); }));
  const std::string key = agent::StagingKey("222222222222");
  EXPECT_FALSE(fs::exists(Dn() / (key + ".body")));
  EXPECT_FALSE(fs::exists(Dn() / (key + ".meta")));
}

TEST_F(StagingTest, NothingUnderAFinalNameBeforeItIsComplete) {
  const std::string key = agent::StagingKey("333333333333");
  std::atomic<int> stage{0};
  bool sawFinalEarly = true;
  testsupport::RawTcpServer slow([&](int fd) {
    char buf[4096];
    (void)read(fd, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(5000, 'a');
    (void)write(fd, head.data(), head.size());
    stage = 1;
    while (stage != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string rest(5000, 'b');
    (void)write(fd, rest.data(), rest.size());
  });
  std::thread watcher([&] {
    while (stage != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Half the body has been sent: it may only exist as a temporary.
    sawFinalEarly = fs::exists(Dn() / (key + ".body")) || fs::exists(Dn() / (key + ".meta"));
    stage = 2;
  });
  agent::GetFile(ctx, slow.base() + "/pkg", "333333333333", "s");
  watcher.join();
  EXPECT_FALSE(sawFinalEarly);
  EXPECT_EQ(Slurp(Dn() / (key + ".body")), std::string(5000, 'a') + std::string(5000, 'b'));
}

TEST_F(StagingTest, StagingDirectoryThatCannotBeMadeIsRaised) {
  std::ofstream(tmp.path() / "file") << "x";
  ctx.cfg.kesa.DataXfer = (tmp.path() / "file").string();
  EXPECT_TRUE(testsupport::Raised([&] { agent::GetFile(ctx, packages.base() + "/pkg/f", "444444444444", "f"); }));
}

}  // namespace
