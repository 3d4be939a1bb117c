// The request path to the station server and the hub. httpDo sends one GET
// or POST with its form on a curl handle of the calling thread, checks the
// HTTP status, decodes the reply's envelope and hands its data to the
// caller, and counts the call in the metrics; kesaGet/kesaPost (with the
// station server's pause before a command) and orlinGet/orlinPost choose
// the peer. With -debug every request and reply is traced on standard
// output, credentials masked.
#include "peers/service_client.h"

#include "common/utf8.h"
#include "peers/curl_easy.h"
#include "peers/json_raw.h"
#include "qlog/failure.h"

#include <cstdio>

namespace agent {

namespace {

// Credentials in the trace show only their first characters.
std::string Mask(const std::string& v) { return v.size() <= 4 ? v : v.substr(0, 4) + "***"; }

bool IsSecretKey(const std::string& key) { return key == "t" || key == "token"; }

Form MaskedForm(const Form& form) {
  Form out = form;
  for (auto& [k, values] : out)
    if (IsSecretKey(k))
      for (auto& v : values) v = Mask(v);
  return out;
}

// The data of login and access replies is a credential: mask every string
// in it.
void MaskStrings(Json& v) {
  if (v.is_string()) {
    v = Mask(v.get<std::string>());
  } else if (v.is_structured()) {
    for (auto& child : v) MaskStrings(child);
  }
}

bool CarriesCredentials(const std::string& path) {
  return path == "/api/login" || path.rfind("/api/access/", 0) == 0;
}

void Trace(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string TraceEnvelope(const Envelope& env, const std::string& path) {
  std::string data = env.hasData ? CompactJson(env.data) : "null";
  if (CarriesCredentials(path) && env.hasData) {
    try {
      Json d = Json::parse(env.data);
      MaskStrings(d);
      data = CompactJson(d.dump());
    } catch (const Json::exception&) {
      data = "\"***\"";
    }
  }
  const std::string compact =
      "{\"code\":" + std::to_string(env.code) + ",\"data\":" + data + ",\"mesg\":" + common::JsonQuote(env.mesg) + "}";
  return IndentJson(compact) + "\n";
}

}  // namespace

namespace {

// "data" in any letter case.
bool IsDataName(std::string_view name) { return common::EqualFold(name, "data"); }

}  // namespace

Envelope DecodeEnvelope(const std::string& body) {
  // The data member is read (and checked) but not kept in the document: it
  // can be most of the body.
  const Json value = ParseFirst(body, [](const std::string& name) { return IsDataName(name); });
  Envelope env;
  ReadObject(value,
             {{"code", [&](const Json& v) { ReadInt(v, env.code, "HTTPReply.code"); }},
              {"mesg", [&](const Json& v) { ReadString(v, env.mesg, "HTTPReply.mesg"); }}},
             "HTTPReply");
  if (!value.is_object()) return env;
  const std::size_t end = SkipJsonValue(body, 0);
  const std::string_view raw = std::string_view(body).substr(0, end == std::string_view::npos ? body.size() : end);
  // The data member is kept raw; with several that match, the last wins,
  // an exact match over one of another letter case.
  bool exact = false;
  for (const auto& [name, text] : JsonMembers(raw)) {
    const bool isExact = name == "data";
    if (!IsDataName(name) || (exact && !isExact)) continue;
    exact = exact || isExact;
    env.hasData = true;
    env.data = std::string(text);
  }
  return env;
}

std::string EncodeForm(const Form& form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto escape = [&out](const std::string& s) {
    for (const unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        const char hex[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
        out.append(hex, 3);
      }
    }
  };
  std::size_t size = 0;
  for (const auto& [key, values] : form)
    for (const auto& v : values) size += key.size() + v.size() + 2;
  out.reserve(size + size / 4);
  bool first = true;
  for (const auto& [key, values] : form) {
    for (const auto& v : values) {
      if (!first) out += '&';
      first = false;
      escape(key);
      out += '=';
      escape(v);
    }
  }
  return out;
}

std::string orlinAddr(const OrlinCfg& o) { return fmt::format("{}://{}:{}", o.Proto, o.Host, o.Port); }

common::Error httpDo(const Context& ctx, std::string_view method, const std::string& base, const std::string& path,
                     const Form& form, const Dest& dest) {
  if (!dest) return httpDoRaw(ctx, method, base, path, form, nullptr);
  return httpDoRaw(ctx, method, base, path, form, [&](std::string raw) {
    Json data;
    try {
      data = Json::parse(raw);
    } catch (const Json::exception& e) {
      qlog::Raise(common::NewError(common::CutForLog(e.what())));
    }
    std::string().swap(raw);  // the document holds it now
    if (!data.is_null()) dest(data);
  });
}

common::Error httpDoRaw(const Context& ctx, std::string_view method, const std::string& base, const std::string& path,
                        const Form& form, const RawDest& dest) {
  common::Error err;
  qlog::Catch(&err, [&]() -> common::Error {
    std::string url = base + path;
    if (method != "GET" && method != "POST")
      return common::Errorf("method must be GET or POST, given '%s'", std::string(method));

    CurlEasy easy(CurlEasy::Connections::ThreadShared);
    easy.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(ctx.httpTimeout.count()));
    easy.Set(CURLOPT_PROXY, "");
    easy.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    easy.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    easy.Set(CURLOPT_FOLLOWLOCATION, 1L);
    easy.Set(CURLOPT_MAXREDIRS, 10L);
    // The form carries the login token or the access code: a redirect may
    // not take it to another scheme, host or port.
    easy.GuardRedirects(CurlEasy::Redirects::SameOrigin);
    easy.CaptureStatusLine();
    easy.CollectBody(ctx.maxReply);

    const std::string encoded = EncodeForm(form);
    curl_slist* headers = nullptr;
    struct HeaderList {
      curl_slist*& h;
      ~HeaderList() { curl_slist_free_all(h); }
    } freeHeaders{headers};
    if (method == "GET") {
      if (!encoded.empty()) url += "?" + encoded;
      if (ctx.trace) {
        const std::string shown = encoded.empty() ? base + path : base + path + "?" + EncodeForm(MaskedForm(form));
        Trace("GET " + shown + "\n");
      }
      easy.Set(CURLOPT_HTTPGET, 1L);
    } else {
      if (ctx.trace) Trace("POST " + url + "\n\t " + EncodeForm(MaskedForm(form)) + "\n");
      headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
      headers = curl_slist_append(headers, "Expect:");
      easy.Set(CURLOPT_HTTPHEADER, headers);
      easy.Set(CURLOPT_POST, 1L);
      easy.Set(CURLOPT_POSTFIELDSIZE, static_cast<long>(encoded.size()));
      easy.Set(CURLOPT_COPYPOSTFIELDS, encoded.c_str());
    }
    easy.Set(CURLOPT_URL, url.c_str());

    // The query may hold credentials: the error names the path only.
    qlog::Assert(easy.Perform(std::string(method) + " " + base + path));
    if (easy.Status() != 200) return common::NewError("HTTP/" + common::CutForLog(easy.statusText()));

    Envelope env = DecodeEnvelope(easy.body());
    easy.DropBody();
    if (ctx.trace) Trace(TraceEnvelope(env, path));
    if (env.code != 200)
      return common::MakeError<PeerRefusal>(fmt::sprintf("KESA/%d %s", env.code, common::CutForLog(env.mesg)));
    if (dest) {
      qlog::Assert(env.hasData, "unexpected end of JSON input");
      dest(std::move(env.data));
    }
    return nullptr;
  });
  ctx.metrics->Request(base == ctx.kesaBase ? Metrics::Peer::StationServer : Metrics::Peer::Hub, !err);
  return err;
}

namespace {

// The station server wants a pause between a login and the call it is for.
void StationPause(const Context& ctx, const std::string& path) {
  if (path.rfind("/api/telop/", 0) != 0) return;
  if (ctx.stationPause) {
    ctx.stationPause(ctx, std::chrono::seconds(10));
  } else {
    ctx.clock->sleep_for(std::chrono::seconds(10));
  }
}

}  // namespace

common::Error kesaGet(const Context& ctx, const std::string& path, const Form& form, const Dest& dest) {
  StationPause(ctx, path);
  return httpDo(ctx, "GET", ctx.kesaBase, path, form, dest);
}

common::Error kesaPost(const Context& ctx, const std::string& path, const Form& form, const Dest& dest) {
  StationPause(ctx, path);
  return httpDo(ctx, "POST", ctx.kesaBase, path, form, dest);
}

common::Error orlinGet(const Context& ctx, const std::string& path, const Form& form, const Dest& dest) {
  return httpDo(ctx, "GET", orlinAddr(ctx.cfg.kesa.ORLIN), path, form, dest);
}

common::Error orlinGetRaw(const Context& ctx, const std::string& path, const Form& form, const RawDest& dest) {
  return httpDoRaw(ctx, "GET", orlinAddr(ctx.cfg.kesa.ORLIN), path, form, dest);
}

common::Error orlinPost(const Context& ctx, const std::string& path, const Form& form, const Dest& dest) {
  return httpDo(ctx, "POST", orlinAddr(ctx.cfg.kesa.ORLIN), path, form, dest);
}

std::string kesaLogin(const Context& ctx) {
  std::string token;
  std::int64_t expire = 0;
  const common::Error err = kesaGet(ctx, "/api/login", {}, [&](const Json& data) {
    ReadObject(data,
               {{"token", [&](const Json& v) { ReadString(v, token, "KesaToken.token"); }},
                {"expire", [&](const Json& v) { ReadInt(v, expire, "KesaToken.expire"); }}},
               "KesaToken");
  });
  qlog::Assert(err);
  return token;
}

Dest IntoString(std::string& out) {
  return [&out](const Json& data) { ReadString(data, out, "data"); };
}

}  // namespace agent
