// zep7k1-printer: the simulated printer. Takes the printer data stream over
// raw TCP on the loopback address and/or a simulated USB port, decodes each
// job into PNG pages and a JSON report, answers status and capability
// queries from a scenario and injects faults. See docs/simulated-printer.md.
#include "server.h"

#include "zplat/root.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Usage(FILE* f) {
    std::fprintf(f,
                 "usage: zep7k1-printer [--tcp [ADDR:]PORT] [--usb PORTNAME] [--snmp [ADDR:]PORT] [--root DIR] [--out DIR]\n"
                 "                      [--scenario FILE] [--control SOCKET] [--once] [--verbose] [--planes]\n"
                 "       zep7k1-printer --input STREAMFILE [--out DIR] [--verbose] [--planes]\n"
                 "  --tcp [ADDR:]PORT raw TCP on 127.0.0.1 or another loopback address\n"
                 "                   (0: pick a free port and print it)\n"
                 "  --usb PORTNAME   simulated USB port (USB001) in the machine root\n"
                 "  --snmp [ADDR:]PORT SNMP agent on UDP 127.0.0.1 or another loopback address (0: a free port)\n"
                 "  --root DIR       the machine root (default: ZEP7K1_ROOT)\n"
                 "  --out DIR        where job folders go (job-0001, ...)\n"
                 "  --scenario FILE  status, capability and faults (re-read when it changes)\n"
                 "  --control SOCKET a Unix socket for control commands (set, clear, reload, stats, quit)\n"
                 "  --once           exit after the first job\n"
                 "  --verbose        one line per unit on stderr\n"
                 "Each printed sheet side becomes page-NNNN.png, the size of the page: black\n"
                 "where the printer puts toner, with twin colour the second colour in red\n"
                 "over black.\n"
                 "  --planes         also write each plane of a twin-colour page on its own\n"
                 "                   (page-NNNN-black.png, page-NNNN-red.png)\n");
}

}  // namespace

int main(int argc, char** argv) {
    zprn::Config cfg;
    std::string root;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zep7k1-printer: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--tcp") {
            if (!value(&v)) return 2;
            // [ADDRESS:]PORT, the address one of the loopback range.
            std::string portText = v;
            if (const size_t colon = v.rfind(':'); colon != std::string::npos) {
                const std::string address = v.substr(0, colon);
                in_addr parsed{};
                if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127) {
                    std::fprintf(stderr, "zep7k1-printer: bad TCP address '%s' (127.x.y.z only)\n", address.c_str());
                    return 2;
                }
                cfg.tcpAddress = address;
                portText = v.substr(colon + 1);
            }
            char* end = nullptr;
            const long port = std::strtol(portText.c_str(), &end, 10);
            if (portText.empty() || *end || port < 0 || port > 65535) {
                std::fprintf(stderr, "zep7k1-printer: bad TCP port '%s'\n", v.c_str());
                return 2;
            }
            cfg.tcpPort = static_cast<int>(port);
        } else if (a == "--snmp") {
            if (!value(&v)) return 2;
            // [ADDRESS:]PORT, as for --tcp.
            std::string portText = v;
            if (const size_t colon = v.rfind(':'); colon != std::string::npos) {
                const std::string address = v.substr(0, colon);
                in_addr parsed{};
                if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127) {
                    std::fprintf(stderr, "zep7k1-printer: bad SNMP address '%s' (127.x.y.z only)\n", address.c_str());
                    return 2;
                }
                cfg.snmpAddress = address;
                portText = v.substr(colon + 1);
            }
            char* end = nullptr;
            const long port = std::strtol(portText.c_str(), &end, 10);
            if (portText.empty() || *end || port < 0 || port > 65535) {
                std::fprintf(stderr, "zep7k1-printer: bad SNMP port '%s'\n", v.c_str());
                return 2;
            }
            cfg.snmpPort = static_cast<int>(port);
        } else if (a == "--usb") {
            if (!value(&cfg.usbPort)) return 2;
        } else if (a == "--root") {
            if (!value(&root)) return 2;
        } else if (a == "--out") {
            if (!value(&cfg.outDir)) return 2;
        } else if (a == "--scenario") {
            if (!value(&cfg.scenarioPath)) return 2;
        } else if (a == "--control") {
            if (!value(&cfg.controlPath)) return 2;
        } else if (a == "--input") {
            if (!value(&cfg.inputFile)) return 2;
        } else if (a == "--once") {
            cfg.once = true;
        } else if (a == "--planes") {
            cfg.planePictures = true;
        } else if (a == "--verbose" || a == "-v") {
            cfg.verbose = true;
        } else {
            std::fprintf(stderr, "zep7k1-printer: unknown argument '%s'\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (cfg.tcpPort < 0 && cfg.usbPort.empty() && cfg.snmpPort < 0 && cfg.inputFile.empty()) {
        std::fprintf(stderr, "zep7k1-printer: nothing to listen on (give --tcp, --usb or --snmp)\n");
        Usage(stderr);
        return 2;
    }
    if (!root.empty()) zplat::SetRootDir(root);
    zprn::InstallSignalHandlers();
    zprn::Printer printer(cfg);
    return printer.Run();
}
