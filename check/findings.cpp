// A source's findings, packed.
#include <algorithm>
#include <limits>

#include "check.h"

namespace check {

namespace {

constexpr size_t nBlockSize = 16384;

// Offsets lie within the 16 MiB a source may have, lines within a report's few.
uint32_t narrowed(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

} // namespace

void Findings::add(std::string_view rule, Severity severity, std::optional<size_t> offset,
                   std::optional<size_t> line, std::string_view message) {
  if (blocks.empty() || blocks.back().size() + message.size() > blocks.back().capacity()) {
    blocks.emplace_back();
    blocks.back().reserve(std::max(nBlockSize, message.size()));
  }
  std::string &block = blocks.back();
  const size_t nStart = block.size();
  block += message;
  // A rule is a short name of the checker's own.
  packed.push_back({rule.data(), narrowed(blocks.size() - 1), narrowed(nStart), narrowed(message.size()),
                    narrowed(offset.value_or(0)), narrowed(line.value_or(0)),
                    static_cast<uint8_t>(std::min<size_t>(rule.size(), std::numeric_limits<uint8_t>::max())),
                    severity, offset.has_value(), line.has_value()});
}

void Findings::clear() {
  packed.clear();
  blocks.clear();
}

Finding Findings::operator[](size_t i) const {
  const Packed &p = packed[i];
  return {std::string_view(p.sRule, p.nRuleLength), p.severity,
          p.bOffset ? std::optional<size_t>(p.nOffset) : std::nullopt,
          p.bLine ? std::optional<size_t>(p.nLine) : std::nullopt,
          std::string_view(blocks[p.nBlock]).substr(p.nStart, p.nLength)};
}

} // namespace check
