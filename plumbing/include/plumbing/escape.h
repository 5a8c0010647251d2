// How bytes of unknown origin are shown, one function per output form: in a
// message (standard error, or a line a program prints about a source), in a
// JSON string, in a CSV field, and in the lspci listing's data lines.
#ifndef PLUMBING_ESCAPE_H
#define PLUMBING_ESCAPE_H

#include <string>
#include <string_view>

namespace plumbing {

// Message text: a backslash doubled, every byte outside 0x20-0x7E as \xNN
// (lower-case digits), so nothing reaches a terminal raw and every byte can
// be told back.
void appendMessageText(std::string &out, std::string_view bytes);
std::string messageText(std::string_view bytes);

// A JSON string, quotes included, that holds only printable ASCII whatever
// the bytes, so the document is valid JSON: a quote and a backslash escaped
// as JSON escapes them, every byte outside 0x20-0x7E as the message text's
// \xNN, its backslash escaped in turn (\\xNN in the document).
void appendJsonString(std::string &out, std::string_view bytes);

// A CSV field as RFC 4180 has it: quoted when it holds a comma, a quote or a
// line break, its quotes then doubled; any other bytes as they are.
void appendCsvField(std::string &out, std::string_view bytes);
// The same, for a file a spreadsheet may open: a field that begins with '=',
// '+', '-', '@', a tab or a carriage return, which a spreadsheet would take
// for a formula, is prefixed with a single quote, then written as above.
void appendSpreadsheetCsvField(std::string &out, std::string_view bytes);

// Text as lspci lists it: a backslash doubled, control bytes and DEL as \xNN
// (lower-case digits), every other byte, those above 0x7F included, as it is.
void appendListingText(std::string &out, std::string_view bytes);

} // namespace plumbing

#endif
