// Stand-ins of the firmware tools for the tests that run createVPD /D.
#ifndef CREATEVPD_TESTS_STANDIN_TOOLS_H
#define CREATEVPD_TESTS_STANDIN_TOOLS_H

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "harness.h"

namespace harness {

// Stand-ins of the firmware tools in a directory of their own: a `vst` that
// prints its arguments and ends with a chosen status (or a signal), and an
// `vtlburn` that records the exact arguments it got and prints a chosen dump.
class StandInTools {
public:
  static constexpr int kKilled = -1;

  // vtlburnEnd ends vtlburn's script once it has printed the dump.
  StandInTools(std::optional<int> vstStatus, std::optional<std::string> dump, bool bExecutable = true,
               const std::string &vtlburnEnd = "") {
    if (vstStatus)
      script("vst",
             "echo \"vst: $*\"\n" + (*vstStatus == kKilled ? std::string("kill -9 $$\n")
                                                           : "exit " + std::to_string(*vstStatus) + "\n"));
    if (dump) {
      tools.put("dump.txt", *dump);
      script("vtlburn",
             "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + (tools.path() / "fds").string() +
                 "'\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + (tools.path() / "args").string() +
                 "'\ncat '" + (tools.path() / "dump.txt").string() + "'\n" + vtlburnEnd,
             bExecutable);
    }
  }

  Environment environment(std::optional<std::string> devName) const {
    Environment env = deviceName(std::move(devName));
    env.pathPrefix = tools.path().string();
    return env;
  }

  // The arguments vtlburn received, or nullopt when it never ran.
  std::optional<std::vector<std::string>> vtlburnArgs() const {
    const std::optional<std::string> recorded = tools.read("args");
    if (!recorded)
      return std::nullopt;
    std::vector<std::string> args;
    for (size_t start = 0, end; (end = recorded->find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(recorded->substr(start, end - start));
    return args;
  }

  // What each descriptor that vtlburn was started with refers to, a line each.
  std::optional<std::string> vtlburnFds() const { return tools.read("fds"); }

private:
  void script(const std::string &name, const std::string &body, bool bExecutable = true) {
    tools.put(name, "#!/bin/sh\n" + body);
    ::chmod((tools.path() / name).c_str(), bExecutable ? 0755 : 0644);
  }

  WorkDir tools;
};

} // namespace harness

#endif
