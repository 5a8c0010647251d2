// checkVPD: checks a VPD image, the burn file, a report or an installed
// device's VPD strictly, and compares it with what was meant.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <new>
#include <string_view>

#include <getopt.h>

#include "check.h"
#include "output.h"
#include "plumbing/descriptors.h"
#include "plumbing/escape.h"
#include "plumbing/messages.h"

using plumbing::finishStandardOutput;
using plumbing::InputFile;
using plumbing::printReason;

constexpr char sProgramName[] = "checkVPD";

namespace {

// Exit statuses, as cmp and diff use them.
constexpr int kValid = 0, kCannotCheck = 2;

// Sources larger than this are no VPD; reading stops there.
constexpr size_t nMaxSourceSize = 16 * 1024 * 1024;

const char sUsage[] = "Usage: checkVPD [OPTION]... [FILE]\n";

const char sHelp[] = "Checks a PCI VPD image, the burn file VPDfile.bin, a VPDInfo.txt report or an\n"
                     "installed device's VPD by the PCI rules and this product line's rules, and\n"
                     "compares it with what was meant. Without FILE and --device: VPDfile.bin.\n"
                     "\n"
                     "  -d, --device BDF       the VPD of the PCI device [DDDD:]BB:DD.F\n"
                     "      --sysfs DIR        the sysfs root for --device (default /sys)\n"
                     "  -c, --compare FILE     compare field by field with another source\n"
                     "      --form FORM        FILE or the device must be FORM: burn-file, image\n"
                     "                         or report (default: VPDfile.bin a burn file,\n"
                     "                         VPDInfo.txt a report, a device an image)\n"
                     "      --compare-form FORM  the --compare source must be FORM\n"
                     "  -e, --expect KW=VALUE  keyword KW must hold VALUE (repeatable); KW is ID,\n"
                     "                         PN, V0, V1, SN, VA or V2 to V5\n"
                     "      --pci-only         apply the PCI rules alone\n"
                     "  -j, --json             the result as JSON\n"
                     "  -q, --quiet            nothing on standard output, the exit status alone\n"
                     "  -h, --help             show this help and exit\n"
                     "      --version          show the version and exit\n"
                     "\n"
                     "Exit status: 0 valid and as meant, 1 invalid or not as meant, 2 could not be\n"
                     "checked.\n";

struct Options {
  std::optional<std::string> file, device, compare;
  std::optional<check::Form> form, compareForm; // asked for
  std::string sysfs = "/sys";
  std::vector<check::Expectation> expectations;
  check::Rules rules;
  bool bJson = false, bQuiet = false;
};

[[noreturn]] void usageError(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n%sTry 'checkVPD --help' for more information.\n", sProgramName,
               message.c_str(), sUsage);
  std::exit(finishStandardOutput(kCannotCheck, kCannotCheck));
}

// getopt's own messages, which name a long option in full even when it was
// abbreviated, and show no raw byte of the argument. sArg is the element
// getopt stopped at; c is ':' for a missing argument.
std::string optionError(int c, const char *sArg, const struct option *longOptions) {
  const struct option *named = nullptr;
  for (const struct option *o = longOptions; o->name; ++o)
    if (optopt != 0 && o->val == optopt)
      named = o;
  // A short option's error leaves optopt a character that no long option stands for.
  const bool bLong = std::strncmp(sArg, "--", 2) == 0 && (c == ':' || optopt == 0 || named);
  if (bLong && optopt == 0)
    return "unrecognized option '" + plumbing::messageText(sArg) + "'";
  if (bLong && named)
    return std::string("option '--") + named->name +
           (c == ':' ? "' requires an argument" : "' doesn't allow an argument");
  const std::string option = plumbing::messageText(std::string(1, static_cast<char>(optopt)));
  return (c == ':' ? "option requires an argument -- '" : "invalid option -- '") + option + "'";
}

