// DrvConvertDevMode with hostile sizes: the mode, the size the caller
// claims for its output buffer, the sizes the output's header declares and
// the input device mode (its own sizes included) all come from the bytes.
// The output buffer is exactly as large as the caller says and the input
// exactly as large as it declares (never less than a header), each ending
// at an inaccessible page, so a read or write past either faults whatever
// the sanitizer's redzones cover; a broken promise about the result traps.
//
// Layout of an input: byte 0 the mode (low two bits: CDM_CONVERT,
// CDM_CONVERT351, CDM_DRIVER_DEFAULT, an unknown mode; bit 2 no output;
// bit 3 no input), bytes 1..2 the claimed output size (0..65535, read as a
// LONG; bit 7 of byte 0 makes it negative), bytes 3..4 and 5..6 the
// output's dmSize and dmDriverExtra, the rest the input device mode.
#include "ui.h"

#include "zplat/hooks.h"
#include "zplat/root.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// A machine root of its own (removed at exit): the entry point reads its
// settings file.
void Setup() {
    static const bool done = [] {
        static std::string dir = (std::filesystem::temp_directory_path() / "zep7k1-uifuzz-XXXXXX").string();
        if (!mkdtemp(dir.data())) std::abort();
        zplat::SetRootDir(dir);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        static zplat::FakeClock clock;
        zplat::SetClock(&clock);
        return true;
    }();
    (void)done;
}

WORD Word(const uint8_t* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// Bytes that end right before a page nobody may touch.
class Guarded {
public:
    explicit Guarded(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (size_ + page - 1) / page * page + page;
        void* m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(m);
        if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) std::abort();
        data_ = base_ + span_ - page - size_;
        std::memcpy(data_, bytes.data(), size_);
    }
    ~Guarded() { munmap(base_, span_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* data() { return data_; }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

private:
    size_t size_, span_;
    uint8_t* base_;
    uint8_t* data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size < 7 || size > 0x10000) return 0;
    const DWORD modes[] = {CDM_CONVERT, CDM_CONVERT351, CDM_DRIVER_DEFAULT, 0x10u | data[0]};
    const DWORD mode = modes[data[0] & 3];
    const bool noOutput = data[0] & 4, noInput = data[0] & 8;
    LONG claimed = Word(data + 1);
    if (data[0] & 0x80) claimed = -claimed;
    const WORD outSize = Word(data + 3), outExtra = Word(data + 5);

    // The input: its bytes, padded with zeros to what it declares.
    std::vector<uint8_t> given(data + 7, data + size);
    given.resize(std::max<size_t>(given.size(), DM_MIN_PUBLIC_SIZE), 0);
    const DWORD declared = DevmodeDeclaredSize(reinterpret_cast<const DEVMODEW*>(given.data()));
    std::vector<uint8_t> input(std::max<size_t>(given.size(), declared), 0);
    std::memcpy(input.data(), given.data(), std::min(given.size(), input.size()));
    input.resize(std::max<size_t>(DM_MIN_PUBLIC_SIZE, declared));
    const std::vector<uint8_t> inputBefore = input;

    // The output: exactly the claimed size, its header declaring the sizes.
    std::vector<uint8_t> output(static_cast<size_t>(std::max<LONG>(claimed, 1)), 0xCD);
    if (output.size() >= offsetof(DEVMODEW, dmDriverExtra) + 2) {
        std::memcpy(output.data() + offsetof(DEVMODEW, dmSize), &outSize, 2);
        std::memcpy(output.data() + offsetof(DEVMODEW, dmDriverExtra), &outExtra, 2);
    }
    const std::vector<uint8_t> outputBefore = output;

    Guarded guardedIn(input), guardedOut(output);
    LONG cb = claimed;
    const BOOL rc = DrvConvertDevMode(nullptr, noInput ? nullptr : reinterpret_cast<DEVMODEW*>(guardedIn.data()),
                                      noOutput ? nullptr : reinterpret_cast<DEVMODEW*>(guardedOut.data()), &cb, mode);
    output = guardedOut.bytes();
    // The input is never written.
    Check(guardedIn.bytes() == inputBefore);
    if (!rc) {
        Check(output == outputBefore);
        if (mode == CDM_CONVERT351) Check(cb == 220 || cb == claimed);
        else if (mode == CDM_DRIVER_DEFAULT) Check(cb == static_cast<LONG>(ENV_SIZE));
        else Check(cb == claimed);
        return 0;
    }
    Check(!noOutput && claimed > 0);
    // The size answered fits the buffer, and nothing past it was written.
    Check(cb > 0 && cb <= claimed);
    for (size_t b = static_cast<size_t>(cb); b < output.size(); ++b) Check(output[b] == 0xCD);
    WORD gotSize, gotExtra;
    std::memcpy(&gotSize, output.data() + offsetof(DEVMODEW, dmSize), 2);
    std::memcpy(&gotExtra, output.data() + offsetof(DEVMODEW, dmDriverExtra), 2);
    Check(static_cast<LONG>(gotSize) + gotExtra == cb);
    switch (mode) {
    case CDM_CONVERT: Check(!noInput && gotSize == outSize && gotExtra == outExtra); break;
    case CDM_CONVERT351: Check(!noInput && gotSize == 188 && gotExtra == 32); break;
    case CDM_DRIVER_DEFAULT: Check(gotSize == ENV_PUBLIC_SIZE && gotExtra == ENV_PRIVATE_SIZE); break;
    default: Check(false);
    }
    return 0;
}
