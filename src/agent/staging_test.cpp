/*
 * Runs downloads through agent::GetFile, largely against servers inside the test process, then
 * checks what is left in the staging directory and what the raised error says. A staged package is
 * two files named by the StagingKey of GetFile's third argument, ".body" and ".meta", and each has
 * a ".tmp" name that must be gone afterwards. PeerDouble answers by route and records its
 * requests, so a test can count them; RawTcpServer hands the test the bare socket, for replies
 * that are cut, stalled, oversized or endless. A derived fixture adds a TLS server beside the
 * plain one. The StagingNames tests cover the pure string helpers and need neither server nor
 * directory.
 */
#include "agent/staging.h"

#include "common/fdio.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/raised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testsupport::PeerReply;
using testsupport::PeerRequest;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails for a missing file as well as for a wrong one.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own temporary tree and package server. The data directory "xfer" is named
// but not created, so GetFile has to make it together with "dn" below it.
class StagingTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx.cfg.kesa.DataXfer = (tmp.path() / "xfer").string();
    // The handler copies body when a request comes in, not when the route is registered. Routes
    // that a test adds later stand beside this one.
    packages.On("GET", "/pkg/*", [this](const PeerRequest&) { return PeerReply{200, body}; });
  }
  fs::path Dn() const { return tmp.path() / "xfer" / "dn"; }

  testsupport::TempDir tmp{"staging"};
  testsupport::PeerDouble packages;
  agent::Context ctx;
  // 100003 bytes, with a tail unlike the filling, so that a lost or misplaced end shows in the
  // comparison.
  std::string body = std::string(100000, 'p') + "end";
};

TEST(StagingNames, KeyAndLastElement) {
  EXPECT_EQ(agent::StagingKey("abcdef012345"), "03e9b7b472e0ed41225aebdad3baabde");  // as md5sum gives it
  // The text after the last slash, once trailing slashes are dropped: "dir//" gives "dir" and not
  // an empty name. Text without a slash comes back whole.
  EXPECT_EQ(agent::LastElement("http://h/a/rom_V1.2"), "rom_V1.2");
  EXPECT_EQ(agent::LastElement("http://h/a/dir//"), "dir");
  EXPECT_EQ(agent::LastElement("plain"), "plain");
}

TEST_F(StagingTest, StagesBodyAndDescription) {
  agent::GetFile(ctx, packages.base() + "/pkg/rom_V1.2", "abcdef012345", "rom_V1.2");
  const std::string key = agent::StagingKey("abcdef012345");
  EXPECT_EQ(Slurp(Dn() / (key + ".body")), body);
  // Compared byte for byte: four-space indent, members in name order and a final newline. "name"
  // is the URL's last element and "origin_path" is GetFile's fourth argument; they are equal here,
  // and DescriptionEscapesLikeThePeers tells them apart.
  EXPECT_EQ(Slurp(Dn() / (key + ".meta")),
            "{\n    \"name\": \"rom_V1.2\",\n    \"origin_path\": \"rom_V1.2\",\n    \"uuid\": \"abcdef012345\"\n}\n");
  EXPECT_FALSE(fs::exists(Dn() / (key + ".body.tmp")));
  EXPECT_FALSE(fs::exists(Dn() / (key + ".meta.tmp")));
  // Masked to the owner's bits, so this checks only that the owner can read, write and enter the
  // directory.
  EXPECT_EQ(fs::status(Dn()).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

// The station server reads what is staged, under a user of its own: the
// files are 0644 whatever the umask the agent runs under.
TEST_F(StagingTest, StagedFilesAre0644WhateverTheUmask) {
  // Under this umask a file created as 0644 would come out as 0600, so the mode must be set
  // regardless of the umask. The umask belongs to the whole process, hence the restore before the
  // checks.
  const mode_t saved = ::umask(077);
  agent::GetFile(ctx, packages.base() + "/pkg/rom_V1.2", "abcdef012345", "rom_V1.2");
  ::umask(saved);
  const std::string key = agent::StagingKey("abcdef012345");
  for (const std::string& name : {key + ".body", key + ".meta"})
    EXPECT_EQ(fs::status(Dn() / name).permissions(), fs::perms(0644)) << name;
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
  // Spoils the finished description and leaves an old temporary beside it. The second call must
  // replace the first and must not stumble over the second.
  std::ofstream(meta) << "stale";
  std::ofstream(fs::path(meta.string() + ".tmp")) << "an older temporary";
  agent::GetFile(ctx, packages.base() + "/pkg/f", "123456789012", "f");
  // One request for two calls: the body already staged under this key was used again.
  EXPECT_EQ(packages.Requests().size(), 1u);
  EXPECT_EQ(Slurp(meta), "{\n    \"name\": \"f\",\n    \"origin_path\": \"f\",\n    \"uuid\": \"123456789012\"\n}\n");
}

TEST_F(StagingTest, RefusedDownloadLeavesNoFile) {
  packages.On("GET", "/pkg/missing", [](const PeerRequest&) { return PeerReply{404, "no such package"}; });
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, packages.base() + "/pkg/missing", "999999999999", "m"); });
  // The message is the status alone; the reply's own text, "no such package", is not in it.
  EXPECT_EQ(err.message(), "404 Not Found");
  // is_empty throws when the directory does not exist, so a pass also shows that "dn" was made
  // although the download failed.
  EXPECT_TRUE(fs::is_empty(Dn())) << "no body, no temporary, no description";
}

