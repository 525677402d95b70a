// The printer status reply and the status check: replies decoded into
// status lists (well-formed, and every kind of malformed reply, which must
// decode within its bounds or not at all), the filters by job phase and
// tray, the paper-mismatch timer and Continue, the store-name items, and the
// hand-overs to the status monitor through the settings file.
#include "lm_fakes.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "zplat/hooks.h"

using namespace lmt;

namespace {

struct StatusEnv {
    StatusEnv() {
        g_fake = &fake;
        fake.lm = &port;
        MaybeTrace();
        LM_Initialize();
        port.signature = LM_PORT_SIGNATURE;
        port.mon = FakeTable();
        port.hPort = &fake;
        port.PortType = LM_PORT_USB;
        LM_ResetJobState(&port);
        port.job.State = RASTER_IMAGE_CMD;
        port.job.PageCount = 1;
    }
    ~StatusEnv() { g_fake = nullptr; }
    int Check() { return LM_StatusCheck(&port); }
    std::string Decode(const Bytes& reply) {
        WCHAR list[MISC_STATUS_MAX + 1] = {u'x'};
        LM_ParseStatus(&port, reinterpret_cast<const BYTE*>(reply.data()), static_cast<DWORD>(reply.size()), list,
                       MISC_STATUS_MAX + 1);
        return S(list);
    }

    // Members are built before the constructor's body runs, so LM_Initialize already finds the
    // temporary root and the fake clock. They are destroyed in reverse order, so the root goes
    // last.
    zt::TempRoot root;
    zt::FakeClockScope clock;
    FakePort fake;
    LM_PORT port{};
};

// A reply with one array entry whose values follow the entry table.
Bytes ArrayReply(int tag, int type, const Bytes& values, int count = -1) {
    // The first byte behind a table of one entry, which is where the values are appended.
    const int at = HeaderSize(1);
    // Bytes per value: four for type 4, two for type 3, otherwise one. Six bytes of type 3 thus
    // give a count of 3. A test of a cut value must pass its own count, since three bytes of type
    // 4 would give 3 / 4 = 0.
    const int size = type == 4 ? 4 : type == 3 ? 2 : 1;
    return Reply({{tag, type, count >= 0 ? count : static_cast<int>(values.size()) / size, at}}, values);
}

// One two-byte value, small enough to stand in the entry's own value field, so nothing follows the
// table.
Bytes Inline(int tag, int value) { return Reply({{tag, 3, 1, value}}); }

}  // namespace

