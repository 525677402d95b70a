// Mutexes: the "does the name exist" answer of CreateMutexW within one
// process and across processes, ownership (recursive per thread, across
// processes), timed waits under the fake clock, and unnamed mutexes.
#include "testroot.h"

#include "win32/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kErrorNotOwner = 288;

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Real-time wait for a file another process creates (test synchronisation,
// not one of the package's waits).
bool AwaitFile(const std::string& path, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Touch(const std::string& path) { zt::WriteFile(path, "x"); }

std::string RootFile(const std::string& name) { return zplat::RootDir() + "/" + name; }

// --- children ---

// Creates the named mutex; exit code 1 when the name existed, 0 when this
// process created it, 2 on failure.
ZT_CHILD(probe) {
    HANDLE h = CreateMutexW(nullptr, FALSE, W(args.at(0)).c_str());
    if (!h) return 2;
    int rc = GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
    CloseHandle(h);
    return rc;
}

// Tries to take ownership at once: 1 when it is owned elsewhere, 0 when taken.
ZT_CHILD(tryown) {
    HANDLE h = CreateMutexW(nullptr, FALSE, W(args.at(0)).c_str());
    if (!h) return 2;
    DWORD r = WaitForSingleObject(h, 0);
    int rc = r == WAIT_TIMEOUT ? 1 : (r == WAIT_OBJECT_0 ? 0 : 2);
    if (r == WAIT_OBJECT_0) ReleaseMutex(h);
    CloseHandle(h);
    return rc;
}

// args: name, my result file prefix, barrier prefix, count. Creates the name,
// records whether it existed, and holds the handle until all have recorded.
ZT_CHILD(race) {
    HANDLE h = CreateMutexW(nullptr, FALSE, W(args.at(0)).c_str());
    if (!h) return 2;
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    Touch(args.at(1) + (existed ? ".existed" : ".created"));
    Touch(args.at(1) + ".done");
    int count = std::stoi(args.at(3));
    for (int i = 0; i < count; ++i) {
        if (!AwaitFile(args.at(2) + std::to_string(i) + ".done")) return 3;
    }
    CloseHandle(h);
    return 0;
}

// args: name, rounds, marker, log. Takes ownership in turn with others; the
// marker file proves nobody else is inside at the same time.
int TakeTurns(const std::string& name, int rounds, const std::string& marker, const std::string& log) {
    HANDLE h = CreateMutexW(nullptr, FALSE, W(name).c_str());
    if (!h) return 2;
    int rc = 0;
    for (int i = 0; i < rounds && rc == 0; ++i) {
        if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
            rc = 4;
            break;
        }
        int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            rc = 3;  // someone else is inside
        } else {
            close(fd);
            int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (lf < 0 || write(lf, "x\n", 2) != 2) rc = 5;
            if (lf >= 0) close(lf);
            std::this_thread::yield();
            unlink(marker.c_str());
        }
        if (!ReleaseMutex(h)) rc = 6;
    }
    CloseHandle(h);
    return rc;
}

ZT_CHILD(turns) { return TakeTurns(args.at(0), std::stoi(args.at(1)), args.at(2), args.at(3)); }

