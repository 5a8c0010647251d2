// The line's script, example/line.sh, run as the line runs it: with the built
// programs on PATH, the stand-ins of the firmware tools and of the burning
// step from tests/standin, in a fresh working directory. Each case says which
// steps ran, so a step after a failure shows at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "harness.h"

using namespace harness;

namespace {

const std::string kStandIns = LINE_STANDINS;
const std::string kBurn = kStandIns + "/burn";
const std::string kAdapter = "standin-adapter.bin"; // what the stand-in burn and vtlburn share

const std::vector<std::string> kArgs = {"VT26120000002", "VNA-2P25-0100", "B3", "2"};
const Image kImage = image("VNA-2P25-0100", "B3", "VT26120000002", 2);
// The image of the adapter before, which a failed step must never leave burned.
const Image kEarlier = image("VNA-2P25-0100", "B3", "VT26120000001", 2);
// The adapter's VPD once burned, as the kernel reads it: the burn file, the
// adapter's own VPD-W and the End tag.
const std::string kBurnedVpd = binFile(kImage) + std::string("VB\x02\x00\x00\x78", 6);

const std::vector<std::string> kAllSteps = {"== 1. generate", "== 2. check before burning",
                                            "== 3. burn",     "== 4. read back",
                                            "== 5. compare",  "== done: VT26120000002 burned and checked"};

std::vector<std::string> stepsUpTo(size_t n) {
  return {kAllSteps.begin(), kAllSteps.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The steps up to step n, which failed, and the script's last line that says so.
std::vector<std::string> failedAt(size_t n, const std::string &what) {
  std::vector<std::string> steps = stepsUpTo(n);
  steps.push_back("== failed at step " + std::to_string(n) + ": " + what);
  return steps;
}

struct LineCase {
  std::string name;
  std::vector<std::string> args = kArgs;
  std::vector<std::string> variables = {"BURN=" + kBurn, "VTL_TOOLS=" + kStandIns};
  Files before = kInputs;
  int status = 0;
  std::vector<std::string> steps = {}; // the script's own "== " lines, in order
  Files after = {};                    // every file in the directory afterwards
  std::string err = {};                // exactly, unless errContains is given
  std::string errContains = {};        // for a tool's message that is not the script's
  std::optional<std::string> devName = "vna0";
  // When given, the adapter's VPD as the kernel reads it, under a sysfs root
  // of its own, and the script is given the adapter's PCI address.
  std::optional<std::string> deviceVpd = std::nullopt;
};

void PrintTo(const LineCase &c, std::ostream *os) {
  *os << c.name;
}

std::vector<std::string> stepsOf(const std::string &out) {
  std::vector<std::string> steps;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("== ", 0) == 0)
      steps.push_back(line);
  return steps;
}

// The files of a whole run: the burn file, the report (the generated and the
// read-back one are the same bytes) and the adapter holding the image.
Files burnedAndReadBack(const Image &image) {
  return with(
      kInputs,
      {{"VPDfile.bin", binFile(image)}, {"VPDInfo.txt", reportFile(image)}, {kAdapter, binFile(image)}});
}

std::string refusal(const std::string &text) {
  return "line.sh: " + text + "\n";
}

class LineScript : public testing::TestWithParam<LineCase> {};

TEST_P(LineScript, StopsAtTheFirstFailedStep) {
  const LineCase &c = GetParam();
  WorkDir dir;
  dir.putAll(c.before);
  Environment env;
  env.devName = c.devName;
  env.pathPrefix = std::filesystem::path(toolPath()).parent_path().string();
  env.wrapper = {"/usr/bin/env"};
  env.wrapper.insert(env.wrapper.end(), c.variables.begin(), c.variables.end());
  const WorkDir sysfs;
  if (c.deviceVpd) {
    sysfs.put("bus/pci/devices/0000:03:00.0", kDir);
    sysfs.put("bus/pci/devices/0000:03:00.0/vpd", *c.deviceVpd);
    env.wrapper.insert(env.wrapper.end(), {"VPD_PCI_ADDRESS=03:00.0", "VPD_SYSFS=" + sysfs.path().string()});
  }
  env.binary = LINE_SCRIPT;
  const Result result = run(dir, c.args, env);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  EXPECT_EQ(stepsOf(result.out), c.steps);
  if (c.errContains.empty())
    EXPECT_EQ(result.err, c.err);
  else
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
  Files after = dir.all();
  after.erase("vpd_vtl_dump.txt"); // the stand-in's listing; its parsing is the dump tests' matter
  EXPECT_EQ(after, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineScript,
    testing::Values(
        LineCase{.name = "BurnsChecksAndReadsBack", .steps = kAllSteps, .after = burnedAndReadBack(kImage)},
        // Step 5 reads the adapter's VPD too, so a checksum or tag the
        // report cannot show is still seen.
        LineCase{.name = "ComparesTheAdaptersOwnVPD",
                 .steps = kAllSteps,
                 .after = burnedAndReadBack(kImage),
                 .deviceVpd = kBurnedVpd},
        LineCase{.name = "AdapterVPDOfABadChecksum",
                 .status = 15,
                 .steps = failedAt(5, "compare"),
                 .after = burnedAndReadBack(kImage),
                 .deviceVpd = kBurnedVpd.substr(0, 168) + "\x01" + kBurnedVpd.substr(169)},
        LineCase{.name = "AdapterVPDEndingAfterTheVPDWHeader",
                 .status = 15,
                 .steps = failedAt(5, "compare"),
                 .after = burnedAndReadBack(kImage),
                 .deviceVpd = binFile(kImage)},
        LineCase{.name = "WithoutDeviceName",
                 .status = 2,
                 .after = kInputs,
                 .err = refusal("VTL_DEV_NAME must name the adapter, such as vna0"),
                 .devName = std::nullopt},
        LineCase{.name = "FourPorts",
                 .args = {"VT26120000002", "VNA-2P25-0100", "B3", "4"},
                 .steps = kAllSteps,
                 .after = burnedAndReadBack(image("VNA-2P25-0100", "B3", "VT26120000002", 4))},
        // Refused before anything runs or is written.
        LineCase{.name = "WithoutBurn",
                 .variables = {"VTL_TOOLS=" + kStandIns},
                 .status = 2,
                 .after = kInputs,
                 .err = refusal("BURN must name the command that burns VPDfile.bin into the adapter")},
        LineCase{.name = "WithEmptyBurn",
                 .variables = {"BURN=", "VTL_TOOLS=" + kStandIns},
                 .status = 2,
                 .after = kInputs,
                 .err = refusal("BURN must name the command that burns VPDfile.bin into the adapter")},
        LineCase{.name = "WithoutTools",
                 .variables = {"BURN=" + kBurn},
                 .status = 2,
                 .after = kInputs,
                 .err = refusal("VTL_TOOLS must name the directory of the firmware tools vst and vtlburn")},
        LineCase{.name = "ThreeArguments",
                 .args = {"VT26120000002", "VNA-2P25-0100", "B3"},
                 .status = 2,
                 .after = kInputs,
                 .err = refusal("usage: line.sh [--again] SN PN PCB PORTS")},
        // createVPD would take 3 for four ports; the check would then expect 3.
        LineCase{.name = "PortsThree",
                 .args = {"VT26120000002", "VNA-2P25-0100", "B3", "3"},
                 .status = 2,
                 .after = kInputs,
                 .err = refusal("PORTS must be 1, 2 or 4, not '3'")},
        // A failed generate leaves the earlier adapter's burn file, which is
        // never burned.
        LineCase{.name = "GenerateFails",
                 .args = {"VT26120000002", "VNA-2P25-0100-TOO-LONG-1", "B3", "2"},
                 .before = with(kInputs, {{"VPDfile.bin", binFile(kEarlier)}}),
                 .status = 11,
                 .steps = failedAt(1, "generate"),
                 .after = with(kInputs, {{"VPDfile.bin", binFile(kEarlier)}})},
        LineCase{.name = "NoBaseMAC",
                 .before = {{"FWVersion.dat", kInputs.at("FWVersion.dat")}},
                 .status = 11,
                 .steps = failedAt(1, "generate"),
                 .after = {{"FWVersion.dat", kInputs.at("FWVersion.dat")}},
                 .errContains = "baseMAC.dat"},
        // createVPD takes the text after the last '=': the check before
        // burning sees that the image holds another serial number.
        LineCase{.name = "SerialNumberTheToolCuts",
                 .args = {"VT2612=0000002", "VNA-2P25-0100", "B3", "2"},
                 .status = 12,
                 .steps = failedAt(2, "check before burning"),
                 .after = with(kInputs,
                               {{"VPDfile.bin", binFile(image("VNA-2P25-0100", "B3", "0000002", 2))},
                                {"VPDInfo.txt", reportFile(image("VNA-2P25-0100", "B3", "0000002", 2))}})},
        LineCase{
            .name = "BurnFails",
            .variables = {"BURN=false", "VTL_TOOLS=" + kStandIns},
            .status = 13,
            .steps = failedAt(3, "burn"),
            .after = with(kInputs, {{"VPDfile.bin", binFile(kImage)}, {"VPDInfo.txt", reportFile(kImage)}})},
        // A burn that did nothing leaves nothing to read back: the dump fails,
        // and the generated report beside it is never compared.
        LineCase{
            .name = "ReadBackFailsBesideTheGeneratedReport",
            .variables = {"BURN=true", "VTL_TOOLS=" + kStandIns},
            .status = 14,
            .steps = failedAt(4, "read back"),
            .after = with(kInputs, {{"VPDfile.bin", binFile(kImage)}, {"VPDInfo.txt", reportFile(kImage)}}),
            .errContains = "createVPD: vtlburn: exited with status 1\n"},
        // The adapter still holds the earlier image: the compare finds it.
        LineCase{.name = "AdapterHoldsAnotherImage",
                 .variables = {"BURN=true", "VTL_TOOLS=" + kStandIns},
                 .before = with(kInputs, {{kAdapter, binFile(kEarlier)}}),
                 .status = 15,
                 .steps = failedAt(5, "compare"),
                 .after = with(kInputs, {{"VPDfile.bin", binFile(kImage)},
                                         {"VPDInfo.txt", reportFile(kEarlier)},
                                         {kAdapter, binFile(kEarlier)}})}),
    [](const testing::TestParamInfo<LineCase> &info) { return info.param.name; });

} // namespace