TEST_F(StagingTest, RedirectIsFollowed) {
  // The Location is relative and must be resolved against the server that sent it. The file name
  // does not change with the redirect, since the key comes from the third argument and not from
  // the URL.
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
    // The head announces 1000 bytes and only 400 follow. Without a check against the announced
    // length the short body would pass for a whole package.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'x');
    (void)write(fd, reply.data(), reply.size());
  });
  EXPECT_TRUE(testsupport::Raised([&] { agent::GetFile(ctx, cut.base() + "/pkg", "222222222222", "c"); }));
  const std::string key = agent::StagingKey("222222222222");
  EXPECT_FALSE(fs::exists(Dn() / (key + ".body")));
  EXPECT_FALSE(fs::exists(Dn() / (key + ".meta")));
}

TEST_F(StagingTest, NothingUnderAFinalNameBeforeItIsComplete) {
  // Two threads take turns through stage: the server sends half the body and sets 1, the watcher
  // looks at the directory and sets 2, and the server sends the rest. The look therefore falls in
  // the middle of the download, without relying on timing.
  const std::string key = agent::StagingKey("333333333333");
  std::atomic<int> stage{0};
  // Starts as true, so the test fails unless the watcher really looked. It needs no atomic: it is
  // read only after the join.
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
  // GetFile blocks the test's own thread until the body is complete, so the look has to come from
  // another one.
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
  // A regular file stands where the data directory should be, so no "dn" can be made below it.
  std::ofstream(tmp.path() / "file") << "x";
  ctx.cfg.kesa.DataXfer = (tmp.path() / "file").string();
  EXPECT_TRUE(testsupport::Raised([&] { agent::GetFile(ctx, packages.base() + "/pkg/f", "444444444444", "f"); }));
}

TEST(StagingNames, UrlsAreShownWithoutCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const Case c : {Case{"https://h/a/rom_V1?X-Amz-Signature=abc&t=1", "https://h/a/rom_V1"},
                       Case{"https://user:pw@h:8443/p#frag", "https://h:8443/p"},
                       Case{"http://tok@h/p?q=1", "http://h/p"},
                       Case{"http://h/p@q/x", "http://h/p@q/x"},  // an '@' in the path is no user
                       Case{"http://user@h", "http://h"},
                       Case{"plain/name?x=1", "plain/name"}}) {
    EXPECT_EQ(agent::ShownUrl(c.url), c.shown) << c.url;
  }
}

TEST_F(StagingTest, OnlyHttpAndHttpsAreSpoken) {
  for (const std::string& url : {std::string("file:///etc/hostname"), std::string("gopher://127.0.0.1:1/x"),
                                std::string("dict://127.0.0.1:1/x")}) {
    const auto err = testsupport::Raised([&] { agent::GetFile(ctx, url, "121212121212", "x"); });
    ASSERT_TRUE(err) << url;
    EXPECT_NE(err.message().find("Protocol"), std::string::npos) << err.message();
  }
  // The same limit must hold for a redirect's target: the first URL here is plain HTTP and passes,
  // and only the Location names another scheme.
  packages.On("GET", "/to-file", [](const PeerRequest&) { return PeerReply{302, "", {{"Location", "file:///etc/hostname"}}}; });
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, packages.base() + "/to-file", "121212121212", "x"); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Protocol"), std::string::npos) << err.message();
  EXPECT_TRUE(fs::is_empty(Dn()));
}

