// checkVPD --device against the real lspci on images mutated from createVPD's:
// bit flips, tag and length edits, truncations, insertions, random keywords
// and sizes around 32 KiB, each listed by both through the same fake sysfs
// tree and compared line for line. The mutations come from a seed, so that a
// failing case can be run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cases.h"
#include "fake_sysfs.h"
#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace {

constexpr uint64_t kDefaultSeed = 20261219;
// As many as take about 40 s under the sanitize preset.
constexpr size_t kDefaultCases = 9216;
constexpr size_t kMaxFailures = 3;
constexpr size_t kMaxImage = 32768;

// Where createVPD's image has its item headers and its field headers.
constexpr size_t kItemHeaders[] = {0, 29, 169, 177};
constexpr size_t kFieldHeaders[] = {32, 55, 69, 78, 101, 105, 120, 135, 150, 165, 172};

const std::string kGolden = fullImage(image("VNA-2P25-0100", "B3", "VT26120001234", 2));

// A number from the environment, or the default when it is unset or not one.
uint64_t fromEnvironment(const char *sName, uint64_t nDefault) {
  const char *sValue = std::getenv(sName);
  if (!sValue || !*sValue)
    return nDefault;
  char *end = nullptr;
  const unsigned long long n = std::strtoull(sValue, &end, 0);
  return *end == '\0' ? n : nDefault;
}

// The bytes as lines of 32 in hex, each after its offset; a line that
// repeats the one before it is a "*", as hexdump shows it.
std::string hexOfBytes(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex, previous;
  bool bRepeating = false;
  for (size_t at = 0; at < bytes.size(); at += 32) {
    const std::string line = bytes.substr(at, 32);
    if (line == previous && at + 32 < bytes.size()) {
      if (!bRepeating)
        hex += "*\n";
      bRepeating = true;
      continue;
    }
    bRepeating = false;
    previous = line;
    char offset[24];
    std::snprintf(offset, sizeof offset, "%05zx ", at);
    hex += offset;
    for (char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      hex += ' ';
      hex += digits[byte >> 4];
      hex += digits[byte & 0xF];
    }
    hex += '\n';
  }
  return hex;
}

struct Mutated {
  std::string bytes;
  std::string how; // the mutations, in the order made
};

// Mutates createVPD's image, whole (179 bytes) or as a device shows it (178).
class Mutator {
public:
  explicit Mutator(uint64_t seed) : rng(seed) {}

  Mutated next() {
    Mutated m{kGolden.substr(0, below(2) == 0 ? 179 : 178), ""};
    for (size_t n = 1 + below(3); n > 0; --n)
      mutateOnce(m);
    if (below(2) == 0)
      fixChecksum(m.bytes);
    return m;
  }

private:
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  char anyByte() { return static_cast<char>(below(256)); }
  template <typename T, size_t N> T pick(const T (&items)[N]) { return items[below(N)]; }

  void mutateOnce(Mutated &m) {
    std::string &b = m.bytes;
    switch (below(8)) {
    case 0:
      m.how += flipBit(b);
      break;
    case 1:
      m.how += editTag(b);
      break;
    case 2:
      m.how += editItemLength(b);
      break;
    case 3:
      m.how += editFieldLength(b);
      break;
    case 4:
      m.how += truncate(b);
      break;
    case 5:
      m.how += insert(b);
      break;
    case 6:
      m.how += randomKeyword(b);
      break;
    default:
      m.how += aroundThirtyTwoKiB(b);
      break;
    }
  }

  std::string flipBit(std::string &b) {
    if (b.empty())
      return "flip:none ";
    const size_t at = below(b.size()), bit = below(8);
    b[at] = static_cast<char>(b[at] ^ (1 << bit));
    return "flip:" + std::to_string(at) + "." + std::to_string(bit) + " ";
  }

  // An item's tag made another tag, a neighbour of its own or any byte.
  std::string editTag(std::string &b) {
    static const uint8_t kTags[] = {0x82, 0x90, 0x91, 0x78, 0x79, 0x7f, 0x00, 0xff, 0x10, 0x92, 0x02, 0x80};
    const size_t at = below(4) == 0 ? below(b.size() + 1) : pick(kItemHeaders);
    if (at >= b.size())
      return "tag:none ";
    b[at] = below(3) == 0 ? anyByte() : static_cast<char>(pick(kTags));
    return "tag:" + std::to_string(at) + " ";
  }

