// The monitor under the spooler stand-in's despooler: a job printed to a
// NUL port goes through the stream cutter and ends with the shared job state
// cleared; a FILE: port gets the stream unchanged.
#include "lm_fakes.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "zplat/spooler.h"

using namespace lmt;

namespace {

struct Registered {
    Registered() { zplat::RegisterLanguageMonitor(u"Zep7k1lm", InitializePrintMonitor); }
    ~Registered() { zplat::RegisterLanguageMonitor(u"Zep7k1lm", nullptr); }
};

Bytes Stream() {
    Bytes s = JobHeader();
    for (int i = 0; i < 3; ++i) s += PageBlock(TrickyPayload(6000 + 1000 * i, i));
    return s + JobTrailer();
}

void Print(SpoolJob& job, const Bytes& s) {
    DWORD w = 0;
    ASSERT_TRUE(WritePrinter(job.printer, const_cast<char*>(s.data()), static_cast<DWORD>(s.size()), &w));
    ASSERT_EQ(w, s.size());
    ASSERT_TRUE(EndDocPrinter(job.printer));
}

}  // namespace

TEST(Despool, NulPortJobEndsCleanly) {
    zt::TempRoot root;
    Registered reg;
    SpoolJob job(u"Zep7k1 NUL", u"NUL");
    Print(job, Stream());
    ASSERT_TRUE(zplat::DespoolPendingJobs(120000));
    EXPECT_EQ(S(Ini(kSecJobInfo, kKeyLMRun)), "0");
    EXPECT_EQ(S(Ini(kSecJobInfo, kKeyJobID)), "0");
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1026");
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "");
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyPrinterName)), "Zep7k1 NUL");
    EXPECT_FALSE(LM_IsBusy());
}

TEST(Despool, FilePortGetsTheStreamUnchanged) {
    zt::TempRoot root;
    Registered reg;
    ASSERT_TRUE(zplat::SetFilePortPath(u"C:\\out.prn"));
    SpoolJob job(u"Zep7k1 FILE", u"FILE:");
    const Bytes s = Stream();
    Print(job, s);
    ASSERT_TRUE(zplat::DespoolPendingJobs(120000));
    Bytes out;
    if (FILE* f = _wfopen(WSTR("C:\\out.prn"), WSTR("rb"))) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    EXPECT_EQ(out, s);
    zplat::SetFilePortPath(u"");
}
