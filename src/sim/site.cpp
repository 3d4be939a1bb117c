/*
 * Turns the YAML text of a site into a Site, checking it on the way. Sections may be left out: a
 * missing list stays empty, and missing settings keep their defaults. Each device and fault is
 * checked before it is moved into the site. YAML errors from anywhere in the read are caught in
 * one place and raised again as the program's own failure, so a caller gets a complete Site or
 * none.
 */
#include "sim/site.h"

#include "qlog/failure.h"

#include <yaml-cpp/yaml.h>

namespace sim {

namespace {

// A key with nothing after it is null and counts as missing, so it gives def; an explicit "" stays
// empty. A list or map under the key throws, which LoadSite catches.
std::string Text(const YAML::Node& n, const char* key, const std::string& def = "") {
  const YAML::Node v = n[key];
  return v && !v.IsNull() ? v.as<std::string>() : def;
}

}  // namespace

Site LoadSite(const std::string& yamlText) {
  Site site;
  try {
    const YAML::Node root = YAML::Load(yamlText);
    site.ident = Text(root, "ident", site.ident);
    site.network = Text(root, "network", site.network);
    if (const YAML::Node t = root["timing"]) {
      // The fallback is taken for a missing key and also for a value that does not convert, so
      // neither raises here.
      site.timing.hop = t["hop"].as<double>(site.timing.hop);
      site.timing.upgrade = t["upgrade"].as<double>(site.timing.upgrade);
      site.timing.approve = t["approve"].as<double>(site.timing.approve);
      site.timing.heartbeat = t["heartbeat"].as<double>(site.timing.heartbeat);
    }
    if (const YAML::Node r = root["radio"]) {
      site.radio.linkRate = r["link_rate"].as<double>(0);
      site.radio.latestTokenOnly = r["latest_token_only"].as<bool>(false);
      site.radio.maxRequests = r["max_requests"].as<int>(0);
      qlog::Assert(site.radio.linkRate >= 0 && site.radio.maxRequests >= 0, "site: radio limits must not be negative");
    }
    std::set<std::uint32_t> ids;
    std::set<std::string> serials;
    for (const auto& d : root["devices"]) {
      DeviceSpec dev;
      dev.serial = Text(d, "serial");
      // No fallback here: a device without a teskid fails the load, while one without a parent
      // goes directly under the station server (0).
      dev.teskid = d["teskid"].as<std::uint32_t>();
      dev.type = Text(d, "type");
      dev.parent = d["parent"].as<std::uint32_t>(0);
      if (const YAML::Node v = d["versions"])
        for (const auto& kv : v) dev.versions[kv.first.as<std::string>()] = kv.second.as<std::string>();
      if (const YAML::Node f = d["faults"])
        for (const auto& x : f) dev.faults.insert(x.as<std::string>());
      qlog::Assert(!dev.serial.empty() && dev.teskid != 0, "site: a device needs a serial and a teskid");
      qlog::Assert(dev.type == "station" || dev.type == "camera" || dev.type == "talkie",
                   "site: device %s has no known type", dev.serial);
      // The sets span the whole list, so repeating either the teskid or the serial of an earlier
      // device is enough to fail.
      qlog::Assert(ids.insert(dev.teskid).second && serials.insert(dev.serial).second,
                   "site: device %s is given twice", dev.serial);
      site.devices.push_back(std::move(dev));
    }
    for (const auto& t : root["tasks"]) {
      TaskSpec task;
      task.pubID = t["pub_id"].as<std::int64_t>();
      task.prod = Text(t, "prod");
      task.package = Text(t, "package");
      for (const auto& s : t["devices"]) task.devices.push_back(s.as<std::string>());
      site.tasks.push_back(std::move(task));
    }
    for (const auto& e : root["faults"]) {
      EndpointFault f;
      f.path = Text(e, "path");
      f.fault = Text(e, "fault");
      f.from = e["from"].as<double>(0);
      f.until = e["until"].as<double>(1e18);
      // Kept as text, so 7 becomes "7", the same type as the form fields of a request.
      if (const YAML::Node pub = e["pub_id"]) f.pubID = pub.as<std::string>();
      f.times = e["times"].as<int>(0);
      f.seconds = e["seconds"].as<double>(90);
      qlog::Assert(f.fault == "refuse" || f.fault == "http500" || f.fault == "malformed" || f.fault == "slow" ||
                       f.fault == "deep" || f.fault == "stall" || f.fault == "trickle" || f.fault == "cut" ||
                       f.fault == "whole",
                   "site: unknown endpoint fault '%s'", f.fault);
      site.endpoints.push_back(std::move(f));
    }
  } catch (const YAML::Exception& e) {
    qlog::Raise(common::Errorf("site: %s", e.what()));
  }
  return site;
}

}  // namespace sim
