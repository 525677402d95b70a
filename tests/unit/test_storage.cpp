// The platform's stored state survives a writer that is killed at any
// point: a process rewrites a registry value or a job record again and
// again and is killed at a random moment; what another process reads back
// afterwards is always one whole version, never a cut one.
#include "testroot.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char16_t kKey[] = u"software\\Norvatek\\Printer\\StorageTest";

// A value that says how long it is: "<n>:" and n times one letter.
std::u16string Version(unsigned n) {
    const std::string head = std::to_string(n) + ":";
    return std::u16string(head.begin(), head.end()) + std::u16string(n, static_cast<char16_t>(u'a' + n % 26));
}

// Whether `v` is one whole Version().
bool Whole(const std::u16string& v) {
    const size_t colon = v.find(u':');
    if (colon == std::u16string::npos || colon == 0) return false;
    unsigned n = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (v[i] < u'0' || v[i] > u'9') return false;
        n = n * 10 + (v[i] - u'0');
    }
    return v == Version(n);
}

void SayStarted() { std::ofstream(zplat::RootDir() + "/writer.started") << "1"; }

// Rewrites the registry value until it is killed.
ZT_CHILD(registry_writer) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return 2;
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (unsigned i = 0;; ++i) {
        const std::u16string v = Version(1 + rng() % 60000);
        if (RegSetValueExW(key, u"Blob", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * sizeof(char16_t))) != 0)
            return 3;
        if (i == 0) SayStarted();
    }
}

// Rewrites the document name of job args[1] of printer args[0] until it is
// killed.
ZT_CHILD(job_writer) {
    std::u16string name = Utf8ToUtf16(args.at(0));
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, nullptr)) return 2;
    const DWORD job = static_cast<DWORD>(std::stoul(args.at(1)));
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (unsigned i = 0;; ++i) {
        std::u16string doc = Version(1 + rng() % 60000);
        JOB_INFO_1W ji{};
        ji.pDocument = doc.data();
        ji.Priority = 1;
        if (!SetJobW(h, job, 1, reinterpret_cast<LPBYTE>(&ji), 0)) return 3;
        if (i == 0) SayStarted();
    }
}

// Starts `child`, lets it write for a random moment after its first write
// and kills it.
void KillMidWrite(const std::string& child, const std::vector<std::string>& args, std::mt19937& rng) {
    const std::string started = zplat::RootDir() + "/writer.started";
    std::filesystem::remove(started);
    const int pid = zt::SpawnSelf(child, args);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 20000 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
}

class KilledWriter : public ::testing::Test {
protected:
    void SetUp() override {
        const unsigned seed = std::random_device{}();
        rng.seed(seed);
        RecordProperty("seed", static_cast<int>(seed));
        std::printf("seed %u\n", seed);
    }
    // The printer "Store" with a job being written by this process.
    void W32Setup() {
        std::u16string driver = u"Plain", library = u"plain.dll", data = u"plain.ini", name = u"Store", port = u"NUL",
                       doc = u"first";
        DRIVER_INFO_3W di{};
        di.cVersion = 3;
        di.pName = driver.data();
        di.pDriverPath = library.data();
        di.pDataFile = data.data();
        di.pConfigFile = library.data();
        ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
        PRINTER_INFO_2W pi{};
        pi.pPrinterName = name.data();
        pi.pPortName = port.data();
        pi.pDriverName = driver.data();
        printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
        ASSERT_NE(printer, nullptr);
        DOC_INFO_1W doci{};
        doci.pDocName = doc.data();
        job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&doci));
        ASSERT_NE(job, 0u);
    }
    zt::TempRoot root;
    std::mt19937 rng;
    HANDLE printer = nullptr;
    DWORD job = 0;
};

TEST_F(KilledWriter, LeavesARegistryValueWhole) {
    for (int round = 0; round < 12; ++round) {
        KillMidWrite("registry_writer", {}, rng);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), 0) << "round " << round;
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, nullptr, &size), 0) << "round " << round;
        std::u16string v(size / sizeof(char16_t), u'\0');
        ASSERT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, reinterpret_cast<LPBYTE>(v.data()), &size), 0);
        RegCloseKey(key);
        while (!v.empty() && v.back() == u'\0') v.pop_back();
        EXPECT_TRUE(Whole(v)) << "round " << round << ": a cut value of " << v.size() << " characters";
    }
}

TEST_F(KilledWriter, LeavesAJobRecordWhole) {
    W32Setup();
    for (int round = 0; round < 12; ++round) {
        KillMidWrite("job_writer", {"Store", std::to_string(job)}, rng);
        DWORD needed = 0;
        GetJobW(printer, job, 1, nullptr, 0, &needed);
        ASSERT_GT(needed, 0u) << "round " << round << ": the job record is gone";
        std::vector<BYTE> buf(needed);
        ASSERT_TRUE(GetJobW(printer, job, 1, buf.data(), needed, &needed)) << "round " << round;
        const auto* ji = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
        const std::u16string doc = ji->pDocument ? ji->pDocument : u"";
        EXPECT_TRUE(Whole(doc)) << "round " << round << ": a cut document name of " << doc.size() << " characters";
        EXPECT_NE(ji->Status & JOB_STATUS_SPOOLING, 0u) << "the rest of the record went with it";
    }
    EndDocPrinter(printer);
    ClosePrinter(printer);
}

}  // namespace