TEST(StatusReply, DecodesIntoStatusLists) {
    Bytes jam40 = Reply({{6, 1, 5, 40}}, Bytes(40 - HeaderSize(1), '\0') + Bytes("\0\0\0\1\0", 5));
    struct Case {
        const char* what;
        Bytes reply;
        const char* list;
    } cases[] = {
        {"jam array at offset 40, index 3", jam40, " 263|"},
        {"cover open, inline value", Reply({{9, 3, 1, 1}}), "   5|"},
        {"rear and duplex covers", ArrayReply(9, 1, Bytes("\0\1\1", 3)), " 265| 266|"},
        {"jams of every index", ArrayReply(6, 1, Bytes("\1\1\1\1\1\0\0\0\0\1\0\1", 12)),
         " 260| 261| 262| 263| 264| 283| 283|"},
        {"MFP error", Inline(0, 1), " 256|"},
        {"duplex module, no duplex", Reply({{1, 3, 1, 1}, {3, 3, 1, 1}}), " 257| 257|"},
        {"printer module, cartridge, fuser", Reply({{2, 3, 1, 1}, {4, 3, 1, 1}, {5, 3, 1, 1}}), " 258|   6| 259|"},
        {"unknown error", Inline(7, 1), "65535|"},
        {"paper mismatch", Inline(8, 1), " 282|"},
        {"rollers and main unit", Reply({{17, 3, 1, 1}, {18, 3, 1, 1}, {19, 3, 1, 1}}), " 272| 273| 274|"},
        {"busy channel", Inline(20, 1), " 112|"},
        {"store fail", Inline(20, 2), " 276|"},
        {"store full", Inline(20, 3), " 275|"},
        {"store value above 4", Inline(20, 5), ""},
        {"accessories", Reply({{24, 3, 1, 1}, {24, 3, 1, 2}, {24, 3, 1, 3}, {24, 3, 1, 4}, {24, 3, 1, 5}}),
         " 257| 284| 259|   6| 285|"},
        {"tags 25 and 26", Reply({{25, 3, 1, 1}, {26, 3, 1, 1}}), " 292| 293|"},
        {"zero values and toner warnings give nothing",
         Reply({{0, 3, 1, 0}, {13, 3, 1, 1}, {14, 3, 1, 1}, {15, 3, 1, 1}, {99, 3, 1, 1}}), ""},
        {"four-byte value", ArrayReply(0, 4, Bytes("\0\0\0\1", 4)), " 256|"},
        {"two-byte array", ArrayReply(9, 3, Bytes("\1\0\0\0\0\1", 6)), "   5| 266|"},
        {"firmware cancel", Inline(16, 1), " 117|"},
        // Malformed replies.
        {"no reply", Bytes(), ""},
        {"six bytes only", Reply({}), ""},
        {"reply of another type", Reply({{0, 3, 1, 1}}, "", 11), ""},
        {"more entries announced than received", Reply({{0, 3, 1, 1}}, "", 10, 2), ""},
        {"entry table one byte short", Reply({{0, 3, 1, 1}}).substr(0, HeaderSize(1) - 1) + "", ""},
        {"negative entry count", Reply({{0, 3, 1, 1}}, "", 10, 0xFFFF), ""},
        {"negative value count", Reply({{0, 3, -1, 1}}), ""},
        {"huge value count", Reply({{0, 1, 0x7FFF, HeaderSize(1)}}, Bytes("\1\1", 2)), " 256| 256|"},
        {"negative value offset", Reply({{6, 1, 5, -10}}, Bytes(20, '\1')), ""},
        {"value offset past the end", Reply({{6, 1, 5, 1000}}, Bytes(20, '\1')), ""},
        {"values partly past the end", Reply({{6, 1, 5, HeaderSize(1)}}, Bytes("\1\1", 2)), " 260| 261|"},
        {"four-byte value cut short", ArrayReply(0, 4, Bytes("\1\1\1", 3), 1), ""},
    };
    for (const auto& c : cases) {
        StatusEnv env;
        EXPECT_EQ(env.Decode(c.reply), c.list) << c.what;
    }
}