TEST_F(StagingTest, ErrorsAndLogsNameTheUrlWithoutItsQuery) {
  const auto err = testsupport::Raised([&] {
    agent::GetFile(ctx, "http://who:pw@127.0.0.1:1/pkg/rom_V1?sig=s3cret", "131313131313", "x");
  });
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the reason
  // after the colon is left open, as it depends on how the connection fails.
  EXPECT_EQ(err.message().rfind("get http://127.0.0.1:1/pkg/rom_V1: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
}

// A package server that sends its head and the first bytes of the body,
// then nothing, until the client gives up.
TEST_F(StagingTest, StalledDownloadEnds) {
  ctx.downloadStall = std::chrono::seconds(1);  // five minutes in production
  testsupport::RawTcpServer stalled([](int fd) {
    char buf[4096];
    (void)read(fd, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x');
    (void)write(fd, head.data(), head.size());
    // Keeps the connection open until the client closes it. Returning at once would end the body
    // early, which is the case of TruncatedBodyIsNoPackage and not a stall.
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, stalled.base() + "/pkg", "141414141414", "s"); });
  EXPECT_NE(err.message().find("Operation too slow"), std::string::npos) << err.message();
  EXPECT_TRUE(fs::is_empty(Dn()));
}

TEST_F(StagingTest, PackageOverMaxPackageBytesFailsAndLeavesNoFile) {
  ctx.cfg.MaxPackageBytes = 1000;
  struct Case {
    const char* name;
    std::string reply;
    bool fits;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // With a limit of 1000, a body of 1001 bytes fails and one of 1000 passes. "Announced" can be
  // refused from its Content-Length; "Unannounced" ends only with the connection, so its size
  // shows only as the bytes arrive.
  for (const Case& c : {Case{"Announced", head + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'a'), false},
                        Case{"Unannounced", head + "\r\n" + std::string(1001, 'a'), false},
                        Case{"Exactly", head + "\r\n" + std::string(1000, 'a'), true}}) {
    testsupport::RawTcpServer server([&](int fd) {
      char buf[4096];
      (void)read(fd, buf, sizeof buf);
      (void)write(fd, c.reply.data(), c.reply.size());
    });
    // The case that fits gets a key of its own, "151515151501"; the two refused ones share
    // "151515151500", which works because neither may leave a body behind.
    const std::string sendFn = std::string("1515151515") + (c.fits ? "01" : "00");
    const auto err = testsupport::Raised([&] { agent::GetFile(ctx, server.base() + "/pkg", sendFn, "p"); });
    const std::string key = agent::StagingKey(sendFn);
    if (c.fits) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(fs::file_size(Dn() / (key + ".body")), 1000u);
    } else {
      EXPECT_EQ(err.message(), "get " + server.base() + "/pkg: the package is larger than max_package_bytes (1000 bytes)")
          << c.name;
      EXPECT_FALSE(fs::exists(Dn() / (key + ".body.tmp"))) << c.name;
      EXPECT_FALSE(fs::exists(Dn() / (key + ".body"))) << c.name;
    }
  }
}

TEST_F(StagingTest, ReplyOtherThan200IsReadNoFurtherThan64KiB) {
  // Written by the server's thread and read by the test while that thread may still be sending,
  // hence atomic.
  std::atomic<std::size_t> sent{0};
  testsupport::RawTcpServer endless([&](int fd) {
    char buf[4096];
    (void)read(fd, buf, sizeof buf);
    const std::string head = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
    (void)common::SendAll(fd, head);
    const std::string chunk(1 << 16, 'e');
    // Bound: 1 GiB, or until the client has gone.
    while (sent < (std::size_t{1} << 30) && common::SendAll(fd, chunk)) sent += chunk.size();
  });
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, endless.base() + "/pkg", "161616161616", "e"); });
  EXPECT_EQ(err.message(), "404 Not Found");
  // sent counts what the socket accepted, including bytes that wait in buffers and are never read
  // by the agent. The bound is therefore 64 MiB, far above the 64 KiB limit yet far below the 1
  // GiB the server would send.
  EXPECT_LT(sent.load(), std::size_t{64} << 20) << "the agent stopped reading long before";
  EXPECT_TRUE(fs::is_empty(Dn()));
}