  // A large item's 16-bit length: a step from what it was, any, or one that
  // takes the item to around the most VPD holds.
  std::string editItemLength(std::string &b) {
    const size_t at = pick(kItemHeaders);
    if (at + 3 > b.size())
      return "item-length:none ";
    size_t length = static_cast<uint8_t>(b[at + 1]) | static_cast<size_t>(static_cast<uint8_t>(b[at + 2]))
                                                          << 8;
    switch (below(4)) {
    case 0:
      length += below(17) - 8;
      break;
    case 1:
      length = below(0x10000);
      break;
    case 2:
      length = kMaxImage - at - 3 + below(9) - 4;
      break;
    default:
      length = below(2) == 0 ? 0 : 0xFFFF;
      break;
    }
    length &= 0xFFFF;
    b[at + 1] = static_cast<char>(length & 0xFF);
    b[at + 2] = static_cast<char>(length >> 8);
    return "item-length:" + std::to_string(at) + "=" + std::to_string(length) + " ";
  }

  std::string editFieldLength(std::string &b) {
    const size_t at = pick(kFieldHeaders) + 2;
    if (at >= b.size())
      return "field-length:none ";
    static const uint8_t kLengths[] = {0, 1, 2, 3, 0x7f, 0x80, 0xfe, 0xff};
    const uint8_t old = static_cast<uint8_t>(b[at]);
    const uint8_t length = below(3) == 0   ? pick(kLengths)
                           : below(2) == 0 ? static_cast<uint8_t>(old + below(7) - 3)
                                           : static_cast<uint8_t>(below(256));
    b[at] = static_cast<char>(length);
    return "field-length:" + std::to_string(at) + "=" + std::to_string(length) + " ";
  }

  // Cut anywhere, or where an item or a field begins or ends.
  std::string truncate(std::string &b) {
    static const size_t kCuts[] = {0,  1,   2,   3,   4,   28,  29,  30,  31, 32,
                                   33, 168, 169, 170, 171, 172, 173, 176, 177};
    const size_t size = below(2) == 0 ? below(b.size() + 1) : pick(kCuts);
    if (size < b.size())
      b.resize(size);
    return "cut:" + std::to_string(b.size()) + " ";
  }

  // Random bytes anywhere, or a field of a random keyword where a field
  // begins, its item's length grown to hold it half of the time.
  std::string insert(std::string &b) {
    if (below(2) == 0) {
      const size_t at = below(b.size() + 1);
      std::string bytes(1 + below(8), '\0');
      for (char &c : bytes)
        c = anyByte();
      b.insert(at, bytes);
      return "insert:" + std::to_string(at) + "+" + std::to_string(bytes.size()) + " ";
    }
    const size_t at = std::min(pick(kFieldHeaders), b.size());
    std::string data(below(6), '\0');
    for (char &c : data)
      c = below(2) == 0 ? static_cast<char>('A' + below(26)) : anyByte();
    const std::string fieldBytes = keyword() + static_cast<char>(data.size()) + data;
    b.insert(at, fieldBytes);
    const size_t item = at >= 169 ? 169 : 29;
    if (below(2) == 0 && item + 3 <= b.size()) {
      const size_t length =
          (static_cast<uint8_t>(b[item + 1]) | static_cast<uint8_t>(b[item + 2]) << 8) + fieldBytes.size();
      b[item + 1] = static_cast<char>(length & 0xFF);
      b[item + 2] = static_cast<char>(length >> 8 & 0xFF);
    }
    return "insert-field:" + std::to_string(at) + " ";
  }

  // Keywords of PCI and of lspci's names, ones with zero bytes, ID, and
  // any two bytes.
  std::string keyword() {
    static const char *const kKeywords[] = {"ID", "RV", "RW", "PN", "SN", "EC", "CP", "MN", "YA", "Y1",
                                            "Z1", "V0", "VB", "NA", "CC", "FG", "LC", "PG", "RM", "XX"};
    switch (below(4)) {
    case 0:
      return pick(kKeywords);
    case 1:
      return std::string{static_cast<char>(below(2) == 0 ? 'V' : '\0'), '\0'};
    case 2:
      return std::string{static_cast<char>('A' + below(26)), static_cast<char>('0' + below(43))};
    default:
      return std::string{anyByte(), anyByte()};
    }
  }