TEST(StatusReply, StoreNameTextsStayInsideTheReply) {
    auto named = [](const Bytes& text, int offsetDelta = 0) {
        return Reply({{20, 3, 1, 4}, {21, 2, 0, HeaderSize(2) + offsetDelta}}, text);
    };
    struct Case {
        const char* what;
        Bytes reply;
        const char* list;
        const char* remembered;
    } cases[] = {
        {"a stored job renamed", named(Bytes("ABC\0", 4)), " 277|StoreName|ABC|", "ABC"},
        {"separators and line breaks dropped", named(Bytes("a|b\r\nc|\0", 8)), " 277|StoreName|abc|", "abc"},
        {"text without its end", named("ABC"), " 277|", ""},
        {"text offset past the end", named(Bytes("ABC\0", 4), 100), " 277|", ""},
        {"negative text offset", Reply({{20, 3, 1, 4}, {21, 2, 0, -4}}, Bytes("ABC\0", 4)), " 277|", ""},
        {"long name cut to 259 characters", named(Bytes(400, 'n') + Bytes("\0", 1)), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        StatusEnv env;
        const std::string list = env.Decode(c.reply);
        if (c.list) {
            EXPECT_EQ(list, c.list) << c.what;
            EXPECT_EQ(S(env.port.job.Sec_JobName), c.remembered) << c.what;
        } else {
            EXPECT_EQ(S(env.port.job.Sec_JobName), std::string(259, 'n')) << c.what;
            EXPECT_LE(list.size(), static_cast<size_t>(MISC_STATUS_MAX)) << c.what;
        }
    }
}

TEST(StatusReply, TrayIndexesOutsideTheArraysAreIgnored) {
    StatusEnv env;
    Bytes papers(40, '\2');
    env.Decode(ArrayReply(11, 1, papers));
    EXPECT_EQ(env.port.job.TrayCount, LM_MAX_TRAYS);
    env.Decode(ArrayReply(12, 3, Bytes(2 * 300, '\5')));
    env.Decode(ArrayReply(10, 1, Bytes(300, '\0')));
    // A tray number from the page header beyond the arrays.
    env.port.job.CurTray = 200;
    env.port.job.PaperId = 2;
    EXPECT_EQ(env.Decode(Reply({{9, 3, 1, 1}})), "   5|");
}

// The page header names the tray by its code (14 the main tray, 4 the
// manual tray) and the monitor uses that code as the tray index, so a
// printer that reports trays up to index 14 gets its paper checked.
TEST(StatusReply, TrayCodesOfThePageHeaderAreTrayIndexes) {
    StatusEnv env;
    const int at = HeaderSize(3);
    auto values = [](int tray14, int others) {
        Bytes v;
        for (int t = 0; t < 15; ++t) {
            const int x = t == 14 ? tray14 : others;
            v += static_cast<char>(x & 0xFF);
            v += static_cast<char>((x >> 8) & 0xFF);
        }
        return v;
    };
    auto trays = [&](int paper14) {
        return Reply({{10, 3, 15, at}, {11, 3, 15, at + 30}, {12, 3, 15, at + 60}},
                     values(0, 0) + values(paper14, 2) + values(100, 50));
    };
    env.port.job.CurTray = 14;
    env.port.job.PaperId = 15;
    EXPECT_EQ(env.Decode(trays(2)), "  35|") << "other paper in the main tray";
    EXPECT_EQ(env.port.job.TrayCount, 15);
    env.port.job.MismatchTick = 0;
    EXPECT_EQ(env.Decode(trays(15)), "") << "the job's paper in the main tray";
}

TEST(StatusReply, PhaseAndTrayFilters) {
    // Trays: manual (paper 2, 10 sheets), main (2, empty), second (15, 10 sheets, open).
    const Bytes trays = Reply({{11, 1, 3, HeaderSize(3)}, {12, 1, 3, HeaderSize(3) + 3}, {10, 1, 3, HeaderSize(3) + 6}},
                              Bytes("\2\2\x0f\x0a\0\x0a\0\0\1", 9));
    struct Case {
        const char* what;
        int state, tray, paper;
        Bytes extra;
        const char* list;
    } cases[] = {
        {"main tray empty while a page waits", RASTER_IMAGE_CMD, 1, 2, Inline(6, 1), " 260| 270|"},
        {"a jam doesn't hold the job header", START_JOB_CMD, 1, 2, Inline(6, 1), ""},
        {"busy channel holds the header", START_JOB_CMD, 1, 2, Inline(20, 1), " 112|"},
        {"manual tray with another paper", RASTER_IMAGE_CMD, 0, 15, Bytes(), "  35|"},
        {"second tray open, main tray fine", RASTER_IMAGE_CMD, 2, 15, Bytes(), " 278|"},
        {"mismatch dropped on an empty tray", RASTER_IMAGE_CMD, 1, 15, Bytes(), " 270|"},
        {"mismatch and MFP mismatch dropped at the trailer", END_JOB_CMD, 0, 15, Inline(8, 1), ""},
        {"letter job on a letter-LEF tray", RASTER_IMAGE_CMD, 2, 130, Bytes(), " 278|"},
    };
    for (const auto& c : cases) {
        StatusEnv env;
        env.Decode(trays);
        env.port.job.State = c.state;
        env.port.job.CurTray = c.tray;
        env.port.job.PaperId = c.paper;
        // The tray state stays from the first reply; the second adds codes.
        const Bytes second = c.extra.empty() ? Reply({}) + Bytes("\0", 1) : c.extra;
        EXPECT_EQ(env.Decode(second), c.list) << c.what;
    }
}

TEST(StatusReply, AutoSelectPicksAQualifyingTray) {
    StatusEnv env;
    env.port.job.AutoSelect = 1;
    env.port.job.JobFlags |= LM_JF_PAGE;
    env.port.job.CurTray = 0;
    env.port.job.PaperId = 2;
    // Manual tray empty with paper 2, main tray with paper 2 and sheets.
    // (Arrays of three: two one-byte values would sit in the entry itself.)
    const Bytes trays = Reply({{11, 1, 3, HeaderSize(3)}, {12, 1, 3, HeaderSize(3) + 3}, {10, 1, 3, HeaderSize(3) + 6}},
                              Bytes("\2\2\2\0\5\0\0\0\0", 9));
    EXPECT_EQ(env.Decode(trays), "");
    EXPECT_EQ(env.port.job.CurTray, 1);
    // The firmware's override wins.
    const Bytes fw = Reply({{11, 1, 3, HeaderSize(5)}, {12, 1, 3, HeaderSize(5) + 3}, {10, 1, 3, HeaderSize(5) + 6},
                            {22, 3, 1, 0}, {23, 3, 1, 2}},
                           Bytes("\2\2\2\0\5\0\0\0\0", 9));
    env.Decode(fw);
    EXPECT_EQ(env.port.job.CurTray, 0);
    EXPECT_EQ(env.port.job.PaperId, 2);
}

// The printer's own choice of tray and paper (tags 22 and 23) belongs to
// the printer behind the port: it holds for the port's later jobs, and a
// job on another port (another printer) goes by that printer's trays.
TEST(StatusReply, TheFirmwaresTrayChoiceStaysWithItsPort) {
    StatusEnv env;
    // Manual tray empty with paper 2, main tray with paper 2 and sheets.
    const Bytes trays = Reply({{11, 1, 3, HeaderSize(3)}, {12, 1, 3, HeaderSize(3) + 3}, {10, 1, 3, HeaderSize(3) + 6}},
                              Bytes("\2\2\2\0\5\0\0\0\0", 9));
    const Bytes fw = Reply({{11, 1, 3, HeaderSize(5)}, {12, 1, 3, HeaderSize(5) + 3}, {10, 1, 3, HeaderSize(5) + 6},
                            {22, 3, 1, 0}, {23, 3, 1, 2}},
                           Bytes("\2\2\2\0\5\0\0\0\0", 9));
    auto autoSelectJob = [](LM_PORT& port) {
        LM_ResetJobState(&port);
        port.job.State = RASTER_IMAGE_CMD;
        port.job.PageCount = 1;
        port.job.AutoSelect = 1;
        port.job.JobFlags |= LM_JF_HEADER | LM_JF_PAGE;
        port.job.CurTray = 1;
        port.job.PaperId = 2;
    };
    autoSelectJob(env.port);
    env.Decode(fw);
    EXPECT_EQ(env.port.job.CurTray, 0);

    // The port's next job: the printer's choice still holds.
    autoSelectJob(env.port);
    env.Decode(trays);
    EXPECT_EQ(env.port.job.CurTray, 0) << "the override went with the job";

    // A job on another port with the same trays and no override of its own.
    LM_PORT other{};
    other.signature = LM_PORT_SIGNATURE;
    other.PortType = LM_PORT_USB;
    autoSelectJob(other);
    WCHAR list[MISC_STATUS_MAX + 1] = {};
    LM_ParseStatus(&other, reinterpret_cast<const BYTE*>(trays.data()), static_cast<DWORD>(trays.size()), list,
                   MISC_STATUS_MAX + 1);
    EXPECT_EQ(other.job.CurTray, 1) << "the other port's printer took this port's choice";
    EXPECT_EQ(S(list), "");
}

TEST(StatusCheck, JamHoldsThePageUntilItIsCleared) {
    StatusEnv env;
    // Reply({}) alone is only six bytes. The added zero byte makes it a usable reply without any
    // code, which clears what is shown.
    env.fake.replies = {Inline(6, 1), Inline(6, 1), Reply({}) + Bytes("\0", 1)};
    EXPECT_EQ(env.Check(), 0);
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1027");
    // Reading the value back from the settings file drops the leading padding, so " 260|" is
    // compared as "260|".
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "260|");
    // LastMsg takes the tick count at each hand-over, so an unchanged value stands for no new one.
    const std::u16string last = Ini(kSecPrinterInfo, kKeyLastMsg);
    EXPECT_EQ(env.Check(), 0);
    EXPECT_EQ(Ini(kSecPrinterInfo, kKeyLastMsg), last) << "the same list is handed over once";
    EXPECT_EQ(env.Check(), 1);
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1026");
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "");
    EXPECT_EQ(env.fake.queries, 3);
}

