// The verb "decode": checks a captured printer data stream and turns it into
// page images and a report, with the printer's own decoder (tools/decode),
// not the driver's encoder.
#include "cli.h"

#include "zdecode/stream.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace zcli {

namespace {

const char kDecodeHelp[] =
    "usage: zep7k1 decode STREAM --out DIR [--planes]\n"
    "\n"
    "Checks the printer data stream in the file STREAM (job header, pages,\n"
    "trailer and what the language monitor adds), decodes every page and\n"
    "writes each sheet side as DIR/page-NNNN.png, the size of the page, as\n"
    "the printer puts it on paper: black where the printer prints, and on a\n"
    "twin-colour page the second colour in red over black. It also writes\n"
    "DIR/report.json (header lines; per page size, paper, media, tray,\n"
    "planes, mode, black dots and checksum; errors and warnings).\n"
    "  --planes  also write the two planes of each twin-colour page on their\n"
    "            own, black where each has ink: DIR/page-NNNN-black.png and\n"
    "            DIR/page-NNNN-red.png\n"
    "Exits 1 when the stream is inconsistent in any way.\n";

}  // namespace

int CmdDecode(const std::vector<std::string>& argv) {
    Args args;
    std::string error;
    if (!ParseArgs(argv, {"--out"}, {"--planes"}, &args, &error)) return UsageError("decode", error);
    if (args.flags.count("--help")) {
        std::fputs(kDecodeHelp, stdout);
        return kExitOk;
    }
    if (args.positional.size() != 1) return UsageError("decode", "expected one stream file");
    auto out = args.values.find("--out");
    if (out == args.values.end() || out->second.empty()) return UsageError("decode", "missing '--out DIR'");

    const std::filesystem::path input = args.positional[0];
    std::error_code ec;
    if (!std::filesystem::is_regular_file(input, ec))
        return Failure("decode", "cannot read '" + input.string() + "': no such file");
    std::filesystem::create_directories(out->second, ec);
    if (ec) return Failure("decode", "cannot create '" + out->second + "': " + ec.message());

    zdec::Stream stream;
    zdec::Options options;
    options.planePictures = args.flags.count("--planes") > 0;
    if (!zdec::DecodeFileToFolder(input, out->second, options, &stream, &error)) return Failure("decode", error);

    for (const auto& m : stream.Messages(zdec::Severity::Error)) std::fprintf(stderr, "error: %s\n", m.c_str());
    for (const auto& m : stream.Messages(zdec::Severity::Warning)) std::fprintf(stderr, "warning: %s\n", m.c_str());
    std::printf("%zu job(s), %zu page(s), %llu bytes; pages and report.json in %s\n", stream.jobs.size(),
                stream.PageCount(), static_cast<unsigned long long>(stream.size), out->second.c_str());
    if (!stream.Ok()) {
        std::fprintf(stderr, "zep7k1: decode: the stream has %zu error(s)\n", stream.ErrorCount());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace zcli