// Owns the mutex until told to let go. args: name, ready file, release file.
ZT_CHILD(hold) {
    HANDLE h = CreateMutexW(nullptr, FALSE, W(args.at(0)).c_str());
    if (!h || WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 2;
    Touch(args.at(1));
    if (!AwaitFile(args.at(2))) return 3;
    ReleaseMutex(h);
    CloseHandle(h);
    return 0;
}

// --- tests ---

TEST(NamedMutex, AlreadyExistsWhileAnyHandleIsOpen) {
    zt::TempRoot root;
    const char16_t* name = u"MISC_GetPathName";
    SetLastError(777);
    HANDLE a = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE b = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE o = OpenMutexW(SYNCHRONIZE, FALSE, name);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(CloseHandle(a));
    HANDLE c = CreateMutexW(nullptr, FALSE, name);  // b and o still hold the name
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_TRUE(CloseHandle(c));
    EXPECT_TRUE(CloseHandle(o));
    HANDLE d = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(CloseHandle(d));

    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedMutex, NamesAreCaseSensitiveAndEscaped) {
    zt::TempRoot root;
    // Names that a careless escape would fold together.
    const std::vector<std::u16string> names = {u"Lock", u"lock", u"a/b", u"a%2Fb", u"a\\b", u".", u"..",
                                               u"Global\\Lock", u"\u00e9t\u00e9", std::u16string(300, u'x')};
    std::vector<HANDLE> handles;
    for (const auto& n : names) {
        HANDLE h = CreateMutexW(nullptr, FALSE, n.c_str());
        ASSERT_NE(h, nullptr) << Utf16ToUtf8(n);
        EXPECT_EQ(GetLastError(), 0u) << Utf16ToUtf8(n);
        handles.push_back(h);
    }
    for (const auto& n : names) {
        HANDLE h = CreateMutexW(nullptr, FALSE, n.c_str());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << Utf16ToUtf8(n);
        CloseHandle(h);
    }
    for (HANDLE h : handles) CloseHandle(h);
}

TEST(NamedMutex, CreationAsBusyFlagAmongThreads) {
    zt::TempRoot root;
    // The temporary-name guard's pattern: whoever creates the name goes on,
    // everyone else closes and tries again.
    std::atomic<int> inside{0}, overlaps{0}, entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                for (;;) {
                    HANDLE h = CreateMutexW(nullptr, FALSE, u"BusyFlag");
                    if (!h) {
                        ++overlaps;
                        return;
                    }
                    if (GetLastError() == ERROR_ALREADY_EXISTS) {
                        CloseHandle(h);
                        std::this_thread::yield();
                        continue;
                    }
                    if (++inside != 1) ++overlaps;
                    ++entries;
                    std::this_thread::yield();
                    --inside;
                    CloseHandle(h);
                    break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(entries.load(), 200);
}

TEST(NamedMutex, AlreadyExistsAcrossProcesses) {
    zt::TempRoot root;
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("probe", {"Shared"})), 0);
    HANDLE h = CreateMutexW(nullptr, FALSE, u"Shared");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("probe", {"Shared"})), 1);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("probe", {"shared"})), 0);
    CloseHandle(h);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("probe", {"Shared"})), 0);

    // And the other way round: a child holds the name while this process asks.
    const std::string ready = RootFile("ready"), release = RootFile("release");
    int pid = zt::SpawnSelf("hold", {"Held", ready, release});
    ASSERT_TRUE(AwaitFile(ready));
    h = CreateMutexW(nullptr, FALSE, u"Held");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    Touch(release);
    EXPECT_EQ(zt::WaitChild(pid), 0);
    h = CreateMutexW(nullptr, FALSE, u"Held");
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(h);
}

TEST(NamedMutex, ExactlyOneOfRacingProcessesCreatesTheName) {
    zt::TempRoot root;
    constexpr int kProcs = 4;
    for (int round = 0; round < 5; ++round) {
        const std::string name = "Race" + std::to_string(round);
        const std::string prefix = RootFile(name + "-");
        std::vector<int> pids;
        for (int i = 0; i < kProcs; ++i) {
            pids.push_back(zt::SpawnSelf("race", {name, prefix + std::to_string(i), prefix, std::to_string(kProcs)}));
        }
        for (int pid : pids) EXPECT_EQ(zt::WaitChild(pid), 0);
        int created = 0, existed = 0;
        for (int i = 0; i < kProcs; ++i) {
            created += Exists(prefix + std::to_string(i) + ".created");
            existed += Exists(prefix + std::to_string(i) + ".existed");
        }
        EXPECT_EQ(created, 1) << "round " << round;
        EXPECT_EQ(existed, kProcs - 1) << "round " << round;
    }
}

TEST(NamedMutex, ProcessesTakeOwnershipInTurn) {
    zt::TempRoot root;
    constexpr int kRounds = 150;
    const std::string marker = RootFile("inside"), log = RootFile("log");
    std::vector<int> pids;
    for (int i = 0; i < 2; ++i) {
        pids.push_back(zt::SpawnSelf("turns", {"Turns", std::to_string(kRounds), marker, log}));
    }
    int mine = TakeTurns("Turns", kRounds, marker, log);
    EXPECT_EQ(mine, 0);
    for (int pid : pids) EXPECT_EQ(zt::WaitChild(pid), 0);
    EXPECT_EQ(zt::ReadFile(log).size(), size_t(3 * kRounds * 2));
}

