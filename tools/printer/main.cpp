// zep7k1-printer: the simulated printer. Takes the printer data stream over
// raw TCP on the loopback address and/or a simulated USB port, decodes each
// job into PNG pages and a JSON report, answers status and capability
// queries from a scenario and injects faults. See docs/simulated-printer.md.
#include "server.h"

#include "zplat/root.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Usage(FILE* f) {
    std::fprintf(f,
                 "usage: zep7k1-printer [--tcp [ADDR[:PORT]|PORT]] [--usb PORTNAME] [--snmp [ADDR:]PORT] [--root DIR] [--out DIR]\n"
                 "                      [--scenario FILE] [--control SOCKET] [--once] [--verbose] [--planes]\n"
                 "       zep7k1-printer --input STREAMFILE [--out DIR] [--verbose] [--planes]\n"
                 "       zep7k1-printer --tell SOCKET COMMAND   (a control command to a running printer)\n"
                 "  --tcp [ADDR[:PORT]|PORT] raw TCP on 127.0.0.1 or another loopback address,\n"
                 "                   port 9101 (where the package's driver prints) unless\n"
                 "                   given (0: pick a free port and print it)\n"
                 "  --usb PORTNAME   simulated USB port (USB001) in the machine root\n"
                 "  --snmp [ADDR:]PORT SNMP agent on UDP 127.0.0.1 or another loopback address (0: a free port)\n"
                 "  --root DIR       the machine root (default: ZEP7K1_ROOT)\n"
                 "  --out DIR        where job folders go (job-0001, ...)\n"
                 "  --scenario FILE  status, capability and faults (re-read when it changes)\n"
                 "  --control SOCKET a Unix socket for control commands (set, clear, reload, stats,\n"
                 "                   continue, quit)\n"
                 "  --once           exit after the first job\n"
                 "  --verbose        one line per unit on stderr\n"
                 "Each printed sheet side becomes page-NNNN.png, the size of the page: black\n"
                 "where the printer puts toner, with twin colour the second colour in red\n"
                 "over black.\n"
                 "  --planes         also write each plane of a twin-colour page on its own\n"
                 "                   (page-NNNN-black.png, page-NNNN-red.png)\n");
}

// "--tell SOCKET COMMAND": one control command to a running printer (the
// user at the printer: "continue" after turning the stack, "set status.jam
// none" once the jam is cleared); prints the reply.
int Tell(const std::string& path, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof a.sun_path) {
        std::fprintf(stderr, "zep7k1-printer: bad control socket '%s'\n", path.c_str());
        if (fd >= 0) ::close(fd);
        return 2;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "zep7k1-printer: no printer listens on '%s'\n", path.c_str());
        ::close(fd);
        return 1;
    }
    const std::string line = command + "\n";
    std::string reply;
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buf[512];
        ssize_t n;
        while (reply.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
            reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::fputs(reply.c_str(), stdout);
    return reply.rfind("error", 0) == 0 || reply.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    zprn::Config cfg;
    std::string root;
    if (argc >= 2 && std::string(argv[1]) == "--tell") {
        if (argc < 4) {
            std::fprintf(stderr, "zep7k1-printer: --tell needs a control socket and a command\n");
            return 2;
        }
        std::string command = argv[3];
        for (int i = 4; i < argc; ++i) command += std::string(" ") + argv[i];
        return Tell(argv[2], command);
    }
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
            // [ADDRESS:]PORT or ADDRESS, the address one of the loopback
            // range; without a port number the package's raw port.
            if (i + 1 < argc && argv[i + 1][0] != '-') v = argv[++i];
            else v = std::to_string(zprn::kRawPort);
            if (v.find('.') != std::string::npos && v.find(':') == std::string::npos)
                v += ":" + std::to_string(zprn::kRawPort);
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
