#pragma once

#include <string_view>

// Writes one finished report line to standard output in a single write.
// Whether it arrived is deliberately not reported: a closed or full output
// must not stop the remaining stages.
void writeLine(std::string_view line);