TEST(NamedMutex, OwnershipIsRecursivePerThread) {
    zt::TempRoot root;
    HANDLE a = CreateMutexW(nullptr, FALSE, u"Owned");
    HANDLE b = CreateMutexW(nullptr, FALSE, u"Owned");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    // The same thread owns it through any handle of the name.
    ASSERT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(b));

    auto otherThreadWait = [](HANDLE h) {
        DWORD r = WAIT_FAILED;
        std::thread([&] {
            r = WaitForSingleObject(h, 0);
            if (r == WAIT_OBJECT_0) ReleaseMutex(h);
        }).join();
        return r;
    };
    EXPECT_EQ(otherThreadWait(b), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(otherThreadWait(a), static_cast<DWORD>(WAIT_TIMEOUT));  // same handle, other thread
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("tryown", {"Owned"})), 1);
    EXPECT_TRUE(ReleaseMutex(a));
    EXPECT_EQ(otherThreadWait(b), static_cast<DWORD>(WAIT_TIMEOUT));  // still owned once
    EXPECT_TRUE(ReleaseMutex(a));
    EXPECT_EQ(otherThreadWait(b), WAIT_OBJECT_0);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("tryown", {"Owned"})), 0);

    EXPECT_FALSE(ReleaseMutex(a));
    EXPECT_EQ(GetLastError(), kErrorNotOwner);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(NamedMutex, InitialOwnerOnlyForTheCreatorAndCloseReleases) {
    zt::TempRoot root;
    HANDLE a = CreateMutexW(nullptr, TRUE, u"Initial");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("tryown", {"Initial"})), 1);
    HANDLE b = nullptr;
    std::thread([&] {
        b = CreateMutexW(nullptr, TRUE, u"Initial");  // exists: no ownership
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_FALSE(ReleaseMutex(b));
        EXPECT_EQ(GetLastError(), kErrorNotOwner);
    }).join();
    // Closing the owning handle gives ownership up.
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("tryown", {"Initial"})), 0);
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(b));
    }).join();
    CloseHandle(b);
}

TEST(NamedMutex, TimedWaitRunsOnTheInjectedClock) {
    zt::TempRoot root;
    const std::string ready = RootFile("ready"), release = RootFile("release");
    int pid = zt::SpawnSelf("hold", {"Timed", ready, release});
    ASSERT_TRUE(AwaitFile(ready));
    HANDLE h = CreateMutexW(nullptr, FALSE, u"Timed");
    ASSERT_NE(h, nullptr);
    {
        zt::FakeClockScope fake;
        EXPECT_EQ(WaitForSingleObject(h, 5000), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_GE(fake.clock.Slept(), 5000u);
        EXPECT_LT(fake.clock.Slept(), 5100u);
    }
    Touch(release);
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(h));
    CloseHandle(h);
    EXPECT_EQ(zt::WaitChild(pid), 0);
}

TEST(UnnamedMutex, ProcessLocalExclusionAndTimedWait) {
    zt::TempRoot root;
    HANDLE a = CreateMutexW(nullptr, FALSE, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE b = CreateMutexW(nullptr, FALSE, u"");
    EXPECT_EQ(GetLastError(), 0u);  // two unnamed mutexes are unrelated
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    DWORD r = 0;
    uint64_t slept = 0, advanced = 0;
    std::thread([&] {
        zt::FakeClockScope fake;
        const uint64_t start = fake.clock.NowMs();
        r = WaitForSingleObject(a, 2000);
        slept = fake.clock.Slept();
        advanced = fake.clock.NowMs() - start;
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(b));
    }).join();
    EXPECT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(slept >= 2000 || advanced >= 2000) << slept << " " << advanced;

    EXPECT_TRUE(ReleaseMutex(a));
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_TIMEOUT)); }).join();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        if (WaitForSingleObject(a, INFINITE) == WAIT_OBJECT_0) {
            got = true;
            ReleaseMutex(a);
        }
    });
    EXPECT_TRUE(ReleaseMutex(a));
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(ReleaseMutex(a));
    EXPECT_EQ(GetLastError(), kErrorNotOwner);
    CloseHandle(a);
    CloseHandle(b);
}

}  // namespace
