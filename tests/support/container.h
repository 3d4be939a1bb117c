// A Debian tree booted under a real systemd by systemd-nspawn, as a
// throwaway copy (--ephemeral: the tree stays clean for the next run) with a
// network namespace of its own. Needs root.
//
// Commands run inside it through nsenter: Run enters all of its
// namespaces; InNetwork gives the prefix that runs a program of the host
// inside its network namespace alone (its loopback, its abstract sockets).
// Not thread-safe. Nothing here throws; a boot that fails leaves ok() false
// with the reason in why().
#pragma once

#include "support/process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class Container {
 public:
  // Boots `tree`; `work` holds nspawn's output. Each directory of `binds`
  // is seen inside at the same path.
  Container(const std::filesystem::path& tree, const std::filesystem::path& work,
            const std::vector<std::filesystem::path>& binds = {});
  // Powers it off and waits for the end.
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  bool ok() const { return leader_ > 0; }
  const std::string& why() const { return why_; }

  // argv inside (all namespaces), with a plain environment.
  ProcessResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // A shell command line inside.
  ProcessResult Sh(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The prefix that runs a host program in the container's network
  // namespace.
  std::vector<std::string> InNetwork() const;
  // A path inside, as the host reaches it.
  std::filesystem::path Path(const std::string& inside) const;

 private:
  std::unique_ptr<BackgroundProcess> nspawn_;
  std::filesystem::path work_;
  int leader_ = -1;  // the container's PID 1, as the host numbers it
  std::string why_;
};

}  // namespace testsupport