bool isHex(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// [DDDD:]BB:DD.F as sysfs names it: domain, bus, device (up to 1f) and
// function (up to 7), in lower-case hexadecimal.
std::optional<std::string> canonicalBDF(std::string_view given) {
  std::string bdf = std::count(given.begin(), given.end(), ':') == 1 ? "0000:" : "";
  bdf += given;
  if (bdf.size() != 12 || bdf[4] != ':' || bdf[7] != ':' || bdf[10] != '.')
    return std::nullopt;
  const std::string_view view = bdf;
  const std::string_view domain = view.substr(0, 4), bus = view.substr(5, 2), device = view.substr(8, 2);
  const char function = bdf[11];
  // Two hexadecimal digits up to 1f: the first is 0 or 1.
  if (!isHex(domain) || !isHex(bus) || !isHex(device) || (device[0] != '0' && device[0] != '1') ||
      function < '0' || function > '7')
    return std::nullopt;
  for (char &c : bdf)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return bdf;
}

check::Form formArgument(const char *sOption) {
  const std::optional<check::Form> form = check::formNamed(optarg);
  if (!form)
    usageError(std::string(sOption) + " takes burn-file, image or report: '" + plumbing::messageText(optarg) +
               "'");
  return *form;
}

Options parseOptions(int argc, char *argv[]) {
  enum { kSysfs = 256, kPciOnly, kHelp, kVersion, kForm, kCompareForm };
  static const struct option longOptions[] = {{"device", required_argument, nullptr, 'd'},
                                              {"sysfs", required_argument, nullptr, kSysfs},
                                              {"compare", required_argument, nullptr, 'c'},
                                              {"expect", required_argument, nullptr, 'e'},
                                              {"pci-only", no_argument, nullptr, kPciOnly},
                                              {"json", no_argument, nullptr, 'j'},
                                              {"quiet", no_argument, nullptr, 'q'},
                                              {"help", no_argument, nullptr, kHelp},
                                              {"version", no_argument, nullptr, kVersion},
                                              {"form", required_argument, nullptr, kForm},
                                              {"compare-form", required_argument, nullptr, kCompareForm},
                                              {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":d:c:e:jqh", longOptions, nullptr)) != -1) {
    switch (c) {
    case 'd':
      options.device = canonicalBDF(optarg);
      if (!options.device)
        usageError("not a PCI device address [DDDD:]BB:DD.F: '" + plumbing::messageText(optarg) + "'");
      break;
    case kSysfs:
      options.sysfs = optarg;
      break;
    case 'c':
      if (options.compare)
        usageError("only one --compare source can be given");
      options.compare = optarg;
      break;
    case 'e': {
      const char *equals = std::strchr(optarg, '=');
      const std::string keyword =
          equals ? std::string(optarg, static_cast<size_t>(equals - optarg)) : std::string(optarg);
      if (!equals || !check::isExpectableKeyword(keyword))
        usageError("--expect takes KW=VALUE with KW one of ID, PN, V0, V1, SN, VA, V2 to V5: '" +
                   plumbing::messageText(optarg) + "'");
      options.expectations.push_back({keyword, equals + 1});
      break;
    }
    case kPciOnly:
      options.rules.bProduct = false;
      break;
    case 'j':
      options.bJson = true;
      break;
    case 'q':
      options.bQuiet = true;
      break;
    case kForm:
    case kCompareForm:
      (c == kForm ? options.form : options.compareForm) =
          formArgument(c == kForm ? "--form" : "--compare-form");
      break;
    case 'h':
    case kHelp:
      std::fputs(sUsage, stdout);
      std::fputs(sHelp, stdout);
      std::exit(finishStandardOutput(kValid, kCannotCheck));
    case kVersion:
      std::puts("checkVPD " CHECKVPD_VERSION);
      std::exit(finishStandardOutput(kValid, kCannotCheck));
    default:
      usageError(optionError(c, argv[optind - 1], longOptions));
    }
  }
  if (optind < argc)
    options.file = argv[optind++];
  if (optind < argc)
    usageError("only one FILE can be checked at a time");
  if (options.bQuiet && options.bJson)
    usageError("--quiet and --json cannot go together");
  if (options.file && options.device)
    usageError("FILE and --device cannot go together");
  if (options.compareForm && !options.compare)
    usageError("--compare-form needs --compare");
  if (options.device && options.form && *options.form != check::Form::Image)
    usageError("a device's VPD is an image: --form " + std::string(check::nameOf(*options.form)) +
               " cannot go with --device");
  options.rules.bDevice = options.device.has_value();
  return options;
}

