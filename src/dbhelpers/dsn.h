// DSN: the description of a database connection and its connection text.
//
// Thread-safe as far as the object is. String and Connect return their
// failures; they never raise.
#pragma once

#include "common/error.h"
#include "dbhelpers/db.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dbhelpers {

struct DSN {
  std::string Host;  // empty: 127.0.0.1
  int Port = 0;      // 0: the driver's default (3306, 5432)
  std::string User;  // may be empty only for a loopback host
  std::string Pass;
  std::string Name;
  // Driver options; String writes its defaults into this map.
  std::optional<std::map<std::string, std::string>> Params;

  // The connection text for the driver ("mysql" or "postgres").
  std::pair<std::string, common::Error> String(const std::string& driver);
  // A database handle for the driver; does not contact the server. Only
  // "mysql" can be opened.
  std::pair<std::shared_ptr<DB>, common::Error> Connect(const std::string& driver);
};

}  // namespace dbhelpers
