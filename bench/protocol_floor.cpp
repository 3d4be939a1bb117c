// The protocol's own cost per device, bare: for each device of a task whose
// devices already run its target, the requests and statements the agent
// makes for it, in the agent's order and with the agent's texts, made with
// bare libcurl (one easy handle, reused, connections kept alive) and the
// bare MariaDB client (one connection), in one thread, without logging or
// checks beyond what finding the next value needs. What remains is what
// the peers, the database, the kernel and the libraries cost.
//
//   fwagent_protocol_floor HUB_URL KESA_URL IDENT NETWORK PUB_ID DEVICES
//
// The database comes from FWAGENT_TEST_DB_{HOST,PORT,USER,PASS,NAME}.
// Devices are the task's first DEVICES; the hub journals each report, and
// scripts/bench.sh measures this process from outside as it measures the
// agent, then stops it (it waits when done). Per device:
//   lookup    token row, hub access, hub device number
//   record    the device's record
//   version   token row, hub access, hub device number, station server
//             login, the paced version read (10 s), the parent
//   report    token row, hub access, hub report (4), the version written
//             back to the record
#include <curl/curl.h>
#include <mysql.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "protocol floor: %s\n", what.c_str());
  std::exit(1);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) Die(std::string(name) + " is not set");
  return v;
}

// --- HTTP ---------------------------------------------------------------------

CURL* easy = nullptr;

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The form encoding the agent sends, written out again: the floor uses
// none of the agent's code.
std::string Escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The reply's body; the envelope's code must be 200.
std::string Http(bool post, const std::string& url, const std::string& form) {
  std::string body;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  static curl_slist* headers = [] {
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    return curl_slist_append(h, "Expect:");
  }();
  std::string full = url;
  if (post) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, form.c_str());
  } else {
    if (!form.empty()) full += "?" + form;
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_URL, full.c_str());
  long status = 0;
  if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      status != 200 || body.rfind("{\"code\":200,", 0) != 0)
    Die(url + ": " + body);
  return body;
}

// The text after "key":" in the body.
std::string Text(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const auto at = body.find(open);
  if (at == std::string::npos) Die("no " + key + " in " + body);
  const auto from = at + open.size();
  return body.substr(from, body.find('"', from) - from);
}

// --- Database -------------------------------------------------------------------

MYSQL* db = nullptr;

std::string Quote(const std::string& s) {
  std::string out(s.size() * 2 + 1, '\0');
  out.resize(mysql_real_escape_string(db, out.data(), s.data(), static_cast<unsigned long>(s.size())));
  return "'" + out + "'";
}

void Exec(const std::string& sql) {
  if (mysql_real_query(db, sql.data(), sql.size()) != 0) Die(sql + ": " + mysql_error(db));
  if (MYSQL_RES* res = mysql_store_result(db)) mysql_free_result(res);
}

// The first column of the first row.
std::string One(const std::string& sql) {
  if (mysql_real_query(db, sql.data(), sql.size()) != 0) Die(sql + ": " + mysql_error(db));
  MYSQL_RES* res = mysql_store_result(db);
  MYSQL_ROW row = res == nullptr ? nullptr : mysql_fetch_row(res);
  if (row == nullptr) Die("no row: " + sql);
  std::string out = row[0] == nullptr ? "" : row[0];
  mysql_free_result(res);
  return out;
}

// --- Hub access -----------------------------------------------------------------

std::mt19937_64 rng{std::random_device{}()};
unsigned char key[16];

// A system token: its row, then the sealed text (nonce, AES-128-GCM of
// expiry and id, tag, in hex).
std::string Token() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t exp = now + 86400;
  const std::uint64_t session = rng() & 0xFFFFFFFFFFull;
  Exec("BEGIN");
  Exec("INSERT INTO tokens (id,app,login,name,valid)\n\t\t    VALUES (" + std::to_string(session) + ",'*',0,'system'," +
       std::to_string(exp) + ")");
  Exec("COMMIT");
  unsigned char plain[12], sealed[12], nonce[12], tag[16];
  const std::uint64_t id = 0xFFFFFF0000000000ull | session;
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<unsigned char>(exp >> (8 * i));
  for (int i = 0; i < 8; ++i) plain[4 + i] = static_cast<unsigned char>(id >> (8 * i));
  RAND_bytes(nonce, sizeof nonce);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(c, sealed, &len, plain, sizeof plain);
  EVP_EncryptFinal_ex(c, sealed + len, &fin);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
  EVP_CIPHER_CTX_free(c);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const auto* part : {&nonce[0], &sealed[0], &tag[0]})
    for (int i = 0; i < (part == tag ? 16 : 12); ++i) {
      text += kHex[part[i] >> 4];
      text += kHex[part[i] & 0xF];
    }
  return text;
}

std::string hub, kesa, ident, network;

// A fresh access code of the hub.
std::string Access() { return Text(Http(false, hub + "/api/access/" + ident, "token=" + Token()), "data"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) Die("usage: HUB_URL KESA_URL IDENT NETWORK PUB_ID DEVICES");
  hub = argv[1];
  kesa = argv[2];
  ident = argv[3];
  network = argv[4];
  const long long pubID = std::atoll(argv[5]);
  const int devices = std::atoi(argv[6]);
  RAND_bytes(key, sizeof key);
  curl_global_init(CURL_GLOBAL_ALL);
  easy = curl_easy_init();
  mysql_library_init(0, nullptr, nullptr);
  db = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(db, Env("FWAGENT_TEST_DB_HOST").c_str(), Env("FWAGENT_TEST_DB_USER").c_str(),
                         Env("FWAGENT_TEST_DB_PASS").c_str(), Env("FWAGENT_TEST_DB_NAME").c_str(),
                         static_cast<unsigned>(std::atoi(Env("FWAGENT_TEST_DB_PORT").c_str())), nullptr, 0) == nullptr)
    Die(std::string("connect: ") + mysql_error(db));

  // Device i of the task is "S<i>", numbered pub_id * 1000 + i by the hub.
  // Bound: DEVICES turns.
  for (int i = 1; i <= devices; ++i) {
    const std::string serial = "S" + std::to_string(i);
    auto lookup = [&] {
      const std::string code = Access();
      return Text(Http(false, hub + "/api/teskid", "serial=" + Escape(serial) + "&t=" + Escape(code)), "TeskID");
    };
    const std::string teskid = lookup();
    One("SELECT props,updated FROM device WHERE teskid=" + teskid);

    lookup();
    const std::string login = Text(Http(false, kesa + "/api/login", ""), "token");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::string props = Http(false, kesa + "/api/telop/get_prop",
                                   "page=station_app_props&props=rom+ver&t=" + Escape(login) + "&teskid=" + teskid +
                                       "&timeout=55");
    if (Text(props, "rom ver").empty()) Die("no version: " + props);
    One("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.parent')) AS parent\tFROM\n\t    device WHERE teskid=" + teskid);

    const std::string code = Access();
    Http(true, hub + "/api/pub/fw",
         "device_id=" + std::to_string(pubID * 1000 + i) + "&ident=" + Escape(ident) + "&network=" + Escape(network) +
             "&status=4&t=" + Escape(code));
    Exec("BEGIN");
    const std::string record = One("SELECT props FROM device WHERE teskid=" + teskid + " FOR UPDATE");
    Exec("UPDATE device SET props=" + Quote(record) + " WHERE teskid=" + teskid);
    Exec("COMMIT");
  }
  // Measured from outside while it runs: wait to be stopped.
  pause();
  return 0;
}