  std::string randomKeyword(std::string &b) {
    const size_t at = pick(kFieldHeaders);
    if (at + 2 > b.size())
      return "keyword:none ";
    b.replace(at, 2, keyword());
    return "keyword:" + std::to_string(at) + " ";
  }

  // The items after the Identifier String moved to around the end of
  // 32 KiB by a longer string, or the data grown to around that size.
  std::string aroundThirtyTwoKiB(std::string &b) {
    const size_t target = kMaxImage + below(17) - 12;
    if (below(3) != 0 && b.size() >= 29) {
      // The End tag of a 179-byte image lands at target.
      const size_t grow = target - 177;
      std::string filler(grow, 'A');
      if (below(2) == 0)
        for (size_t i = 0; i < filler.size(); i += 1 + below(600))
          filler[i] = below(2) == 0 ? '\0' : anyByte();
      b.insert(29, filler);
      const size_t length = 26 + grow;
      b[1] = static_cast<char>(length & 0xFF);
      b[2] = static_cast<char>(length >> 8 & 0xFF);
      if (below(3) == 0) // and cut short of the string's end
        b.resize(3 + below(length));
      return "long-identifier:" + std::to_string(length) + " size " + std::to_string(b.size()) + " ";
    }
    if (b.size() < target)
      b.append(target - b.size(), below(2) == 0 ? '\0' : anyByte());
    return "grow:" + std::to_string(b.size()) + " ";
  }

  // The first RV's checksum byte made right for the bytes before it, so
  // that mutations past it can show "checksum good".
  static void fixChecksum(std::string &b) {
    const size_t rv = b.find("RV", 3);
    if (rv == std::string::npos || rv + 3 >= b.size())
      return;
    uint8_t sum = 0;
    for (size_t i = 0; i < rv + 3; ++i)
      sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b[i]));
    b[rv + 3] = static_cast<char>(-sum);
  }

  std::mt19937_64 rng;
};

// A run of checkVPD: its exit status, its standard output and error.
struct Listed {
  int status = -1;
  std::string out, err;
};

// checkVPD --device on each of the tree's first n devices, a few at a time,
// each writing into files of its own. posix_spawn, not fork: copying this
// process's mappings under the sanitizers costs more than checkVPD's run.
std::vector<Listed> listEach(const FakeSysfs &sysfs, size_t n, const WorkDir &files) {
  constexpr size_t nParallel = 4;
  std::vector<Listed> listed(n);
  std::vector<pid_t> pids(n, -1);
  const auto fileOf = [&files](size_t i, const char *sWhat) {
    return (files.path() / (std::to_string(i) + sWhat)).string();
  };
  const auto wait = [&](size_t i) {
    int status = 0;
    while (pids[i] > 0 && ::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
    }
    listed[i].status = pids[i] > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(fileOf(i, ".out"), std::ios::binary), err(fileOf(i, ".err"), std::ios::binary);
    listed[i].out.assign(std::istreambuf_iterator<char>(out), {});
    listed[i].err.assign(std::istreambuf_iterator<char>(err), {});
  };
  for (size_t i = 0; i < n; ++i) {
    if (i >= nParallel)
      wait(i - nParallel);
    const std::string address = FakeSysfs::address(i), root = sysfs.path();
    const std::string out = fileOf(i, ".out"), err = fileOf(i, ".err");
    const char *argv[] = {checkToolPath(), "--pci-only", "--device", address.c_str(),
                          "--sysfs",       root.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ) == 0)
      pids[i] = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  for (size_t i = n > nParallel ? n - nParallel : 0; i < n; ++i)
    wait(i);
  return listed;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += "  " + line + "\n";
  return text;
}

