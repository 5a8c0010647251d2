// Shared inputs and the table-row form of a black-box test: arguments,
// environment, files before, exit status, standard output, files after.
#ifndef CREATEVPD_TESTS_CASES_H
#define CREATEVPD_TESTS_CASES_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace harness {

inline const Files kInputs = {{"baseMAC.dat", "MAC Address: 02A0B1C2D3E0\n"},
                              {"FWVersion.dat", "FW Version: 2.42.5000\n"}};
inline const std::vector<std::string> kMACs = {"02A0B1C2D3E0", "02A0B1C2D3E1", "02A0B1C2D3E2",
                                               "02A0B1C2D3E3"};
inline const std::string kGenerated = " Base MAC Read : 02A0B1C2D3E0\n"
                                      " F/W Version Read : 2.42.5000\n"
                                      " VPD is saved in file VPDfile.bin.\n";
inline const std::string kBadMAC = "Failed to get Base MAC address.\n";

inline Files with(Files files, const Files &more) {
  for (const auto &[name, content] : more)
    files[name] = content;
  return files;
}

// The two output files of a generate run for these values.
inline Files generated(const Image &image) {
  return {{"VPDInfo.txt", reportFile(image)}, {"VPDfile.bin", binFile(image)}};
}

inline Image image(std::string pn, std::string pcb, std::string sn, unsigned nLAN = 4) {
  return Image{pn, pcb, sn, "2.42.5000", nLAN, kMACs};
}

inline std::string bad(const std::string &arg) {
  return "Error: Bad command line parameter \"" + arg + "\"\n\n";
}

inline const std::string kClearConflict =
    "Error: ClearVPD can not be used the same time with other arguments.\n\n";
inline const std::string kImportConflict =
    "Error: ImportVPD can not be used the same time with other arguments.\n\n";
inline const std::string kCleared = "Empty VPD is saved in file VPDfile.bin.\n";
inline const std::string kZeroBin(172, '\0');

struct Case {
  std::string name;
  std::vector<std::string> args;
  Files before;
  int status;
  std::string out;      // what follows the banner
  Files written = {};   // files that the run creates or changes
  std::string err = {}; // standard error, empty for a run with nothing to report; "{dir}"
                        // stands for the working directory's absolute name
  Environment env = {};
};

inline void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// Runs the case in a fresh directory; every file there afterwards must be as
// expected, so a stray temporary file or a changed input fails too.
// prepare may adjust the environment to the directory.
inline void expectRun(const Case &c,
                      const std::function<void(const WorkDir &, Environment &)> &prepare = nullptr) {
  WorkDir dir;
  dir.putAll(c.before);
  Environment env = c.env;
  if (prepare)
    prepare(dir, env);
  const Result result = run(dir, c.args, env);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, kBanner + c.out);
  std::string err = c.err;
  const std::string directory = std::filesystem::canonical(dir.path()).string();
  for (size_t at; (at = err.find("{dir}")) != std::string::npos;)
    err.replace(at, 5, directory);
  EXPECT_EQ(result.err, err);
  const Files after = dir.all();
  const Files expected = with(c.before, c.written);
  EXPECT_EQ(after, expected);
  for (const auto &[name, content] : expected)
    if (after.count(name) && after.at(name) != content)
      ADD_FAILURE() << name << " differs: got " << hexOf(after.at(name)) << "\nwant " << hexOf(content);
}

// The serial number of each output, or "" when it is not there or not whole.
inline std::string serialOfImage(const std::optional<std::string> &bin) {
  if (!bin || bin->size() != 172)
    return "";
  uint8_t sum = 0;
  for (size_t i = 0; i <= 168; ++i)
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>((*bin)[i]));
  if (sum != 0)
    return "";
  return bin->substr(81, 20);
}

inline std::string serialOfReport(const std::optional<std::string> &report) {
  const std::string label = "Serial Number\t\t-\tTag: SN  String: ";
  const size_t at = report ? report->find(label) : std::string::npos;
  return at == std::string::npos ? "" : report->substr(at + label.size(), 20);
}

inline std::string caseName(const testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

} // namespace harness

#endif