TEST_F(StagingTest, LinkPlantedAtATemporaryNameIsNotFollowed) {
  const std::string key = agent::StagingKey("171717171717");
  // The directory is made ahead of GetFile so that the links are in place before the first
  // download. Opening a temporary name through its link would overwrite the victim file.
  fs::create_directories(Dn());
  std::ofstream(tmp.path() / "victim-body") << "precious";
  std::ofstream(tmp.path() / "victim-meta") << "precious too";
  fs::create_symlink(tmp.path() / "victim-body", Dn() / (key + ".body.tmp"));
  fs::create_symlink(tmp.path() / "victim-meta", Dn() / (key + ".meta.tmp"));
  agent::GetFile(ctx, packages.base() + "/pkg/f", "171717171717", "f");
  EXPECT_EQ(Slurp(tmp.path() / "victim-body"), "precious");
  EXPECT_EQ(Slurp(tmp.path() / "victim-meta"), "precious too");
  EXPECT_EQ(Slurp(Dn() / (key + ".body")), body);
  // Slurp follows links, so the right content alone would not show that the final name is a file
  // of its own.
  EXPECT_FALSE(fs::is_symlink(Dn() / (key + ".body")));
  EXPECT_NE(Slurp(Dn() / (key + ".meta")).find("\"uuid\": \"171717171717\""), std::string::npos);
}

// HTTPS package servers with a certificate made by the test: one the
// machine does not trust is refused; one it is told to trust serves, but
// may not redirect back to plain HTTP.
class HttpsStagingTest : public StagingTest {
 protected:
  // The base set-up comes first, as it names the data directory and registers the plain HTTP route
  // that "/down" points to. A failed ASSERT here skips the test's body but not TearDown.
  void SetUp() override {
    StagingTest::SetUp();
    cert = (tmp.path() / "cert.pem").string();
    key = (tmp.path() / "key.pem").string();
    // Self-signed, with the address as subjectAltName because the client connects by IP address
    // and checks the certificate against it. "-nodes" leaves the key unencrypted, so the server
    // can load it without a passphrase.
    const auto made = testsupport::RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                               "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                               "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    ASSERT_TRUE(server->is_valid());
    server->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
    server->Get("/down", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", packages.base() + "/pkg/plain");
    });
    // Bound before the thread starts, so that the port is known when Base() is first used.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  // The checks cover a SetUp that stopped halfway, with no server or no thread yet. The order
  // matters: stop makes listen_after_bind return, join then waits for that, and a std::thread
  // destroyed while still joinable would end the process.
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port); }

  std::string cert, key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
};

TEST_F(HttpsStagingTest, UntrustedCertificateIsRefused) {
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, Base() + "/pkg", "181818181818", "t"); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
  EXPECT_TRUE(fs::is_empty(Dn()));
}

TEST_F(HttpsStagingTest, TrustedServerServesButNeverRedirectsBackToHttp) {
  // A self-signed certificate is its own issuer, so the same file serves as the CA file.
  ctx.downloadCaFile = cert;
  agent::GetFile(ctx, Base() + "/pkg", "191919191919", "t");
  EXPECT_EQ(Slurp(Dn() / (agent::StagingKey("191919191919") + ".body")), body);

  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, Base() + "/down", "202020202020", "d"); });
  // The refusal names the target by scheme, host and port only; its path, "/pkg/plain", is left
  // out.
  EXPECT_EQ(err.message(), "get " + Base() + "/down: redirect from https to http://127.0.0.1:" +
                               std::to_string(packages.port()) + " refused");
  // Shows that the redirect was refused before any request was sent. The earlier successful
  // download does not count here, since it went to the TLS server.
  EXPECT_TRUE(packages.Requests().empty()) << "nothing went out over plain HTTP";
  EXPECT_FALSE(fs::exists(Dn() / (agent::StagingKey("202020202020") + ".body")));
}

}  // namespace
