// The floor under the idle agent's memory: a program that does nothing of
// its own but needs the libraries the agent needs (the same shared objects,
// loaded the same way) and initialises them as the agent's start does: the
// HTTP library with one kept-alive connection to the hub, the database
// client with one open connection, a configuration parsed from YAML, a
// random key and the AES-128-GCM cipher (the tokens' process key), the
// character categories of a log line, the compressor, the service
// manager's and the debug-information libraries. Then it waits, as the
// idle agent does, for scripts/bench.sh to read its memory.
//
//   fwagent_empty_agent HUB_URL      database from FWAGENT_TEST_DB_*
#include <curl/curl.h>
#include <elfutils/libdwfl.h>
#include <fmt/format.h>
#include <mysql.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <utf8proc.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::size_t Drop(char*, std::size_t size, std::size_t n, void*) { return size * n; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fwagent_empty_agent HUB_URL\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, (std::string(argv[1]) + "/api/pub/fw").c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Drop);
  curl_easy_perform(easy);

  mysql_library_init(0, nullptr, nullptr);
  MYSQL* db = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(db, Env("FWAGENT_TEST_DB_HOST").c_str(), Env("FWAGENT_TEST_DB_USER").c_str(),
                         Env("FWAGENT_TEST_DB_PASS").c_str(), Env("FWAGENT_TEST_DB_NAME").c_str(),
                         static_cast<unsigned>(std::atoi(Env("FWAGENT_TEST_DB_PORT").c_str())), nullptr, 0) == nullptr) {
    std::fprintf(stderr, "empty agent: %s\n", mysql_error(db));
    return 1;
  }
  const YAML::Node cfg = YAML::Load("kesa_port: 1\nlogging: {path: logs}\n");
  unsigned char key[16];
  RAND_bytes(key, sizeof key);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_free(cipher);
  // The categories of a log line's characters, as the log's cleaning asks.
  const std::string line = "收到信号[ SIGTERM ],服务停止 started";
  int letters = 0;
  for (std::size_t i = 0; i < line.size();) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data()) + i,
                                    static_cast<utf8proc_ssize_t>(line.size() - i), &c);
    if (n <= 0) break;
    letters += utf8proc_category(c) == UTF8PROC_CATEGORY_LO;
    i += static_cast<std::size_t>(n);
  }
  const std::string text = fmt::format("{} {} {} {} {} {}", cfg["kesa_port"].as<int>(), zlibVersion(),
                                       utf8proc_version(), letters, sd_booted(), dwfl_version(nullptr) != nullptr);
  std::printf("ready %zu\n", text.size());
  std::fflush(stdout);
  pause();
  return 0;
}
