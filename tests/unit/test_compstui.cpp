// The common property sheet: a sheet function of the tests' own adds three
// demo pages; scripted sessions check the notifications the pages get, in
// Windows' order, and what the sheet function hears and reports.
#include "dlg_demo.h"

#include <gtest/gtest.h>

using namespace dlgdemo;
using namespace zplat;

namespace {

// The orders and the records of one session. A test sets the first half before the sheet opens and
// reads the second half after it has closed; PageProc and SheetFunction reach both through g_ctx.
struct Context {
    // What the pages do.
    int refuseKillOn = -1;      // PSN_KILLACTIVE answered TRUE on this page
    int invalidApplyOn = -1;    // PSN_APPLY answered PSNRET_INVALID on this page
    bool refuseCancel = false;  // PSN_QUERYCANCEL answered TRUE
    bool noApplyNow = false;
    // Makes SheetFunction answer INIT with -1 before it adds a page.
    bool failInit = false;
    // How many of the three templates are added, in order. It indexes an array of three, so it
    // must stay between 0 and 3.
    int pages = 3;
    // A negative value turns this off.
    LONG_PTR setResultOnApply = -1;  // CPSFUNC_SET_RESULT with this on PSN_APPLY
    // What was heard.
    std::vector<std::string> reasons;
    LRESULT setResult = -1;
    int siblingsAnswered = 0;
    // Kept from INIT so that PageProc, which is not handed it, can call pfnComPropSheet.
    PROPSHEETUI_INFO* info = nullptr;
    bool pageDestroyedBeforeDestroyReason = false;
    // Raised by a page's WM_INITDIALOG and lowered by its WM_DESTROY, so it counts only pages that
    // were really made.
    int pagesAlive = 0;
};

// The callbacks use this without testing for null, so it must be set before a sheet opens and stay
// set until its pages are destroyed.
Context* g_ctx = nullptr;

// Serves all three pages. What tells them apart is the index kept in DWLP_USER, which the orders
// in g_ctx are compared with.
INT_PTR PageProc(HWND page, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_INITDIALOG: {
            // A page's WM_INITDIALOG carries its PROPSHEETPAGEW, and the index SheetFunction gave
            // is in that structure's own lParam.
            const auto* psp = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
            SetWindowLongPtrW(page, DWLP_USER, psp->lParam);  // the page's own index
            ++g_ctx->pagesAlive;
            return TRUE;
        }
        case WM_DESTROY:
            --g_ctx->pagesAlive;
            return FALSE;
        case WM_COMMAND:
            // The sheet is the page's parent; telling it of a change is what enables Apply.
            if (LOWORD(wParam) == kPageCheck && HIWORD(wParam) == BN_CLICKED) PropSheet_Changed(GetParent(page), page);
            return TRUE;
        case PSM_QUERYSIBLINGS:
            ++g_ctx->siblingsAnswered;
            // A nonzero answer would stop the sheet from asking the pages that follow.
            return FALSE;
        case WM_NOTIFY: {
            const int index = static_cast<int>(GetWindowLongPtrW(page, DWLP_USER));
            const auto* pn = reinterpret_cast<const PSHNOTIFY*>(lParam);
            LONG_PTR answer = 0;
            switch (pn->hdr.code) {
                // TRUE keeps the page active, so the sheet neither switches nor applies.
                case PSN_KILLACTIVE: answer = index == g_ctx->refuseKillOn; break;
                case PSN_APPLY:
                    if (index == g_ctx->invalidApplyOn) answer = PSNRET_INVALID;
                    // Every page that gets PSN_APPLY does this, whatever its index. The call comes
                    // back to SheetFunction as PROPSHEETUI_REASON_SET_RESULT.
                    if (g_ctx->setResultOnApply >= 0 && g_ctx->info)
                        g_ctx->info->pfnComPropSheet(g_ctx->info->hComPropSheet, CPSFUNC_SET_RESULT,
                                                     reinterpret_cast<LPARAM>(g_ctx->info->hComPropSheet),
                                                     g_ctx->setResultOnApply);
                    break;
                case PSN_QUERYCANCEL: answer = g_ctx->refuseCancel; break;
                default: return FALSE;
            }
            // The sheet reads the answer from DWLP_MSGRESULT; the TRUE returned below only says
            // that there is one. An answer of 0 agrees to the step.
            SetWindowLongPtrW(page, DWLP_MSGRESULT, answer);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

// Called once for each reason in a sheet's life; a positive return means success and -1 failure.
// Each reason is recorded before anything can fail, so a refused INIT still shows up in the list.
LONG SheetFunction(PPROPSHEETUI_INFO info, LPARAM lParam) {
    Context* ctx = g_ctx;
    switch (info->Reason) {
        case PROPSHEETUI_REASON_INIT: {
            ctx->reasons.push_back("INIT");
            ctx->info = info;
            if (ctx->failInit) return -1;
            const int templates[] = {kPageA, kPageB, kPageC};
            for (int i = 0; i < ctx->pages; ++i) {
                PROPSHEETPAGEW psp{};
                psp.dwSize = sizeof psp;
                // Only the second page overrides its template's caption, so the tabs read Alpha,
                // Demo, Gamma and both sources of a title are covered.
                psp.dwFlags = i == 1 ? PSP_USETITLE : PSP_DEFAULT;
                psp.hInstance = Module();
                psp.pszTemplate = MAKEINTRESOURCEW(templates[i]);
                psp.pszTitle = i == 1 ? MAKEINTRESOURCEW(kStrTitle) : nullptr;
                psp.pfnDlgProc = PageProc;
                psp.lParam = i;
                // Zero means the page was not added, and the whole INIT then fails.
                if (!info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW,
                                           reinterpret_cast<LPARAM>(&psp), 0))
                    return -1;
            }
            // A mark that DESTROY looks for, to show that UserData is kept from one reason to the
            // next.
            info->UserData = 0x5150;
            info->Result = 0;
            return 1;
        }
        case PROPSHEETUI_REASON_GET_INFO_HEADER: {
            ctx->reasons.push_back("GET_INFO_HEADER");
            auto* header = reinterpret_cast<PROPSHEETUI_INFO_HEADER*>(lParam);
            // Static because the sheet uses the pointer after this function has returned.
            static WCHAR title[] = u"Demo Printer";
            header->pTitle = title;
            header->Flags = PSUIHDRF_PROPTITLE | (ctx->noApplyNow ? PSUIHDRF_NOAPPLYNOW : 0);
            return 1;
        }
        case PROPSHEETUI_REASON_SET_RESULT:
            ctx->reasons.push_back("SET_RESULT");
            ctx->setResult = reinterpret_cast<SETRESULT_INFO*>(lParam)->Result;
            // Passing the value on here is what lets it reach the caller's result argument.
            info->Result = static_cast<ULONG_PTR>(ctx->setResult);
            return 1;
        case PROPSHEETUI_REASON_DESTROY:
            // lParam is nonzero when the sheet ended with OK.
            ctx->reasons.push_back(lParam ? "DESTROY(ok)" : "DESTROY");
            // Must be read at this moment: after the session the count would be 0 in either order.
            ctx->pageDestroyedBeforeDestroyReason = ctx->pagesAlive == 0;
            EXPECT_EQ(info->UserData, 0x5150u);
            return 1;
        default:
            return -1;
    }
}

struct SheetRun {
    Context ctx;
    LONG rc = 0;
    // A value no session is expected to give, so a result that was never written stands out.
    DWORD result = 0xDEAD;
    std::vector<std::string> trace;
    // CommonPropertySheetUIW returns only when the sheet has closed, so the script that will work
    // the sheet is installed beforehand. An empty script is allowed. Script and g_ctx are both
    // cleared afterwards, so nothing leaks into the next test.
    void Go(const std::function<void(HWND)>& script) {
        g_ctx = &ctx;
        SetModalScript(script);
        rc = CommonPropertySheetUIW(nullptr, SheetFunction, 0, &result);
        SetModalScript(nullptr);
        trace = LastSheetTrace();
        g_ctx = nullptr;
    }
};

using Trace = std::vector<std::string>;

// Trace entries read "page index:notification". Pages are made when first shown, so one never
// visited is absent from the apply and reset rounds. When a script returns with the sheet still
// open, the session ends as a cancel; that explains the closing QUERYCANCEL in the invalid-page
// case and the second one in the refused-cancel case.
TEST(CommonSheet, SessionsSendTheNotificationsInWindowsOrder) {
    struct Case {
        const char* name;
        std::function<void(Context&)> setup;
        std::function<void(HWND)> script;
        LONG rc;
        Trace trace;
    } cases[] = {
        {"OK on the first page", nullptr, [](HWND s) { EXPECT_TRUE(SheetOK(s)); }, CPSUI_OK,
         {"0:SETACTIVE", "0:KILLACTIVE", "0:APPLY(ok)"}},
        {"visit, Apply, then Cancel", nullptr,
         [](HWND s) {
             EXPECT_TRUE(SheetSwitch(s, 1));
             DlgClick(SheetPage(s, 1), kPageCheck);
             EXPECT_TRUE(SheetApply(s));
             EXPECT_TRUE(SheetCancel(s));
         },
         CPSUI_CANCEL,
         {"0:SETACTIVE", "0:KILLACTIVE", "1:SETACTIVE", "1:KILLACTIVE", "0:APPLY(apply)", "1:APPLY(apply)",
          "1:QUERYCANCEL", "0:RESET", "1:RESET"}},
        {"a page that keeps its activation", [](Context& c) { c.refuseKillOn = 0; },
         [](HWND s) {
             // The refused switch and the refused OK each cost one "0:KILLACTIVE"; no APPLY
             // follows either.
             EXPECT_FALSE(SheetSwitch(s, 2));
             EXPECT_EQ(SheetCurrent(s), 0);
             EXPECT_EQ(SheetPage(s, 2), nullptr);
             EXPECT_FALSE(SheetOK(s));
             EXPECT_TRUE(SheetCancel(s));
         },
         CPSUI_CANCEL, {"0:SETACTIVE", "0:KILLACTIVE", "0:KILLACTIVE", "0:QUERYCANCEL", "0:RESET"}},
        {"an invalid page stops the apply round and comes to the front", [](Context& c) { c.invalidApplyOn = 0; },
         [](HWND s) {
             // Page 0 is applied first although page 2 is in front. Its refusal ends the round, so
             // the trace has no "2:APPLY".
             SheetSwitch(s, 2);
             EXPECT_FALSE(SheetOK(s));
             EXPECT_EQ(SheetCurrent(s), 0);
         },
         CPSUI_CANCEL,
         {"0:SETACTIVE", "0:KILLACTIVE", "2:SETACTIVE", "2:KILLACTIVE", "0:APPLY(ok)", "0:SETACTIVE",
          "0:QUERYCANCEL", "0:RESET", "2:RESET"}},
        {"a refused cancel still ends when the script is done", [](Context& c) { c.refuseCancel = true; },
         [](HWND s) { EXPECT_FALSE(SheetCancel(s)); }, CPSUI_CANCEL,
         {"0:SETACTIVE", "0:QUERYCANCEL", "0:QUERYCANCEL"}},
        {"no script: cancelled", nullptr, nullptr, CPSUI_CANCEL, {"0:SETACTIVE", "0:QUERYCANCEL", "0:RESET"}},
    };
    for (const auto& c : cases) {
        SheetRun r;
        if (c.setup) c.setup(r.ctx);
        r.Go(c.script);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_EQ(r.trace, c.trace) << c.name;
        // Only the first and last reasons are the same kind of thing in every case, so just these
        // two are compared.
        EXPECT_EQ(r.ctx.reasons.front(), "INIT") << c.name;
        EXPECT_EQ(r.ctx.reasons.back(), c.rc == CPSUI_OK ? "DESTROY(ok)" : "DESTROY") << c.name;
        EXPECT_TRUE(r.ctx.pageDestroyedBeforeDestroyReason) << c.name;
    }
}

TEST(CommonSheet, ChangedEnablesApplyAndApplyDisablesItAgain) {
    SheetRun r;
    r.Go([](HWND s) {
        EXPECT_TRUE(SheetApplyVisible(s));
        EXPECT_FALSE(SheetApplyEnabled(s));
        EXPECT_FALSE(SheetApply(s));  // nothing changed: Apply is grey
        DlgClick(SheetPage(s, 0), kPageCheck);
        EXPECT_TRUE(SheetApplyEnabled(s));
        EXPECT_TRUE(SheetApply(s));
        EXPECT_FALSE(SheetApplyEnabled(s));
        DlgClick(SheetPage(s, 0), kPageCheck);
        // Taking back the only page's change greys Apply again, without an apply round.
        PropSheet_UnChanged(s, SheetPage(s, 0));
        EXPECT_FALSE(SheetApplyEnabled(s));
        SheetOK(s);
    });
    EXPECT_EQ(r.rc, CPSUI_OK);
}

TEST(CommonSheet, HeaderTabsAndHiddenApply) {
    SheetRun r;
    r.ctx.noApplyNow = true;
    r.Go([](HWND s) {
        EXPECT_EQ(SheetTitle(s), u"Demo Printer Properties");
        EXPECT_EQ(SheetPageCount(s), 3);
        EXPECT_EQ(SheetTabText(s, 0), u"Alpha");  // the template's caption
        EXPECT_EQ(SheetTabText(s, 1), u"Demo");   // PSP_USETITLE with a string number
        EXPECT_EQ(SheetTabText(s, 2), u"Gamma");
        EXPECT_NE(SheetPage(s, 0), nullptr);
        EXPECT_EQ(SheetPage(s, 1), nullptr);      // made when first shown
        EXPECT_FALSE(SheetApplyVisible(s));
        DlgClick(SheetPage(s, 0), kPageCheck);
        // A hidden Apply cannot be pressed, even though the page has just reported a change.
        EXPECT_FALSE(SheetApply(s));
        // OK, Cancel, Apply from left to right, at the bottom.
        RECT ok, cancel, apply;
        GetWindowRect(GetDlgItem(s, IDOK), &ok);
        GetWindowRect(GetDlgItem(s, IDCANCEL), &cancel);
        // The hidden button still has a window, so its place in the row can be checked.
        GetWindowRect(GetDlgItem(s, ID_PSAPPLY), &apply);
        EXPECT_LT(ok.left, cancel.left);
        EXPECT_LT(cancel.left, apply.left);
        RECT page;
        GetWindowRect(SheetPage(s, 0), &page);
        EXPECT_GT(ok.top, page.top);
        SheetCancel(s);
    });
}

TEST(CommonSheet, SetResultReachesTheSheetFunctionAndTheCaller) {
    SheetRun r;
    // Not negative, so it switches on the CPSFUNC_SET_RESULT call in PageProc.
    r.ctx.setResultOnApply = CPSUI_OK;
    r.Go([](HWND s) { SheetOK(s); });
    EXPECT_EQ(r.ctx.setResult, CPSUI_OK);
    // SET_RESULT appears once because only page 0 was made, and so only it was applied.
    EXPECT_EQ(r.ctx.reasons, (std::vector<std::string>{"INIT", "GET_INFO_HEADER", "SET_RESULT", "DESTROY(ok)"}));
    EXPECT_EQ(r.result, static_cast<DWORD>(CPSUI_OK));
}

TEST(CommonSheet, QuerySiblingsReachesEveryMadePage) {
    SheetRun r;
    r.Go([](HWND s) {
        SheetSwitch(s, 2);
        PropSheet_QuerySiblings(s, 0, 0);
        SheetCancel(s);
    });
    EXPECT_EQ(r.ctx.siblingsAnswered, 2);  // pages 0 and 2; page 1 was never made
}

// A failed INIT gets no DESTROY, while an INIT that succeeds without adding pages does. Neither
// may reach the script.
TEST(CommonSheet, FailuresOfTheSheetFunction) {
    struct Case {
        const char* name;
        std::function<void(Context&)> setup;
        std::vector<std::string> reasons;
    } cases[] = {
        {"INIT fails", [](Context& c) { c.failInit = true; }, {"INIT"}},
        {"no pages", [](Context& c) { c.pages = 0; }, {"INIT", "DESTROY"}},
    };
    for (const auto& c : cases) {
        SheetRun r;
        c.setup(r.ctx);
        r.Go([](HWND) { ADD_FAILURE() << "no sheet should be shown"; });
        EXPECT_EQ(r.rc, ERR_CPSUI_GETLASTERROR) << c.name;
        EXPECT_EQ(r.ctx.reasons, c.reasons) << c.name;
    }
    // A missing sheet function is refused as well; g_ctx is null here, so no callback could run.
    EXPECT_EQ(CommonPropertySheetUIW(nullptr, nullptr, 0, nullptr), ERR_CPSUI_GETLASTERROR);
}

TEST(CommonSheet, FoundByNameAsTheSystemModule) {
    HMODULE m = LoadLibraryW(u"compstui.dll");
    ASSERT_NE(m, nullptr);
    auto fn = reinterpret_cast<PFN_CommonPropertySheetUIW>(GetProcAddress(m, "CommonPropertySheetUIW"));
    ASSERT_NE(fn, nullptr);
    // SheetRun calls the linked function directly, so the setup is repeated here around the
    // looked-up pointer.
    Context ctx;
    g_ctx = &ctx;
    SetModalScript([](HWND s) { SheetOK(s); });
    DWORD result = 0;
    EXPECT_EQ(fn(nullptr, SheetFunction, 0, &result), CPSUI_OK);
    SetModalScript(nullptr);
    g_ctx = nullptr;
    FreeLibrary(m);
}

}  // namespace
