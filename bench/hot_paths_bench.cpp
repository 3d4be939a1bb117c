// Our hot paths beside their anchors.
#include "agent/status_file.h"
#include "peers/service_client.h"
#include "propkit/traits.h"
#include "qlog/logger.h"
#include "qlog/rotate.h"
#include "tokencodec/token.h"
#include "view/context.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <fmt/chrono.h>

#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path BenchDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("fwagent_bench_" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// --- logging: a logger call into a rotating file ---------------------------
//
// The same line on both sides, into a plain file. Ours: the logger fills
// the template, the rotating handler renders the item on the caller's
// thread into a buffer of the thread's own and copies it into the batch
// pending under its mutex; a writer thread writes the batches (one write()
// per batch; a split too large to rotate). The anchor: spdlog's
// single-threaded file logger with the same layout as a pattern, formatted
// on the caller's thread into its FILE's buffer and written when the buffer
// fills (no flush per line, no mutex).

void Log_ours(benchmark::State& state) {
  auto [handler, err] = qlog::RotatedHandler(BenchDir("qlog").string(), 1LL << 40, 3);
  qlog::Setup(handler, err);
  const auto log = qlog::NewLogger();
  for (auto _ : state) log("已设置设备[ {{lid}} ]的 [ {{mod}} ]的版本为 [ {{ver}} ]", "lid", 1002, "mod", "rom", "ver", "V2.0");
  state.SetItemsProcessed(state.iterations());
}

void Log_anchor(benchmark::State& state) {
  auto logger = spdlog::basic_logger_st("anchor", (BenchDir("spdlog") / "log").string());
  logger->set_pattern("- %Y%m%d_%H%M%S.%e%z: %v");
  for (auto _ : state) logger->info("已设置设备[ {} ]的 [ {} ]的版本为 [ {} ]", 1002, "rom", "V2.0");
  spdlog::drop("anchor");
  state.SetItemsProcessed(state.iterations());
}

// --- tokens ----------------------------------------------------------------

struct Gcm {
  unsigned char key[16];
  Gcm() { RAND_bytes(key, sizeof key); }
  // nonce | sealed | tag of the payload, as the codec lays it out.
  std::vector<unsigned char> Seal(const unsigned char* p, int n) const {
    std::vector<unsigned char> out(12 + static_cast<std::size_t>(n) + 16);
    RAND_bytes(out.data(), 12);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key, out.data());
    EVP_EncryptUpdate(c, out.data() + 12, &len, p, n);
    EVP_EncryptFinal_ex(c, out.data() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + n);
    EVP_CIPHER_CTX_free(c);
    return out;
  }
  bool Open(const std::vector<unsigned char>& t, unsigned char* out) const {
    const int n = static_cast<int>(t.size()) - 28;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(c, nullptr, nullptr, key, t.data());
    EVP_DecryptUpdate(c, out, &len, t.data() + 12, n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(t.data() + 12 + n));
    const bool ok = EVP_DecryptFinal_ex(c, out + len, &len) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
  }
};

const auto kExp = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
constexpr std::uint64_t kId = 0xFFFFFF0000000000ull | 0x123456789Aull;
const unsigned char kPayload[12] = {0, 0x08, 0x4a, 0x6b, 0x9a, 0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff};

void TokenNew_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tokencodec::New(kId, kExp));
}

void TokenNew_anchor(benchmark::State& state) {
  const Gcm gcm;
  for (auto _ : state) benchmark::DoNotOptimize(gcm.Seal(kPayload, sizeof kPayload));
}

void TokenInspect_ours(benchmark::State& state) {
  const std::string token = tokencodec::New(kId, kExp);
  for (auto _ : state) benchmark::DoNotOptimize(tokencodec::Inspect(token));
}