TEST(StatusCheck, NoReplyLetsTheJobGoOnButKeepsWhatIsShown) {
    for (int mode = 0; mode < 3; ++mode) {
        StatusEnv env;
        // An open cover is shown first, so that the check without a usable reply has something it
        // could wrongly erase. A missing answer is no proof that the cover was closed.
        env.fake.replies = {Inline(9, 1)};
        EXPECT_EQ(env.Check(), 0);
        const std::u16string last = Ini(kSecPrinterInfo, kKeyLastMsg);
        if (mode == 0) env.fake.defaultReply = "";                          // nothing comes
        if (mode == 1) env.fake.defaultReply = Reply({{0, 3, 1, 1}}, "", 3);  // another type
        if (mode == 2) env.fake.readFails = true;
        EXPECT_EQ(env.Check(), 1) << mode;
        EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "5|") << mode;
        EXPECT_EQ(Ini(kSecPrinterInfo, kKeyLastMsg), last) << mode;
    }
}

TEST(StatusCheck, ReplyReadingStaysInsideItsBuffer) {
    StatusEnv env;
    // Longer than the reply buffer, and a port monitor that reports more
    // than it was given room for.
    Bytes big = Reply({{9, 3, 1, 1}}) + Bytes(2000, '\0');
    env.fake.defaultReply = big;
    env.fake.readOverReport = 100000;
    // The cover entry stands at the start of the reply, so it still decodes after the rest is cut
    // off.
    EXPECT_EQ(env.Check(), 0);
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "5|");
}

