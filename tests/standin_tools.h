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

// The lines of vtlburn's listing: each keyword's label of 39 characters, the
// keyword in a column of 15 and its description in one of 24, then its value.
namespace listing {

inline const std::string kPN = "PN             Part Number             ";
inline const std::string kID = "IDTAG          Board Id                ";
inline const std::string kSN = "SN             Serial Number           ";
inline const std::string kV1 = "V1             N/A                     ";
inline const std::string kV0 = "V0             Misc Info               ";
inline const std::string kVA = "VA             N/A                     ";
inline const std::string kV2 = "V2             N/A                     ";
inline const std::string kV3 = "V3             N/A                     ";
inline const std::string kV4 = "V4             N/A                     ";
inline const std::string kV5 = "V5             N/A                     ";
inline const std::string kMarker = "VPD-KEYWORD    DESCRIPTION             VALUE\n";

// A whole listing of a two-port adapter, with the lines that every listing
// must hold (PN, SN, VA and V2) among the others.
inline const std::string kFullDump = "Reading VPD of the device\n" + kMarker +           //
                                     kID + "Vantorelle Network Adapter\n" +              //
                                     kPN + "VNA-2P25-0100\n" + kSN + "VT26120001234\n" + //
                                     kV0 + "2.42.5000\n" + kV1 + "B3\n" + kVA + "2\n" +  //
                                     kV2 + "02A0B1C2D3E0\n" + kV3 + "02A0B1C2D3E1\n" +   //
                                     kV4 + "            \n" + kV5 + "            \n" + "RV  checksum  0x3c\n";

} // namespace listing

// Stand-ins of the firmware tools in a directory of their own: a `vst` that
// prints its arguments and ends with a chosen status (or a signal), and an
// `vtlburn` that records the exact arguments it got and prints a chosen dump.
class StandInTools {
public:
  static constexpr int kKilled = -1;

  // vtlburnEnd ends vtlburn's script once it has printed the dump; vstEnd
  // runs in vst's before it exits.
  StandInTools(std::optional<int> vstStatus, std::optional<std::string> dump, bool bExecutable = true,
               const std::string &vtlburnEnd = "", const std::string &vstEnd = "") {
    if (vstStatus)
      script("vst", "echo \"vst: $*\"\n" + vstEnd +
                        (*vstStatus == kKilled ? std::string("kill -9 $$\n")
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