void TokenInspect_anchor(benchmark::State& state) {
  const Gcm gcm;
  const auto sealed = gcm.Seal(kPayload, sizeof kPayload);
  unsigned char out[32];
  for (auto _ : state) benchmark::DoNotOptimize(gcm.Open(sealed, out));
}

// --- a device record of 25 properties ----------------------------------------

const std::string kRecord =
    R"({"appVer":"1.0.7","diskCap":"31250000","diskUsed":"1250000","fileLeft":"12","habitat":"H-17","hwVer":"3",)"
    R"("install_tx":"1700000000000","lastNbRssi":"-87","lastNbSnr":"9","lastWbRssi":"-71","last_tx":"1700000500000",)"
    R"("latitude":"30.2741","longitude":"120.1551","name":"北坡二号站","nbCqi":"1","online":"true","parent":"1002",)"
    R"("photoNum":"4521","power":"87","pttVer":"P1.4","rdtVer":"R2.0","romVer":"V2.0","serial":"ST-0042-A",)"
    R"("type":"station","voltage":"3710"})";

void PropRoundTrip_ours(benchmark::State& state) {
  propkit::NetaDeviceTrait trait;
  (void)trait.init(propkit::kNetaDeviceSpec);
  for (auto _ : state) {
    trait.props().m.clear();
    (void)trait.props().UnmarshalJSON(kRecord);
    benchmark::DoNotOptimize(trait.Encode());
  }
}

void PropRoundTrip_anchor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kRecord).dump());
}

// --- building a device trait ---------------------------------------------------

void TraitBuild_ours(benchmark::State& state) {
  for (auto _ : state) {
    propkit::NetaDeviceTrait t;
    benchmark::DoNotOptimize(t.init(propkit::kNetaDeviceSpec));
  }
}

void TraitBuild_anchor(benchmark::State& state) {
  // A text equal but for one more line feed is parsed every time.
  const std::string text = std::string(propkit::kNetaDeviceSpec) + "\n";
  for (auto _ : state) {
    propkit::NetaDeviceTrait t;
    benchmark::DoNotOptimize(t.init(text));
  }
}

// --- a small GET to a loopback server -------------------------------------------

struct Loopback {
  httplib::Server server;
  std::thread thread;
  int port;
  Loopback() {
    server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":200,"data":{"Exist":"y"},"mesg":""})", "application/json");
    });
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Loopback() {
    server.stop();
    thread.join();
  }
};

void HttpGet_ours(benchmark::State& state) {
  Loopback peer;
  agent::Context ctx;
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port);
  std::string exist;
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::httpDo(ctx, "GET", base, "/x", {{"t", {"token"}}}, [&](const agent::Json& d) {
      exist = d.at("Exist").get<std::string>();
    }));
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Like with like: one handle for the whole run, reset to the defaults
// between requests as the agent's borrowed handles are, so that its
// connection is kept alive as the agent's is.
void HttpGet_anchor(benchmark::State& state) {
  Loopback peer;
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/x?t=token";
  CURL* h = curl_easy_init();
  for (auto _ : state) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    benchmark::DoNotOptimize(curl_easy_perform(h));
  }
  curl_easy_cleanup(h);
}

// --- the status file of a rollout of 10,000 devices ---------------------------

// A task of 10,000 devices in every phase, as the status file sees it.
agent::RolloutView BigView() {
  agent::RolloutView v;
  v.activity = "task 1: S42 relaying, hop 2 of 3";
  v.lastHubContact = std::chrono::system_clock::now();
  agent::TaskState& t = v.tasks[1];
  t.network = "net-bench";
  for (int i = 1; i <= 10000; ++i) {
    agent::DeviceState& d = t.devices[1000 + i];
    d.serial = "S" + std::to_string(i);
    d.hubStatus = i % 5;
    d.phase = static_cast<agent::Phase>(i % 9);
    d.since = std::chrono::system_clock::now();
    if (d.phase == agent::Phase::Relaying) {
      d.hop = 2;
      d.hops = 3;
      d.holder = 100000 + i;
      d.holderSince = d.since;
    }
    if (d.phase == agent::Phase::Failed) d.reason = "out of contact for more than 48 hours";
  }
  return v;
}