TEST(StatusCheck, DuplexJobsSkipTheQueryOnOddPages) {
    StatusEnv env;
    env.port.job.IsDuplexJob = 1;
    env.fake.defaultReply = Inline(6, 1);
    env.port.job.PageCount = 1;
    EXPECT_EQ(env.Check(), 1);
    EXPECT_EQ(env.fake.queries, 0);
    env.port.job.PageCount = 2;
    EXPECT_EQ(env.Check(), 0);
    EXPECT_EQ(env.fake.queries, 1);
}

TEST(StatusCheck, NoQueryOnOtherPorts) {
    StatusEnv env;
    env.port.PortType = LM_PORT_IP;
    env.fake.defaultReply = Inline(6, 1);
    for (int state : {START_JOB_CMD, RASTER_IMAGE_CMD, END_JOB_CMD}) {
        env.port.job.State = state;
        EXPECT_EQ(env.Check(), 1);
    }
    EXPECT_TRUE(env.fake.writes.empty());
}

TEST(StatusCheck, MismatchShownThirtySecondsThenTaken) {
    StatusEnv env;
    env.fake.defaultReply = Reply({{11, 1, 3, HeaderSize(3)}, {12, 1, 3, HeaderSize(3) + 3}, {10, 1, 3, HeaderSize(3) + 6}},
                                  Bytes("\2\2\2\5\5\5\0\0\0", 9));
    env.port.job.CurTray = 1;
    env.port.job.PaperId = 15;
    EXPECT_EQ(env.Check(), 0);
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "35|");
    env.clock.clock.Advance(20000);
    EXPECT_EQ(env.Check(), 0);
    env.clock.clock.Advance(11000);
    EXPECT_EQ(env.Check(), 1);
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1026");
    // The next page on the same tray and paper doesn't wait again.
    EXPECT_EQ(env.Check(), 1);
}

TEST(StatusCheck, ContinueTakesTheMismatchForThatTrayAndPaper) {
    StatusEnv env;
    env.fake.defaultReply = Reply({{11, 1, 3, HeaderSize(3)}, {12, 1, 3, HeaderSize(3) + 3}, {10, 1, 3, HeaderSize(3) + 6}},
                                  Bytes("\2\2\2\5\5\5\0\0\0", 9));
    env.port.job.CurTray = 1;
    env.port.job.PaperId = 15;
    EXPECT_EQ(env.Check(), 0);
    WritePrivateProfileStringW(kSecPrinterInfo, kKeyContinuePrint, WSTR("1"), g_szIniFile);
    EXPECT_EQ(env.Check(), 1);
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyContinuePrint)), "0");
    EXPECT_EQ(env.Check(), 1) << "accepted for tray 1 and paper 15";
    env.port.job.PaperId = 3;
    EXPECT_EQ(env.Check(), 0) << "another paper is a new mismatch";
}

