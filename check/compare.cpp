// The comparison of a source with another and with expected values: the
// Identifier String and the value fields of VPD-R, each without its padding.
#include <algorithm>
#include <cctype>
#include <iterator>

#include "check.h"

namespace check {

namespace {

// The fields compared and expected: the Identifier String and the value
// fields of VPD-R.
constexpr const char *kValueKeywords[] = {"ID", "PN", "V0", "V1", "SN", "VA", "V2", "V3", "V4", "V5"};

std::optional<std::string> valueOfField(const Decoded &d, std::string_view keyword) {
  const Field *field = d.find(keyword);
  if (!field)
    return std::nullopt;
  return std::string(valueOf(field->bytes));
}

} // namespace

bool isExpectableKeyword(std::string_view keyword) {
  for (const char *sKeyword : kValueKeywords)
    if (keyword == sKeyword)
      return true;
  return false;
}

std::vector<Mismatch> compareSources(const Decoded &actual, const Decoded &expected) {
  std::vector<std::string_view> keywords(std::begin(kValueKeywords), std::end(kValueKeywords));
  // Only two whole images both carry VB.
  if (actual.form == Form::Image && expected.form == Form::Image)
    keywords.push_back("VB");
  std::vector<Mismatch> mismatches;
  for (std::string_view keyword : keywords) {
    std::optional<std::string> want = valueOfField(expected, keyword), got = valueOfField(actual, keyword);
    if (want != got)
      mismatches.push_back({std::string(keyword), std::move(want), std::move(got)});
  }
  return mismatches;
}

Decoded comparedPart(const Decoded &d) {
  Decoded part;
  part.source = d.source;
  part.form = d.form;
  part.identifier = d.identifier;
  for (const std::string_view keyword : kValueKeywords)
    if (const Field *field = keyword == "ID" ? nullptr : d.find(keyword))
      part.fields.push_back(*field);
  if (const Field *vb = d.find("VB"))
    part.fields.push_back(*vb);
  return part;
}

namespace {

// The addresses, V2 to V5, are expected whatever the letter case; the
// product rules hold the image itself to upper case.
constexpr const char *kAddressKeywords[] = {"V2", "V3", "V4", "V5"};

bool isExpected(std::string_view keyword, std::string_view want, const std::optional<std::string> &got) {
  if (!got)
    return false;
  if (std::none_of(std::begin(kAddressKeywords), std::end(kAddressKeywords),
                   [keyword](const char *sKeyword) { return keyword == sKeyword; }))
    return *got == want;
  return std::equal(want.begin(), want.end(), got->begin(), got->end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

} // namespace

std::vector<Mismatch> checkExpectations(const Decoded &actual, const std::vector<Expectation> &expectations) {
  std::vector<Mismatch> mismatches;
  for (const Expectation &expectation : expectations) {
    const std::string want(valueOf(expectation.value));
    std::optional<std::string> got = valueOfField(actual, expectation.keyword);
    if (!isExpected(expectation.keyword, want, got))
      mismatches.push_back({expectation.keyword, want, std::move(got)});
  }
  return mismatches;
}

} // namespace check