void StatusFile_ours(benchmark::State& state) {
  const agent::RolloutView v = BigView();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(agent::StatusJson(v, 1, now, now));
}

// The same document written again and again into one buffer, as the agent
// writes its file: the buffer's room is reused, nothing else is kept.
void StatusFile_reused(benchmark::State& state) {
  const agent::RolloutView v = BigView();
  const auto now = std::chrono::system_clock::now();
  std::string text;
  for (auto _ : state) {
    text.clear();
    agent::AppendStatusJson(text, v, 1, now, now);
    benchmark::DoNotOptimize(text.data());
  }
}

// The same document built as a nlohmann-json value and dumped the same way.
void StatusFile_anchor(benchmark::State& state) {
  const agent::RolloutView v = BigView();
  auto iso = [](std::chrono::system_clock::time_point t) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
  };
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    nlohmann::json tasks = nlohmann::json::array();
    for (const auto& [pubId, task] : v.tasks) {
      nlohmann::json devices = nlohmann::json::array();
      for (const auto& [id, d] : task.devices) {
        nlohmann::json dev{{"id", id}, {"serial", d.serial}, {"hub_status", d.hubStatus},
                           {"phase", agent::PhaseName(d.phase)}, {"since", iso(d.since)}};
        if (d.phase == agent::Phase::Downloading || d.bytes > 0) dev["bytes"] = d.bytes;
        if (d.phase == agent::Phase::Relaying) {
          dev["hop"] = d.hop;
          dev["hops"] = d.hops;
        }
        if (d.holder) {
          dev["holder"] = *d.holder;
          dev["holder_since"] = iso(d.holderSince);
        }
        if (d.phase == agent::Phase::Failed) dev["reason"] = d.reason;
        devices.push_back(std::move(dev));
      }
      tasks.push_back({{"pub_id", pubId}, {"network", task.network}, {"devices", std::move(devices)}});
    }
    nlohmann::json status{{"pid", 1}, {"started", iso(now)}, {"updated", iso(now)}, {"activity", v.activity},
                          {"last_hub_contact", iso(*v.lastHubContact)}, {"last_error", nullptr},
                          {"tasks", std::move(tasks)}};
    benchmark::DoNotOptimize(status.dump(2) + "\n");
  }
}

}  // namespace

// Ours hands the writing to a thread of its own: both sides are timed by
// the CPU time of the whole process.
BENCHMARK(Log_ours)->Name("Log/ours")->MeasureProcessCPUTime();
BENCHMARK(Log_anchor)->Name("Log/anchor")->MeasureProcessCPUTime();
BENCHMARK(TokenNew_ours)->Name("TokenNew/ours");
BENCHMARK(TokenNew_anchor)->Name("TokenNew/anchor");
BENCHMARK(TokenInspect_ours)->Name("TokenInspect/ours");
BENCHMARK(TokenInspect_anchor)->Name("TokenInspect/anchor");
BENCHMARK(PropRoundTrip_ours)->Name("PropRoundTrip/ours");
BENCHMARK(PropRoundTrip_anchor)->Name("PropRoundTrip/anchor");
BENCHMARK(TraitBuild_ours)->Name("TraitBuild/ours");
BENCHMARK(TraitBuild_anchor)->Name("TraitBuild/anchor");
BENCHMARK(StatusFile_ours)->Name("StatusFile/ours");
BENCHMARK(StatusFile_anchor)->Name("StatusFile/anchor");
BENCHMARK(StatusFile_reused)->Name("StatusFile/reused");
BENCHMARK(HttpGet_ours)->Name("HttpGet/ours")->UseRealTime();
BENCHMARK(HttpGet_anchor)->Name("HttpGet/anchor")->UseRealTime();