TEST(StatusCheck, StoreRenameRepeatsUntilContinue) {
    StatusEnv env;
    const Bytes named = Reply({{20, 3, 1, 4}, {21, 2, 0, HeaderSize(2)}}, Bytes("ABC\0", 4));
    // Offset 0 brings no text, so the ABC shown again is the name remembered from the first reply.
    const Bytes again = Reply({{20, 3, 1, 4}, {21, 2, 0, 0}});
    env.fake.replies = {named, again, again};
    EXPECT_EQ(env.Check(), 0);
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "277|StoreName|ABC|");
    EXPECT_EQ(env.Check(), 0);
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "277|StoreName|ABC|");
    WritePrivateProfileStringW(kSecPrinterInfo, kKeyContinuePrint, WSTR("1"), g_szIniFile);
    // The printer still asks for the name in this reply. Continue alone lets the job go on.
    EXPECT_EQ(env.Check(), 1);
}

TEST(StatusCheck, FirmwareCancelOfAnotherJobIsDropped) {
    StatusEnv env;
    StringCchCopyW(env.port.job.JobName, LM_JOBNAME_CHARS, WSTR("mine"));
    EXPECT_EQ(env.Decode(Reply({{16, 3, 1, 1}, {21, 2, 0, HeaderSize(2)}}, Bytes("other\0", 6))), "StoreName|other|");
    EXPECT_EQ(env.port.job.FwCancel, 0);
    EXPECT_EQ(env.Decode(Reply({{16, 3, 1, 1}, {21, 2, 0, HeaderSize(2)}}, Bytes("mine\0", 5))), " 117|StoreName|mine|");
    EXPECT_EQ(env.port.job.FwCancel, 1);
}

// The printer gives the job name back as it got it, in UTF-8: a firmware
// cancel of a job with a non-ASCII name (read from the job header) is
// matched, and the name on show is the user's own.
TEST(StatusCheck, FirmwareCancelOfAJobWithANonAsciiNameIsMatched) {
    StatusEnv env;
    const Bytes header = "@PJL SET JOBNAME=\"anna:R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC\"\r\n";
    LM_ParsePJL(&env.port, reinterpret_cast<const BYTE*>(header.data()), static_cast<DWORD>(header.size()));
    const Bytes name = "anna:R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC";
    EXPECT_EQ(env.Decode(Reply({{16, 3, 1, 1}, {21, 2, 0, HeaderSize(2)}}, name + Bytes("\0", 1))),
              " 117|StoreName|" + name + "|");
    EXPECT_EQ(env.port.job.FwCancel, 1);
    EXPECT_EQ(std::u16string(env.port.job.Sec_JobName), u"anna:R\u00E9sum\u00E9 \u20AC");
}

