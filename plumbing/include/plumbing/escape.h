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

} // namespace plumbing

#endif
