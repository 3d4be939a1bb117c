/*
 * Collects the version texts of one device according to its type. Control narrows from a serial to
 * a looked-up identity, and from there to a query of the station server or of the device table.
 * The readers turn a reply's nested JSON into plain maps and structs. Both queries carry the
 * parent in the same map as the versions, under "parent", until GetVersion moves it into the
 * identity.
 */
#include "road/versions.h"

#include "dbhelpers/record.h"
#include "peers/numbers.h"
#include "peers/service_client.h"
#include "qlog/failure.h"

namespace agent {

namespace {

// The version texts of get_prop's "props" object.
std::map<std::string, std::string> ReadProps(const Json& data) {
  std::map<std::string, std::string> props;
  ReadObject(data,
             {{"props", [&](const Json& p) { ReadMap(p, props, "props"); }}},
             "getSysVerReply");
  return props;
}

struct AppInfo {
  std::string ExtVer, Name, RomVer;
};

std::vector<AppInfo> ReadApps(const Json& data) {
  std::vector<AppInfo> apps;
  ReadObject(data,
             {{"props", [&](const Json& p) {
                 ReadObject(p,
                            {{"apps info", [&](const Json& list) {
                                ReadList(list, [&](const Json& e) {
                                  // A fresh AppInfo for each element, so no text carries over from
                                  // the app before it.
                                  AppInfo a;
                                  ReadObject(e,
                                             {{"ext_ver", [&](const Json& v) { ReadString(v, a.ExtVer, "ext_ver"); }},
                                              {"name", [&](const Json& v) { ReadString(v, a.Name, "name"); }},
                                              {"rom_ver", [&](const Json& v) { ReadString(v, a.RomVer, "rom_ver"); }}},
                                             "apps info");
                                  apps.push_back(std::move(a));
                                }, "apps info");
                              }}},
                            "props");
               }}},
             "getAppVerReply");
  return apps;
}

// Cuts from the last dot on: "V1.2.3" gives "V1.2" and "1.2" gives "1". Without a dot the result
// is empty, not the whole text.
std::string WithoutLastPart(const std::string& v) {
  const auto dot = v.rfind('.');
  return dot == std::string::npos ? "" : v.substr(0, dot);
}

}  // namespace

const std::map<std::string, std::string>& ModeKeys() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed at exit.
  static const auto* const keys = new std::map<std::string, std::string>{
      {"rom", "romVer"}, {"app", "appVer"}, {"ptt", "pttVer"}, {"rdt", "rdtVer"}};
  return *keys;
}

// The login comes before the mode is looked at, so an unknown mode still costs a login and returns
// "parent" alone.
Versions getStationVersion(const Context& ctx, const DeviceIdentity& dev, const std::string& mode) {
  Versions out;
  const std::string token = kesaLogin(ctx);
  Form form{{"t", {token}}, {"timeout", {"55"}}, {"teskid", {std::to_string(dev.TeskID)}}};
  // Overwrites page and props in the shared form and keeps the token, time-out and teskid. A
  // failed request raises at the Assert; a property missing from the map comes back empty, because
  // operator[] adds it.
  auto sysProp = [&](const char* page, const char* prop) {
    form["page"] = {page};
    form["props"] = {prop};
    std::map<std::string, std::string> props;
    qlog::Assert(kesaGet(ctx, "/api/telop/get_prop", form, [&](const Json& d) { props = ReadProps(d); }));
    return props[prop];
  };
  if (mode == "rdt") {
    out["rdt"] = sysProp("station_sys_props", "RDT ver");
  } else if (mode == "ptt") {
    out["ptt"] = sysProp("station_sys_props", "PTT ver");
  } else if (mode == "rom") {
    out["rom"] = WithoutLastPart(sysProp("station_app_props", "rom ver"));
  } else if (mode == "app") {
    form["page"] = {"station_app_props"};
    form["props"] = {"apps info"};
    std::vector<AppInfo> apps;
    qlog::Assert(kesaGet(ctx, "/api/telop/get_prop", form, [&](const Json& d) { apps = ReadApps(d); }));
    // RomVer counts only when ExtVer is empty: "" and "2.0" give "2.0", while "1.1" and "1.0" give
    // "1.1". Of two apps with one name, the later stays.
    for (const auto& a : apps) out["app." + a.Name] = a.ExtVer.empty() ? a.RomVer : a.ExtVer;
  }
  // Optional because the query yields NULL when the record has no $.parent.
  std::optional<std::string> parent;
  dbhelpers::Scan(ctx.db->QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.parent')) AS parent\tFROM\n\t    "
                                   "device WHERE teskid=?",
                                   dev.TeskID),
                  parent);
  out["parent"] = parent.value_or("");
  return out;
}

Versions getCameraVersion(const Context& ctx, const DeviceIdentity& dev) {
  const dbhelpers::Row row = ctx.db->QueryRow(
      "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.swVer')) AS tesklink,\n\t    "
      "JSON_UNQUOTE(JSON_EXTRACT(props,'$.appVer')) AS ircam,JSON_UNQUOTE(JSON_EXTRACT(props,'$.parent')) AS parent\n\t\t"
      "FROM device WHERE teskid=?",
      dev.TeskID);
  // Without a record the map is empty, rather than holding three empty texts.
  if (row.err == dbhelpers::ErrNoRows()) return {};
  std::optional<std::string> sw, app, parent;
  dbhelpers::Scan(row, sw, app, parent);
  return {{"ruod", sw.value_or("")}, {"vuod", app.value_or("")}, {"parent", parent.value_or("")}};
}

VersionResult GetVersion(const Context& ctx, const std::string& serial, const std::string& mode) {
  const auto looked = LookupDevice(ctx, serial);
  // Returns before the Catch of the other overload is reached, so a failed lookup is not logged
  // here.
  if (looked.second) return {looked.first, {}, looked.second};
  return GetVersion(ctx, looked.first, mode);
}

// The mode matters for a station only. A type that is neither camera nor station leaves v empty,
// which gives no versions and a Parent of 0.
VersionResult GetVersion(const Context& ctx, const DeviceIdentity& dev, const std::string& mode) {
  VersionResult result{dev, {}, nullptr};
  qlog::Catch(&result.err, [&] {
    Versions v;
    if (dev.Type == "camera") v = getCameraVersion(ctx, dev);
    else if (dev.Type == "station") v = getStationVersion(ctx, dev, mode);
    // Indexing adds an empty "parent" where the map has none, and that reads as 0; "77" reads as
    // 77.
    result.dev.Parent = LowU32(v["parent"]);
    v.erase("parent");
    result.versions = std::move(v);
  });
  // Built afresh from dev, so an error does not come with a half-filled result.
  if (result.err) return {dev, {}, result.err};
  return result;
}

}  // namespace agent
