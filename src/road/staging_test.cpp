#include "road/staging.h"

#include "common/fdio.h"
#include "support/capture_handler.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/raised.h"
#include "support/tempdir.h"

#include "peers/curl_easy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// The station server reads what is staged, under a user of its own: the
// files are 0644 and the directories made on the way 0755 whatever the
// umask the agent runs under.
TEST_F(StagingTest, StagedFilesAre0644WhateverTheUmask) {
  ctx.cfg.kesa.DataXfer = (tmp.path() / "site" / "xfer").string();
  fs::create_directories(tmp.path() / "site");
  const mode_t saved = ::umask(077);
  agent::GetFile(ctx, packages.base() + "/pkg/rom_V1.2", "abcdef012345", "rom_V1.2");
  ::umask(saved);
  const fs::path dn = tmp.path() / "site" / "xfer" / "dn";
  const std::string key = agent::StagingKey("abcdef012345");
  for (const std::string& name : {key + ".body", key + ".meta", key + ".origin"})
    EXPECT_EQ(fs::status(dn / name).permissions(), fs::perms(0644)) << name;
  for (const fs::path& dir : {dn.parent_path(), dn}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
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

TEST_F(StagingTest, RedirectIsFollowed) {
  packages.On("GET", "/moved", [](const PeerRequest&) { return PeerReply{301, "", {{"Location", "/pkg/real"}}}; });
  agent::GetFile(ctx, packages.base() + "/moved", "111111111111", "r");
  EXPECT_EQ(Slurp(Dn() / (agent::StagingKey("111111111111") + ".body")), body);
}

// A download that fails leaves nothing staged: no body, no temporary, no
// description.
struct FailedDownload {
  const char* name;
  // Sets the failure up; the package's URL.
  std::function<std::string(testsupport::PeerDouble&, std::unique_ptr<testsupport::RawTcpServer>&)> arrange;
  const char* error;       // what the raised error says (a part of it)
  std::size_t requests;    // the package server's requests (0: another server's)
};
void PrintTo(const FailedDownload& c, std::ostream* os) { *os << c.name; }

class FailedDownloadTest : public StagingTest, public testing::WithParamInterface<FailedDownload> {};

TEST_P(FailedDownloadTest, LeavesNoFile) {
  std::unique_ptr<testsupport::RawTcpServer> raw;
  const std::string url = GetParam().arrange(packages, raw);
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, url, "999999999999", "m"); });
  EXPECT_NE(err.message().find(GetParam().error), std::string::npos) << err.message();
  EXPECT_EQ(packages.Requests().size(), GetParam().requests);
  EXPECT_TRUE(fs::is_empty(Dn())) << "no body, no temporary, no description";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedDownloadTest,
    testing::Values(
        FailedDownload{"Refused",
                       [](testsupport::PeerDouble& p, auto&) {
                         p.On("GET", "/pkg/missing", [](const PeerRequest&) { return PeerReply{404, "no such package"}; });
                         return p.base() + "/pkg/missing";
                       },
                       "404 Not Found", 1},
        // The first request and ten redirects.
        FailedDownload{"RedirectLoop",
                       [](testsupport::PeerDouble& p, auto&) {
                         p.On("GET", "/loop", [](const PeerRequest&) { return PeerReply{302, "", {{"Location", "/loop"}}}; });
                         return p.base() + "/loop";
                       },
                       "redirect", 11},
        // 400 bytes of the 1000 announced, then the connection closes.
        FailedDownload{"TruncatedBody",
                       [](testsupport::PeerDouble&, std::unique_ptr<testsupport::RawTcpServer>& raw) {
                         raw = std::make_unique<testsupport::RawTcpServer>([](int fd) {
                           char buf[4096];
                           (void)read(fd, buf, sizeof buf);
                           const std::string reply =
                               "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'x');
                           (void)write(fd, reply.data(), reply.size());
                         });
                         return raw->base() + "/pkg";
                       },
                       "transfer closed with 600 bytes remaining to read", 0}),
    [](const auto& tc) { return std::string(tc.param.name); });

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
  EXPECT_EQ(err.message().rfind("get http://127.0.0.1:1/pkg/rom_V1: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
}

// Start-up opens the staging directory and every file of it is reached
// through that: a directory swapped for a link afterwards is not followed.
TEST_F(StagingTest, DirectorySwappedForALinkAfterStartUpIsNotFollowed) {
  fs::create_directories(Dn());
  ctx.stagingDirFd = ::open(Dn().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(ctx.stagingDirFd, 0);
  const fs::path moved = tmp.path() / "xfer" / "dn.moved", elsewhere = tmp.path() / "elsewhere";
  fs::rename(Dn(), moved);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, Dn());
  const auto err =
      testsupport::Raised([&] { agent::GetFile(ctx, packages.base() + "/pkg/rom_V1.2", "171717171717", "rom_V1.2"); });
  ::close(ctx.stagingDirFd);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was written through the link";
  const std::string key = agent::StagingKey("171717171717");
  EXPECT_EQ(Slurp(moved / (key + ".body")), body);
  EXPECT_TRUE(fs::exists(moved / (key + ".meta")));
}

// A pre-signed URL's query stays in the request: the description, the
// recorded origin and the debug log (all readable by others) never hold it.
TEST_F(StagingTest, QueryOfASignedUrlIsWrittenNowhere) {
  qlog_testing::CaptureHandler& log = qlog_testing::Capture();
  qlog::Debug(true);
  agent::GetFile(ctx, packages.base() + "/pkg/rom_V1.2?sig=s3cret", "151515151515", "rom_V1.2");
  qlog::Debug(false);
  ASSERT_EQ(packages.Requests().size(), 1u);
  EXPECT_NE(packages.Requests()[0].target.find("sig=s3cret"), std::string::npos) << "the request keeps it";
  const std::string key = agent::StagingKey("151515151515");
  EXPECT_EQ(Slurp(Dn() / (key + ".meta")),
            "{\n    \"name\": \"rom_V1.2\",\n    \"origin_path\": \"rom_V1.2\",\n    \"uuid\": \"151515151515\"\n}\n");
  EXPECT_EQ(Slurp(Dn() / (key + ".origin")), packages.base() + "/pkg/rom_V1.2\n");
  const auto items = log.items();
  EXPECT_GE(items.size(), 2u);
  for (const auto& item : items) EXPECT_EQ(item.text.find("s3cret"), std::string::npos) << item.text;
}

// Two packages of one file name share a send name and so a staged body:
// the second URL's item fails and names both URLs, and the first
// package's body is neither relayed as the second nor replaced. The same
// URL signed anew is the same package.
TEST_F(StagingTest, StagedBodyOfAnotherUrlIsRefused) {
  const std::string key = agent::StagingKey("161616161616");
  agent::GetFile(ctx, packages.base() + "/pkg/hwA/app_2.0?sig=1", "161616161616", "app_2.0");
  const std::string meta = Slurp(Dn() / (key + ".meta"));
  body = "the other package";
  const auto err =
      testsupport::Raised([&] { agent::GetFile(ctx, packages.base() + "/pkg/hwB/app_2.0", "161616161616", "app_2.0"); });
  EXPECT_NE(err.message().find("was downloaded from " + packages.base() + "/pkg/hwA/app_2.0, not from " +
                               packages.base() + "/pkg/hwB/app_2.0"),
            std::string::npos)
      << err.message();
  EXPECT_EQ(Slurp(Dn() / (key + ".body")), std::string(100000, 'p') + "end");
  EXPECT_EQ(Slurp(Dn() / (key + ".meta")), meta);
  EXPECT_FALSE(testsupport::Raised(
      [&] { agent::GetFile(ctx, packages.base() + "/pkg/hwA/app_2.0?sig=2", "161616161616", "app_2.0"); }));
  EXPECT_EQ(packages.Requests().size(), 1u);

  // A body staged before origins were kept is taken by the first URL that
  // asks for it, and from then on held to it.
  fs::remove(Dn() / (key + ".origin"));
  EXPECT_FALSE(testsupport::Raised(
      [&] { agent::GetFile(ctx, packages.base() + "/pkg/hwB/app_2.0", "161616161616", "app_2.0"); }));
  EXPECT_EQ(Slurp(Dn() / (key + ".origin")), packages.base() + "/pkg/hwB/app_2.0\n");
  EXPECT_EQ(packages.Requests().size(), 1u);
}

// Package servers that are slow in each phase of a download, with the
// bounds shrunk from minutes to a second: a slow link that keeps its rate
// finishes; a trickle, a stall and a reply that never comes end.
struct SlowCase {
  const char* name;
  std::function<void(int fd)> serve;  // the package server's side of one connection
  const char* error;                  // nullptr: the package is staged
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

// Reads the request's head; false when the client went away first.
bool ReadRequest(int fd) {
  std::string head;
  char buf[4096];
  // Bound: a request head of 64 KiB.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Sends `total` bytes in pieces of `piece` with `pause` between them,
// after the head; ends early when the client has gone.
void Drip(int fd, std::size_t total, std::size_t piece, std::chrono::milliseconds pause) {
  if (!ReadRequest(fd)) return;
  if (!common::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) return;
  // Bound: the body's pieces, or the client gone.
  for (std::size_t sent = 0; sent < total; sent += piece) {
    if (!common::SendAll(fd, std::string(std::min(piece, total - sent), 'd'))) return;
    std::this_thread::sleep_for(pause);
  }
}

class SlowDownloadTest : public StagingTest, public testing::WithParamInterface<SlowCase> {};

TEST_P(SlowDownloadTest, EndsOnlyWhenTooSlow) {
  const SlowCase& c = GetParam();
  ctx.downloadWindow = std::chrono::seconds(1);  // five minutes in production
  ctx.downloadHeadTimeout = std::chrono::seconds(1);  // a minute
  ctx.cfg.DownloadMinRate = 1024;
  testsupport::RawTcpServer server(c.serve);
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, server.base() + "/pkg", "141414141414", "s"); });
  if (c.error == nullptr) {
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(fs::exists(Dn() / (agent::StagingKey("141414141414") + ".body")));
  } else {
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_TRUE(fs::is_empty(Dn())) << "no validator, nothing to resume";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlowDownloadTest,
    testing::Values(
        // 4,000 bytes/s for three seconds: four times the least rate.
        SlowCase{"SlowLinkKeepingItsRateFinishes", [](int fd) { Drip(fd, 12000, 400, std::chrono::milliseconds(100)); },
                 nullptr},
        // 20 bytes/s: more than nothing, far less than the least rate.
        SlowCase{"TrickleEnds", [](int fd) { Drip(fd, 1000, 2, std::chrono::milliseconds(100)); },
                 "less than 1024 bytes/s (download_min_rate) over 1 s"},
        SlowCase{"StallInTheMiddleEnds",
                 [](int fd) {
                   if (!ReadRequest(fd)) return;
                   (void)common::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
                   char buf[4096];
                   while (read(fd, buf, sizeof buf) > 0) {
                   }
                 },
                 "less than 1024 bytes/s"},
        SlowCase{"NoReplyEnds",
                 [](int fd) {
                   char buf[4096];
                   while (read(fd, buf, sizeof buf) > 0) {
                   }
                 },
                 "no reply within 1 s of the request"},
        // A head that never ends: a field every 200 ms.
        SlowCase{"TricklingHeadEnds",
                 [](int fd) {
                   if (!ReadRequest(fd) || !common::SendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
                   // Bound: 100 fields, or the client gone.
                   for (int i = 0; i < 100 && common::SendAll(fd, "X-Wait: " + std::to_string(i) + "\r\n"); ++i)
                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 },
                 "no reply within 1 s of the request"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A server whose queue of connections is full: the kernel drops further
// connection attempts, so connecting hangs until the client's bound.
TEST_F(StagingTest, ConnectingIsBounded) {
  ctx.downloadConnectTimeout = std::chrono::seconds(1);  // 30 s in production
  int port = 0;
  const int listener = common::ListenLoopback(0, &port);
  ASSERT_GE(listener, 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto err = testsupport::Raised([&] {
    agent::GetFile(ctx, "http://127.0.0.1:" + std::to_string(port) + "/pkg", "141414141415", "s");
  });
  close(filler);
  close(listener);
  const auto* curl = err.as<agent::CurlError>();
  ASSERT_NE(curl, nullptr) << err.message();
  EXPECT_EQ(curl->code(), CURLE_OPERATION_TIMEDOUT) << err.message();
  EXPECT_NE(err.message().find("Failed to connect"), std::string::npos) << err.message();
}

// --- resuming a download cut short ---------------------------------------

// The package of the resume tests: 1,000 bytes that differ all along, so
// that a piece appended at the wrong place shows.
std::string Package() {
  std::string p;
  for (int i = 0; p.size() < 1000; ++i) p += std::to_string(i) + ",";
  return p.substr(0, 1000);
}

std::string Reply(const std::string& status, const std::string& fields, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}
// Announces the whole package and sends its first 400 bytes, then closes.
std::string Cut(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 1000\r\nConnection: close\r\n\r\n" + Package().substr(0, 400);
}
const std::string kETag = "ETag: \"v1\"\r\n";
// The rest of the package from byte `from`, naming its version as the
// first reply did.
std::string Rest(const std::string& range, std::size_t from, const std::string& version = kETag) {
  return Reply("206 Partial Content", "Content-Range: " + range + "\r\n" + version, Package().substr(from));
}
// A Last-Modified is a validator only when it is a second or more before
// the reply's Date.
const std::string kModified = "Last-Modified: Tue, 16 Jun 2026 03:00:00 GMT\r\n";
const std::string kStrongModified = kModified + "Date: Tue, 16 Jun 2026 03:00:01 GMT\r\n";

// A package server that answers each connection with the next reply of
// its script (the last one again once the script is done) and keeps each
// request's head.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  std::string base() const { return server_.base(); }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    std::string head;
    char buf[4096];
    // Bound: a request head of 64 KiB.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lock(mu_);
      reply = replies_[std::min(requests_.size(), replies_.size() - 1)];
      requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
    }
    (void)common::SendAll(fd, reply);
  }

  const std::vector<std::string> replies_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  testsupport::RawTcpServer server_{[this](int fd) { Serve(fd); }};
};

// The value of a field of a request head; empty when it has none.
std::string Field(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const auto at = head.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

class ResumeTest;

struct ResumeCase {
  const char* name;
  std::string first;  // the reply that cuts the package short
  // Done to the data directory and the clock between the two attempts.
  std::function<void(ResumeTest&)> between;
  std::string second;      // the reply to the second attempt
  const char* secondPath;  // of the second attempt's URL
  const char* range;       // the second request's Range ("" none)
  const char* ifRange;     // and If-Range
  const char* error;       // of the second attempt; nullptr: the package is staged
  bool partialKept;        // after a failed second attempt
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeTest : public StagingTest, public testing::WithParamInterface<ResumeCase> {
 protected:
  void SetUp() override {
    StagingTest::SetUp();
    ctx.clock = &clock;
  }

 public:
  fs::path Tmp() const { return Dn() / (key + ".body.tmp"); }
  fs::path Side() const { return Dn() / (key + ".body.resume"); }
  fs::path Victim() const { return tmp.path() / "victim"; }

  // File times are wall-clock data: the fake clock starts at the real time.
  common::FakeClock clock{std::chrono::system_clock::now()};
  const std::string key = agent::StagingKey("252525252525");
};

TEST_P(ResumeTest, SecondAttempt) {
  const ResumeCase& c = GetParam();
  ScriptedServer server({c.first, c.second});
  const std::string url = server.base() + "/pkg/rom_V1?sig=first-s3cret";
  EXPECT_TRUE(testsupport::Raised([&] { agent::GetFile(ctx, url, "252525252525", "rom_V1"); }));
  // What the cut leaves: a partial where the server named the package
  // with a strong ETag or a Last-Modified, nothing else.
  const bool resumable = Field(c.first, "ETag").rfind("\"", 0) == 0 ||
                         (!Field(c.first, "Last-Modified").empty() && !Field(c.first, "Date").empty() &&
                          Field(c.first, "Date") != Field(c.first, "Last-Modified"));
  EXPECT_EQ(fs::exists(Tmp()), resumable);
  EXPECT_EQ(fs::exists(Side()), resumable);
  if (resumable) {
    EXPECT_EQ(Slurp(Side()).find("s3cret"), std::string::npos) << "no credential is stored";
  }
  if (c.between) c.between(*this);
  const std::string victim = fs::exists(Victim()) ? Slurp(Victim()) : "";

  const auto err =
      testsupport::Raised([&] { agent::GetFile(ctx, server.base() + c.secondPath, "252525252525", "rom_V1"); });
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Field(requests[1], "Range"), c.range);
  EXPECT_EQ(Field(requests[1], "If-Range"), c.ifRange);
  const fs::path staged = Dn() / (key + ".body");
  if (c.error == nullptr) {
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(Slurp(staged), Package()) << "byte for byte the package";
    EXPECT_FALSE(fs::exists(Tmp()));
    EXPECT_FALSE(fs::exists(Side()));
  } else {
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(fs::exists(Tmp()), c.partialKept);
    EXPECT_EQ(fs::exists(Side()), c.partialKept);
    if (c.partialKept) {
      EXPECT_EQ(Slurp(Tmp()), Package().substr(0, 400));
    }
  }
  if (!victim.empty()) {
    EXPECT_EQ(Slurp(Victim()), victim) << "a planted link's target is never written";
  }
}

const char* const kSamePath = "/pkg/rom_V1?sig=first-s3cret";

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeTest,
    testing::Values(
        ResumeCase{"PartialContentAppends", Cut(kETag), nullptr, Rest("bytes 400-999/1000", 400), kSamePath,
                   "bytes=400-", "\"v1\"", nullptr, false},
        // The package URL is the whole URL: one signed anew, or with
        // another query, starts over.
        ResumeCase{"OtherQueryStartsOver", Cut(kETag), nullptr, Reply("200 OK", kETag, Package()),
                   "/pkg/rom_V1?sig=second", "", "", nullptr, false},
        // A server that honours Range but not If-Range: the rest of another
        // version is never put behind the kept bytes.
        ResumeCase{"PartialContentOfAnotherVersionIsDropped", Cut(kETag), nullptr,
                   Reply("206 Partial Content", "Content-Range: bytes 400-999/1000\r\nETag: \"v2\"\r\n",
                         Package().substr(400)),
                   kSamePath, "bytes=400-", "\"v1\"", "is not the kept bytes'", false},
        ResumeCase{"NegativeRangeFails", Cut(kETag), nullptr, Rest("bytes 400--2/-1", 400), kSamePath, "bytes=400-",
                   "\"v1\"", "does not continue the 400 bytes kept", false},
        ResumeCase{"LastModifiedServesWithoutETag", Cut(kStrongModified), nullptr,
                   Rest("bytes 400-999/1000", 400, kStrongModified), kSamePath, "bytes=400-",
                   "Tue, 16 Jun 2026 03:00:00 GMT", nullptr, false},
        // Changed within the second of its Last-Modified, the file could
        // change again unseen: such a date is no validator.
        ResumeCase{"LastModifiedOfTheReplysSecondStartsOver",
                   Cut(kModified + "Date: Tue, 16 Jun 2026 03:00:00 GMT\r\n"), nullptr,
                   Reply("200 OK", "", Package()), kSamePath, "", "", nullptr, false},
        ResumeCase{"LastModifiedWithoutADateStartsOver", Cut(kModified), nullptr, Reply("200 OK", "", Package()),
                   kSamePath, "", "", nullptr, false},
        // Only a reply that names the version of the kept bytes is put
        // behind them, and only when it is as long as the first reply said.
        ResumeCase{"PartialContentNamingNoVersionIsDropped", Cut(kETag), nullptr,
                   Rest("bytes 400-999/1000", 400, ""), kSamePath, "bytes=400-", "\"v1\"", "names no version", false},
        ResumeCase{"PartialContentOfAnotherLengthIsDropped", Cut(kETag), nullptr,
                   Reply("206 Partial Content", "Content-Range: bytes 400-1199/1200\r\n" + kETag,
                         Package().substr(400) + std::string(200, 'x')),
                   kSamePath, "bytes=400-", "\"v1\"", "does not continue the 400 bytes kept of 1000", false},
        // An empty 206, or one closed right after its head, continues
        // nothing: the kept bytes are no package and stay a partial.
        ResumeCase{"EmptyPartialContentIsNoPackage", Cut(kETag), nullptr,
                   Reply("206 Partial Content", "Content-Range: bytes 400-999/1000\r\n" + kETag, ""), kSamePath,
                   "bytes=400-", "\"v1\"", "the body ended after 400 of 1000 bytes", true},
        ResumeCase{"PartialContentClosedAfterItsHeadIsNoPackage", Cut(kETag), nullptr,
                   "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\n" + kETag +
                       "Connection: close\r\n\r\n",
                   kSamePath, "bytes=400-", "\"v1\"", "the body ended after 400 of 1000 bytes", true},
        // The package changed, or the server ignores ranges.
        ResumeCase{"WholeReplyStartsOver", Cut(kETag), nullptr, Reply("200 OK", "ETag: \"v2\"\r\n", Package()),
                   kSamePath, "bytes=400-", "\"v1\"", nullptr, false},
        ResumeCase{"NoValidatorStartsOver", Cut(""), nullptr, Reply("200 OK", "", Package()), kSamePath, "", "", nullptr,
                   false},
        ResumeCase{"WeakETagStartsOver", Cut("ETag: W/\"v1\"\r\n"), nullptr, Reply("200 OK", "", Package()), kSamePath,
                   "", "", nullptr, false},
        ResumeCase{"OtherPackageUrlDropsThePartial", Cut(kETag), nullptr, Reply("200 OK", kETag, Package()),
                   "/pkg/rom_V2", "", "", nullptr, false},
        // Bytes past what the side file records were never flushed: after a
        // power cut they may be anything.
        ResumeCase{"BytesPastTheRecordAreNotTrusted", Cut(kETag),
                   [](ResumeTest& w) { std::ofstream(w.Tmp(), std::ios::app) << "garbage after a power cut"; },
                   Rest("bytes 400-999/1000", 400), kSamePath, "bytes=400-", "\"v1\"", nullptr, false},
        ResumeCase{"PartialOf71HoursResumes", Cut(kETag), [](ResumeTest& w) { w.clock.advance(std::chrono::hours(71)); },
                   Rest("bytes 400-999/1000", 400), kSamePath, "bytes=400-", "\"v1\"", nullptr, false},
        ResumeCase{"PartialOf73HoursIsRemoved", Cut(kETag), [](ResumeTest& w) { w.clock.advance(std::chrono::hours(73)); },
                   Reply("200 OK", kETag, Package()), kSamePath, "", "", nullptr, false},
        ResumeCase{"ServerErrorKeepsThePartial", Cut(kETag), nullptr, Reply("503 Service Unavailable", "", "busy"),
                   kSamePath, "bytes=400-", "\"v1\"", "503 Service Unavailable", true},
        ResumeCase{"RangeNotSatisfiableDropsThePartial", Cut(kETag), nullptr,
                   Reply("416 Range Not Satisfiable", "Content-Range: bytes */300\r\n", ""), kSamePath, "bytes=400-",
                   "\"v1\"", "416 Range Not Satisfiable", false},
        ResumeCase{"RangeThatDoesNotContinueFails", Cut(kETag), nullptr, Rest("bytes 0-999/1000", 0), kSamePath,
                   "bytes=400-", "\"v1\"", "does not continue the 400 bytes kept", false},
        ResumeCase{"RangeShortOfThePackageFails", Cut(kETag), nullptr,
                   Reply("206 Partial Content", "Content-Range: bytes 400-899/1000\r\n" + kETag,
                         Package().substr(400, 500)),
                   kSamePath, "bytes=400-", "\"v1\"", "does not continue the 400 bytes kept", false},
        // Links planted at the side file's or the partial's name: the
        // victims are never read or written, the download starts over.
        ResumeCase{"LinkAtTheSideFileIsNotFollowed", Cut(kETag),
                   [](ResumeTest& w) {
                     fs::rename(w.Side(), w.Victim());
                     fs::create_symlink(w.Victim(), w.Side());
                   },
                   Reply("200 OK", kETag, Package()), kSamePath, "", "", nullptr, false},
        ResumeCase{"LinkAtThePartialIsNotFollowed", Cut(kETag),
                   [](ResumeTest& w) {
                     fs::rename(w.Tmp(), w.Victim());
                     fs::create_symlink(w.Victim(), w.Tmp());
                   },
                   Reply("200 OK", kETag, Package()), kSamePath, "", "", nullptr, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A resumed download that is cut again resumes from all the bytes it has
// by then, still asking for the package the first reply named.
TEST_F(StagingTest, ResumedDownloadCutAgainResumesFromAllItHas) {
  ScriptedServer server({Cut(kETag),
                         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\n" + kETag +
                             "Content-Length: 600\r\nConnection: close\r\n\r\n" + Package().substr(400, 300),
                         Rest("bytes 700-999/1000", 700)});
  const std::string url = server.base() + "/pkg/rom_V1";
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_TRUE(testsupport::Raised([&] { agent::GetFile(ctx, url, "262626262626", "rom_V1"); })) << attempt;
  EXPECT_FALSE(testsupport::Raised([&] { agent::GetFile(ctx, url, "262626262626", "rom_V1"); }));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Field(requests[1], "Range"), "bytes=400-");
  EXPECT_EQ(Field(requests[2], "Range"), "bytes=700-");
  EXPECT_EQ(Field(requests[2], "If-Range"), "\"v1\"");
  EXPECT_EQ(Slurp(Dn() / (agent::StagingKey("262626262626") + ".body")), Package());
}

// A fake clock whose minute passes once the first 400 bytes of a download
// are on disk, saying so on a pipe: a child process's clock that needs no
// thread of its own (ThreadSanitizer ends a child of a threaded process
// that starts one).
class MinuteAfterTheFirstBytes final : public common::Clock {
 public:
  MinuteAfterTheFirstBytes(fs::path partial, int said) : partial_(std::move(partial)), said_(said) {}
  time_point now() const override { return fake_.now(); }
  steady_point monotonic() const override {
    std::error_code ec;
    if (!passed_ && fs::file_size(partial_, ec) >= 400 && !ec) {
      passed_ = true;
      fake_.advance(std::chrono::seconds(61));
      (void)!::write(said_, "y", 1);
    }
    return fake_.monotonic();
  }
  duration thread_cpu() const override { return fake_.thread_cpu(); }
  void sleep_for(duration d) const override { fake_.sleep_for(d); }

 private:
  fs::path partial_;
  int said_;
  mutable bool passed_ = false;
  mutable common::FakeClock fake_{std::chrono::system_clock::now()};
};

// Killed mid-download (a watchdog kill, a power cut), the agent leaves no
// record written at the end: only the one it writes a minute into a
// download. The next attempt asks for what that record holds. The
// downloading agent is a child process.
TEST(ResumeAfterAKill, TheNextAttemptAsksForWhatThePeriodicRecordHolds) {
  testsupport::TempDir tmp("staging_killed");
  const std::string xfer = (tmp.path() / "xfer").string();
  const std::string key = agent::StagingKey("303030303030");
  const fs::path partial = tmp.path() / "xfer" / "dn" / (key + ".body.tmp");
  const fs::path side = tmp.path() / "xfer" / "dn" / (key + ".body.resume");
  const auto waitFor = [](const std::function<bool()>& done) {
    // Bound: 10 s.
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  const auto size = [](const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  int port = 0;
  const int listener = common::ListenLoopback(4, &port);
  ASSERT_GE(listener, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pkg/rom_V1";
  int advanced[2];
  ASSERT_EQ(::pipe(advanced), 0);

  const pid_t agentPid = ::fork();
  if (agentPid == 0) {
    ::close(listener);
    const MinuteAfterTheFirstBytes clock(partial, advanced[1]);
    agent::Context ctx;
    ctx.clock = &clock;
    ctx.cfg.kesa.DataXfer = xfer;
    agent::GetFile(ctx, url, "303030303030", "rom_V1");
    ::_exit(0);
  }
  ASSERT_GT(agentPid, 0);
  ::close(advanced[1]);
  // The package server's side of the killed agent's connection.
  bool recorded = false;
  if (const int fd = ::accept(listener, nullptr, nullptr); fd >= 0) {
    char c = 0;
    if (ReadRequest(fd) &&
        common::SendAll(fd, "HTTP/1.1 200 OK\r\n" + kETag + "Content-Length: 1000\r\n\r\n" + Package().substr(0, 400)) &&
        ::read(advanced[0], &c, 1) == 1 && common::SendAll(fd, Package().substr(400, 100)))
      recorded = waitFor([&] { return fs::exists(side) && size(partial) == 500; });
    ::kill(agentPid, SIGKILL);
    ::close(fd);
  }
  ::kill(agentPid, SIGKILL);
  ::waitpid(agentPid, nullptr, 0);
  ::close(advanced[0]);
  ASSERT_TRUE(recorded) << "no record was written a minute into the download, or the last bytes never came";

  // The next attempt, on the same URL.
  std::string second;
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    // Bound: a request head of 64 KiB.
    while (second.find("\r\n\r\n") == std::string::npos && second.size() < 65536) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      second.append(buf, static_cast<std::size_t>(n));
    }
    (void)common::SendAll(fd, Rest("bytes 400-999/1000", 400));
    ::close(fd);
  });
  agent::Context ctx;
  ctx.cfg.kesa.DataXfer = xfer;
  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, url, "303030303030", "rom_V1"); });
  ::shutdown(listener, SHUT_RDWR);  // ends an accept that no request came to
  server.join();
  ::close(listener);
  EXPECT_FALSE(err) << err.message();
  // The record was written at the first bytes after the minute.
  EXPECT_EQ(Field(second, "Range"), "bytes=400-");
  EXPECT_EQ(Field(second, "If-Range"), "\"v1\"");
  EXPECT_EQ(Slurp(tmp.path() / "xfer" / "dn" / (key + ".body")), Package());
}

// A reply that gives no length is whole only when its last chunk says so:
// one ended by a clean close is kept as a partial, never published, and
// the next attempt asks for the rest and learns the length from it.
TEST_F(StagingTest, BodyWithoutALengthIsWholeOnlyByItsLastChunk) {
  ScriptedServer server({"HTTP/1.1 200 OK\r\n" + kETag + "Connection: close\r\n\r\n" + Package().substr(0, 400),
                         Rest("bytes 400-999/1000", 400)});
  const std::string key = agent::StagingKey("272727272727");
  const auto get = [&] { agent::GetFile(ctx, server.base() + "/pkg/rom_V1", "272727272727", "rom_V1"); };
  // The metrics count whole packages only, and every attempt by outcome.
  const auto metric = [&](const std::string& series) {
    const std::string text = ctx.metrics->Render(agent::RolloutView{}, "0", "x", {});
    const auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? std::string("none") : text.substr(at + series.size() + 2, text.find('\n', at + 1) - at - series.size() - 2);
  };
  const auto err = testsupport::Raised(get);
  EXPECT_NE(err.message().find("the reply gave no length"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(Dn() / (key + ".body")));
  EXPECT_EQ(Slurp(Dn() / (key + ".body.tmp")), Package().substr(0, 400));
  EXPECT_EQ(metric("fwagent_downloads_total"), "0");
  EXPECT_EQ(metric("fwagent_download_attempts_total{outcome=\"cut\"}"), "1");
  EXPECT_FALSE(testsupport::Raised(get));
  EXPECT_EQ(metric("fwagent_downloads_total"), "1");
  EXPECT_EQ(metric("fwagent_download_bytes_total"), "1000");
  EXPECT_EQ(metric("fwagent_download_attempts_total{outcome=\"whole\"}"), "1");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Field(requests[1], "Range"), "bytes=400-");
  EXPECT_EQ(Slurp(Dn() / (key + ".body")), Package());

  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < 1000; at += 300) {
    const std::string piece = Package().substr(at, 300);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  ScriptedServer chunks({chunked + "0\r\n\r\n"});
  EXPECT_FALSE(testsupport::Raised([&] { agent::GetFile(ctx, chunks.base() + "/pkg/rom_V2", "292929292929", "rom_V2"); }));
  EXPECT_EQ(Slurp(Dn() / (agent::StagingKey("292929292929") + ".body")), Package());
}

// Every download looks over the whole staging directory: partials left
// for 72 hours go with their side files, and so do side files without a
// partial; a partial of another package that is younger stays.
TEST_F(StagingTest, DownloadRemovesStalePartialsAcrossTheDirectory) {
  fs::create_directories(Dn());
  const auto written = [&](const std::string& name, std::chrono::hours ago) {
    std::ofstream(Dn() / name) << name;
    fs::last_write_time(Dn() / name, fs::file_time_type::clock::now() - ago);
  };
  written("0123.body.tmp", std::chrono::hours(73));
  written("0123.body.resume", std::chrono::hours(73));
  written("89ab.body.resume", std::chrono::hours(1));  // without its partial
  written("4567.body.tmp", std::chrono::hours(71));
  agent::GetFile(ctx, packages.base() + "/pkg/f", "272727272727", "f");
  EXPECT_FALSE(fs::exists(Dn() / "0123.body.tmp"));
  EXPECT_FALSE(fs::exists(Dn() / "0123.body.resume"));
  EXPECT_FALSE(fs::exists(Dn() / "89ab.body.resume"));
  EXPECT_TRUE(fs::exists(Dn() / "4567.body.tmp"));
  EXPECT_EQ(Slurp(Dn() / (agent::StagingKey("272727272727") + ".body")), body);
}

TEST_F(StagingTest, PackageOverMaxPackageBytesFailsAndLeavesNoFile) {
  ctx.cfg.MaxPackageBytes = 1000;
  struct Case {
    const char* name;
    std::string reply;
    bool fits;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  for (const Case& c : {Case{"Announced", head + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'a'), false},
                        Case{"Unannounced", head + "\r\n" + std::string(1001, 'a'), false},
                        Case{"Exactly", head + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'a'), true}}) {
    testsupport::RawTcpServer server([&](int fd) {
      char buf[4096];
      (void)read(fd, buf, sizeof buf);
      (void)write(fd, c.reply.data(), c.reply.size());
    });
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
  EXPECT_LT(sent.load(), std::size_t{64} << 20) << "the agent stopped reading long before";
  EXPECT_TRUE(fs::is_empty(Dn()));
}

TEST_F(StagingTest, LinkPlantedAtATemporaryNameIsNotFollowed) {
  const std::string key = agent::StagingKey("171717171717");
  fs::create_directories(Dn());
  std::ofstream(tmp.path() / "victim-body") << "precious";
  std::ofstream(tmp.path() / "victim-meta") << "precious too";
  fs::create_symlink(tmp.path() / "victim-body", Dn() / (key + ".body.tmp"));
  fs::create_symlink(tmp.path() / "victim-meta", Dn() / (key + ".meta.tmp"));
  agent::GetFile(ctx, packages.base() + "/pkg/f", "171717171717", "f");
  EXPECT_EQ(Slurp(tmp.path() / "victim-body"), "precious");
  EXPECT_EQ(Slurp(tmp.path() / "victim-meta"), "precious too");
  EXPECT_EQ(Slurp(Dn() / (key + ".body")), body);
  EXPECT_FALSE(fs::is_symlink(Dn() / (key + ".body")));
  EXPECT_NE(Slurp(Dn() / (key + ".meta")).find("\"uuid\": \"171717171717\""), std::string::npos);
}

// HTTPS package servers with a certificate made by the test: one the
// machine does not trust is refused; one it is told to trust serves, but
// may not redirect back to plain HTTP.
class HttpsStagingTest : public StagingTest {
 protected:
  void SetUp() override {
    StagingTest::SetUp();
    cert = (tmp.path() / "cert.pem").string();
    key = (tmp.path() / "key.pem").string();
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
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
  }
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
  ctx.downloadCaFile = cert;
  agent::GetFile(ctx, Base() + "/pkg", "191919191919", "t");
  EXPECT_EQ(Slurp(Dn() / (agent::StagingKey("191919191919") + ".body")), body);

  const auto err = testsupport::Raised([&] { agent::GetFile(ctx, Base() + "/down", "202020202020", "d"); });
  EXPECT_EQ(err.message(), "get " + Base() + "/down: redirect from https to http://127.0.0.1:" +
                               std::to_string(packages.port()) + " refused");
  EXPECT_TRUE(packages.Requests().empty()) << "nothing went out over plain HTTP";
  EXPECT_FALSE(fs::exists(Dn() / (agent::StagingKey("202020202020") + ".body")));
}

}  // namespace
