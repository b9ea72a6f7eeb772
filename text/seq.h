// seq's number forms, and the switch of its fast count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

// The number of decimals an operand asks for.
uint64_t decimalPlaces(std::string_view text);
// text padded with zeros after its sign to width.
std::string padNumber(std::string_view text, size_t width);

// While set, a sequence that counts up by one from a whole number is printed
// value by value like any other, not by incrementing its decimal text in
// place, so that a test can run the same sequence both ways and compare.
// Read when a run begins.
void forceSeqPlainCount(bool plain);

// The seq applet with its output on descriptor out rather than standard
// output, so that a test can run sequences in-process; *inPlace, when given,
// says whether the run counted in place.
int seqTo(std::vector<std::string> args, int out, bool* inPlace = nullptr);

}  // namespace kez
