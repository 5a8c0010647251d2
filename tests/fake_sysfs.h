// A fake sysfs tree of PCI devices whose config space holds the VPD
// capability, so that the real lspci decodes the same bytes as checkVPD
// --device; and the lines of both listings that describe the VPD.
#ifndef CREATEVPD_TESTS_FAKE_SYSFS_H
#define CREATEVPD_TESTS_FAKE_SYSFS_H

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace harness {

// One device on each bus from 00, as 0000:BB:00.0, holding the VPD in turn:
// one run of lspci lists them all.
class FakeSysfs {
public:
  static constexpr size_t nMaxDevices = 256;

  explicit FakeSysfs(const std::string &vpd) : FakeSysfs(std::vector<std::string>{vpd}) {}
  explicit FakeSysfs(const std::vector<std::string> &vpds) {
    for (size_t i = 0; i < vpds.size() && i < nMaxDevices; ++i)
      addDevice(devicePath(i), vpds[i]);
  }
  std::string path() const { return root.path().string(); }
  // The first device's VPD file.
  std::filesystem::path vpd() const { return devicePath(0) / "vpd"; }
  // The nth device's address as lspci and --device write it: BB:00.0.
  static std::string address(size_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x:00.0", static_cast<unsigned>(n % nMaxDevices));
    return text;
  }

private:
  std::filesystem::path devicePath(size_t n) const {
    return root.path() / "bus/pci/devices" / ("0000:" + address(n));
  }
  static void addDevice(const std::filesystem::path &device, const std::string &vpd) {
    std::filesystem::create_directories(device);
    std::string config(256, '\0');
    config[0] = '\xb3', config[1] = '\x15', config[2] = '\x03', config[3] = '\x10'; // vendor, device
    config[6] = 0x10;                                                               // a capability list
    config[0x0b] = 0x02;                                                            // network controller
    config[0x34] = 0x40;                                                            // first capability
    config[0x40] = 0x03;                                                            // VPD, the last one
    const std::pair<const char *, std::string> files[] = {{"config", config},
                                                          {"vendor", "0x7777\n"},
                                                          {"device", "0x1234\n"},
                                                          {"class", "0x020000\n"},
                                                          {"irq", "0\n"},
                                                          {"resource", ""},
                                                          {"vpd", vpd}};
    for (const auto &[name, content] : files)
      std::ofstream(device / name, std::ios::binary) << content;
  }

  WorkDir root;
};

// Standard output of a command run in the shell, standard error dropped.
inline std::string outputOf(const std::string &command) {
  std::string out;
  FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe)
    return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline std::string lspciCommand(const FakeSysfs &sysfs) {
  return "lspci -A linux-sysfs -O sysfs.path=" + sysfs.path() + "/bus/pci -vv";
}

// The lines lspci prints under "Vital Product Data", without their indent,
// for each device of the tree in the order of their buses.
inline std::vector<std::vector<std::string>> lspciFieldLinesOfEach(const FakeSysfs &sysfs,
                                                                   const std::string &options = "") {
  std::istringstream out(outputOf(lspciCommand(sysfs) + options));
  std::vector<std::vector<std::string>> devices;
  bool bInVPD = false;
  for (std::string line; std::getline(out, line);) {
    const size_t indent = line.find_first_not_of('\t');
    if (indent == 0) // the first line of the next device
      devices.emplace_back();
    if (bInVPD && (indent == std::string::npos || indent < 2))
      bInVPD = false;
    else if (bInVPD)
      devices.back().push_back(line.substr(indent));
    bInVPD = bInVPD || (!devices.empty() && line.ends_with("Vital Product Data"));
  }
  return devices;
}

// lspci's lines of the first device alone.
inline std::vector<std::string> lspciFieldLines(const FakeSysfs &sysfs) {
  std::vector<std::vector<std::string>> devices = lspciFieldLinesOfEach(sysfs, " -s 00:00.0");
  return devices.empty() ? std::vector<std::string>{} : std::move(devices.front());
}

// checkVPD's listing from its second line to the empty line after the fields.
inline std::vector<std::string> listingFieldLines(const std::string &out) {
  std::istringstream in(out);
  std::vector<std::string> lines;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty())
    lines.push_back(line);
  return lines;
}

} // namespace harness

#endif
