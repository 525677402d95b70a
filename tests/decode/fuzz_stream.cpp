// Fuzz target for the stream decoder: arbitrary bytes are cut, checked and
// decoded whole, then again fed in pieces whose sizes come from the input;
// both results must be the same report. Limits are small so that a header
// announcing a huge page costs nothing.
#include "zdecode/stream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zdec::Options o;
    o.limits.maxWidth = 2048;
    o.limits.maxHeight = 2048;
    o.limits.maxImageBytes = 64u << 10;
    o.limits.maxPayloadBytes = 64u << 10;
    o.limits.maxPjlLine = 512;
    const zdec::Stream whole = zdec::DecodeStream(data, size, o);

    zdec::Parser parser(o);
    const size_t step = size ? 1 + data[size - 1] % 61 : 1;
    for (size_t i = 0; i < size; i += step) parser.Feed(data + i, size - i < step ? size - i : step);
    parser.Finish();
    if (zdec::ReportJson(whole) != zdec::ReportJson(parser.Result())) __builtin_trap();
    return 0;
}