// Every mutated image listed by checkVPD --device as by lspci -vv, a tree of
// devices at a time; the first few that differ are shown whole.
TEST(Lspci, MutatedImagesAreListedAsLspciListsThem) {
  if (::access("/usr/bin/lspci", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/lspci (Debian: pciutils); the mutated images were not compared";
  const uint64_t seed = fromEnvironment("CHECKVPD_LSPCI_SEED", kDefaultSeed);
  const size_t nCases = fromEnvironment("CHECKVPD_LSPCI_CASES", kDefaultCases);
  std::cout << "lspci differential: seed " << seed << ", " << nCases
            << " mutated images (CHECKVPD_LSPCI_SEED and CHECKVPD_LSPCI_CASES override them)" << std::endl;
  Mutator mutator(seed);
  WorkDir files;
  size_t nFailures = 0, nDone = 0;
  while (nDone < nCases && nFailures < kMaxFailures) {
    std::vector<Mutated> batch;
    std::vector<std::string> vpds;
    for (; batch.size() < FakeSysfs::nMaxDevices && nDone + batch.size() < nCases;) {
      batch.push_back(mutator.next());
      vpds.push_back(batch.back().bytes);
    }
    const FakeSysfs sysfs(vpds);
    const std::vector<std::vector<std::string>> want = lspciFieldLinesOfEach(sysfs);
    ASSERT_EQ(want.size(), batch.size()) << "lspci did not list every device of the tree";
    const std::vector<Listed> results = listEach(sysfs, batch.size(), files);
    for (size_t i = 0; i < batch.size() && nFailures < kMaxFailures; ++i) {
      const Listed &result = results[i];
      const std::vector<std::string> got = listingFieldLines(result.out);
      if (!want[i].empty() && got == want[i])
        continue;
      ++nFailures;
      ADD_FAILURE() << "case " << nDone + i << " of seed " << seed << " (" << batch[i].how << "), "
                    << batch[i].bytes.size() << " bytes:\n"
                    << hexOfBytes(batch[i].bytes) << "lspci:\n"
                    << joined(want[i]) << "checkVPD (status " << result.status << "):\n"
                    << joined(got) << result.err;
    }
    nDone += batch.size();
  }
  std::cout << "lspci differential: " << nDone << " compared, " << nFailures << " differ" << std::endl;
}

// An image whose VPD-R holds a field of the keyword ID beside PN.
std::string imageWithFieldID() {
  std::string bytes =
      "\x82\x01\x00"s + "A" + "\x90\x0f\x00"s + "PN\x01X" + "ID\x04"s + "a\x01\xff\x00"s + "RV\x01";
  uint8_t sum = 0;
  for (char c : bytes)
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return bytes + static_cast<char>(-sum) + "\x78";
}

// The field ID is a field of VPD-R like any other: named in the JSON, not
// held to the text rule, and not what --expect ID= means.
TEST(FieldID, IsAFieldAndExpectIDIsTheIdentifierString) {
  WorkDir dir;
  dir.put("image.bin", imageWithFieldID());
  Environment env;
  env.binary = checkToolPath();
  const Result result = run(dir, {"--pci-only", "--json", "--expect", "ID=A", "image.bin"}, env);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const nlohmann::json json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json.at("identifier").at("text"), "A");
  EXPECT_FALSE(json.at("identifier").contains("keyword"));
  const nlohmann::json &field = json.at("fields").at(1);
  EXPECT_EQ(field.at("section"), "read-only");
  EXPECT_EQ(field.at("keyword"), "ID");
  EXPECT_EQ(field.at("name"), "Unknown");
  EXPECT_EQ(field.at("offset"), 14);
  EXPECT_EQ(field.at("length"), 4);
  EXPECT_EQ(field.at("hex"), "6101ff00");
  ASSERT_EQ(json.at("findings").size(), 1u) << json.dump(2);
  const nlohmann::json &finding = json.at("findings").at(0);
  EXPECT_EQ(finding.at("rule"), "unknown-keyword");
  EXPECT_EQ(finding.at("severity"), "warning");
  EXPECT_EQ(finding.at("offset"), 14);
  EXPECT_EQ(finding.at("message"), "[ID] is not a keyword PCI defines; its bytes are not checked");

  const Result other = run(dir, {"--pci-only", "--json", "--expect", "ID=a", "image.bin"}, env);
  ASSERT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_EQ(nlohmann::json::parse(other.out).at("mismatches"),
            nlohmann::json::parse(R"([{"keyword": "ID", "expected": "a", "actual": "A"}])"));
}

} // namespace