// The job checks between units: a job deleted in the spooler, or one that
// has left it (removed with its printer, or gone after its cancel) stops
// the sending; a job that is there and not deleted does not.
TEST(StatusCheck, AJobGoneFromTheSpoolerCountsAsCancelled) {
    enum class Then { Nothing, Delete, RemovePrinter };
    struct Case {
        const char* what;
        Then then;
        int cancelled;
    } cases[] = {
        {"still there", Then::Nothing, 0},
        {"deleted", Then::Delete, 1},
        {"printer removed", Then::RemovePrinter, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusEnv env;
        SpoolJob job;
        StringCchCopyW(env.port.job.szPrinterName, MAX_PATH, job.name.c_str());
        env.port.job.JobId = job.jobId;
        if (c.then == Then::Delete) job.Cancel();
        if (c.then == Then::RemovePrinter) {
            EXPECT_TRUE(DeletePrinter(job.printer));
        }
        EXPECT_EQ(LM_IsJobCancel(&env.port), c.cancelled);
        EXPECT_EQ(LM_IsJobRestart(&env.port), 0);
    }
}

TEST(StatusCodes, FindAndRemoveWholeItemsOnly) {
    WCHAR list[MISC_STATUS_MAX + 1];
    StringCchCopyW(list, MISC_STATUS_MAX + 1, WSTR("  35| 268|StoreName|x  35|  35|"));
    EXPECT_EQ(LM_FindErrCode(list, 35), 1);
    // Code 5 must not be found inside "  35|", which ends with the same digit.
    EXPECT_EQ(LM_FindErrCode(list, 5), 0);
    // Both items that are exactly 35 go, the first and the last, though the result is 1. "x  35"
    // stays because it is a name that merely ends like a code.
    EXPECT_EQ(LM_RemoveErrCode(list, 3, 35), 1);
    EXPECT_EQ(S(list), " 268|StoreName|x  35|");
}

TEST(HandOver, MessageStatusLastMsgInThatOrder) {
    StatusEnv env;
    const DWORD before = GetTickCount();
    LM_CallSM(WM_SM_PSTATUS, WSTR("  35| 268|"));
    WCHAR section[1024] = {};
    GetPrivateProfileSectionW(kSecPrinterInfo, section, 1024, g_szIniFile);
    std::vector<std::string> keys;
    for (const WCHAR* p = section; *p; p += lstrlenW(p) + 1) {
        const std::string line = S(p);
        keys.push_back(line.substr(0, line.find('=')));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Message", "Status", "LastMsg"}));
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1027");
    // The tick count, or one more than the last hand-over of this process
    // when the clock hasn't moved past it.
    const long long seq = std::stoll(S(Ini(kSecPrinterInfo, kKeyLastMsg)));
    EXPECT_GE(static_cast<DWORD>(seq), before);
    LM_CloseSM();
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyMessage)), "1026");
    EXPECT_EQ(S(Ini(kSecPrinterInfo, kKeyStatus)), "");
}

// Hand-overs within one tick of the clock still carry different, growing
// "LastMsg" values: the status monitor tells them apart by that value alone.
TEST(HandOver, LastMsgGrowsWithinOneTick) {
    StatusEnv env;
    zplat::FakeClock clock;
    zplat::SetClock(&clock);
    std::vector<long long> seen;
    for (LPCWSTR list : {WSTR("  33|"), WSTR("  35|"), WSTR("")}) {
        if (list[0]) LM_CallSM(WM_SM_PSTATUS, list);
        else LM_CloseSM();
        seen.push_back(std::stoll(S(Ini(kSecPrinterInfo, kKeyLastMsg))));
    }
    clock.Advance(100000);
    LM_CallSM(WM_SM_PSTATUS, WSTR("  33|"));
    seen.push_back(std::stoll(S(Ini(kSecPrinterInfo, kKeyLastMsg))));
    zplat::SetClock(nullptr);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << i;
}

TEST(StatusReply, RandomRepliesDecodeWithinTheirBounds) {
    StatusEnv env;
    uint32_t x = 99991;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 3000; ++round) {
        const int entries = static_cast<int>(next() % 12);
        std::vector<Entry> e;
        for (int i = 0; i < entries; ++i) {
            // Mostly plausible fields, now and then anything.
            const bool wild = next() % 4 == 0;
            e.push_back({static_cast<int>(next() % 30), static_cast<int>(next() % 6),
                         wild ? static_cast<int16_t>(next()) : static_cast<int>(next() % 20),
                         wild ? static_cast<int16_t>(next()) : static_cast<int>(next() % 200)});
        }
        Bytes tail(next() % 200, '\0');
        for (auto& c : tail) c = static_cast<char>(next());
        Bytes r = Reply(e, tail, next() % 8 == 0 ? static_cast<int>(next() % 12) : 10,
                        next() % 8 == 0 ? static_cast<int>(next() & 0xFFFF) : -1);
        if (next() % 5 == 0) r.resize(next() % (r.size() + 1));
        env.port.job.State = (next() % 2) ? RASTER_IMAGE_CMD : START_JOB_CMD;
        env.port.job.CurTray = static_cast<int>(next() % 300);
        env.port.job.AutoSelect = static_cast<int>(next() % 2);
        const std::string list = env.Decode(r);
        ASSERT_LE(list.size(), static_cast<size_t>(MISC_STATUS_MAX));
        ASSERT_LE(env.port.job.TrayCount, LM_MAX_TRAYS);
    }
}