// The whole source, whatever size the file system reports for it (sysfs
// reports none); nullopt, with the reason printed and kept in reason, when it
// cannot be read. The size given at opening, and one byte to see the end, is
// read in place, so a regular file costs its own size in memory and no more.
std::optional<std::string> readSource(const std::string &path, bool bDevice, std::string &reason) {
  InputFile file(path.c_str());
  if (!file.isOpen()) {
    reason = file.openError() != 0 ? std::strerror(file.openError()) : "not a regular file";
    if (bDevice && file.openError() == EACCES)
      std::fprintf(stderr, "%s: the kernel lets only root read a device's VPD\n", sProgramName);
    return std::nullopt;
  }
  std::string data;
  switch (file.readWhole(data, nMaxSourceSize)) {
  case InputFile::Whole::Read:
    return data;
  case InputFile::Whole::TooLarge:
    reason = "larger than 16 MiB, so no VPD image or report";
    printReason(path.c_str(), reason.c_str());
    break;
  case InputFile::Whole::Error:
    reason = std::strerror(file.readError());
    break;
  }
  return std::nullopt;
}

// The device's VPD file under the sysfs root, built in one allocation.
std::string devicePath(std::string_view sysfs, std::string_view bdf) {
  constexpr std::string_view devices = "/bus/pci/devices/", vpd = "/vpd";
  std::string path;
  path.reserve(sysfs.size() + devices.size() + bdf.size() + vpd.size());
  path += sysfs;
  path += devices;
  path += bdf;
  path += vpd;
  return path;
}

// With --json, a run that cannot check still answers in JSON; nothing is
// written yet while this holds.
struct JsonError {
  bool bAsked = false, bWritten = false;
  std::string source;
};
JsonError errorAnswer;

// Status 2 for a source that could not be read, whose reason is on standard
// error already.
int cannotCheck(const std::string &source, const std::string &path, const std::string &reason) {
  if (errorAnswer.bAsked) {
    const std::string text = check::jsonError(source, path + ": " + reason);
    std::fwrite(text.data(), 1, text.size(), stdout);
    errorAnswer.bWritten = true;
  }
  return kCannotCheck;
}

// The rules of a source: the form asked for, else the one its name asks for.
check::Rules rulesOf(const Options &options, const std::string &path, std::optional<check::Form> form) {
  check::Rules rules = options.rules;
  rules.form = form ? form : check::formOfFileName(path);
  return rules;
}

// The --compare source is checked first and only what the comparison reads
// of it is kept, so that its fields are never held beside the first
// source's; its findings are kept to be shown.
check::Decoded takeCompareSource(check::Result &result, const Options &options, const std::string &data) {
  check::Rules rules = rulesOf(options, *options.compare, options.compareForm);
  rules.bDevice = false;
  check::Decoded other = check::checkSource(*options.compare, data, rules);
  result.otherSource = *options.compare;
  result.otherFindings = std::move(other.findings);
  return check::comparedPart(other);
}

int runCheck(int argc, char *argv[]) {
  const Options options = parseOptions(argc, argv);
  const std::string path =
      options.device ? devicePath(options.sysfs, *options.device) : options.file.value_or("VPDfile.bin");
  const std::string source = options.device ? "device " + *options.device : path;
  errorAnswer = {options.bJson, false, source};
  std::string reason;
  const std::optional<std::string> data = readSource(path, options.device.has_value(), reason);
  if (!data)
    return cannotCheck(source, path, reason);
  std::optional<std::string> other;
  if (options.compare && !(other = readSource(*options.compare, false, reason)))
    return cannotCheck(source, *options.compare, reason);

  check::Result result;
  std::optional<check::Decoded> expected;
  if (other)
    expected = takeCompareSource(result, options, *other);
  result.source = check::checkSource(source, *data,
                                     rulesOf(options, options.device ? std::string() : path, options.form));
  if (expected)
    result.mismatches = check::compareSources(result.source, *expected);
  for (check::Mismatch &mismatch : check::checkExpectations(result.source, options.expectations))
    result.mismatches.push_back(std::move(mismatch));

  if (!options.bQuiet) {
    errorAnswer.bWritten = true;
    if (options.bJson)
      check::writeJson(result, stdout);
    else
      check::writeListing(result, stdout);
  }
  return result.status();
}

} // namespace

int main(int argc, char *argv[]) {
  plumbing::setProgramName(sProgramName);
  plumbing::fillStandardDescriptors();
  int status;
  try {
    status = runCheck(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fputs("checkVPD: out of memory\n", stderr);
    if (errorAnswer.bAsked && !errorAnswer.bWritten) {
      try {
        std::fputs(check::jsonError(errorAnswer.source, "out of memory").c_str(), stdout);
      } catch (const std::bad_alloc &) {
        std::fputs("{\n  \"verdict\": \"error\",\n  \"error\": \"out of memory\"\n}\n", stdout);
      }
    }
    status = kCannotCheck;
  }
  return finishStandardOutput(status, kCannotCheck);
}
