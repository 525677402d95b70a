// The spooler's security-context switch that interface libraries look up in
// "spoolss.dll" for printer events: RevertToPrinterSelf gives up the
// client's identity and returns a token for it; ImpersonatePrinterClient
// takes the client's identity back and closes the token.
//
// Every process of the stand-in runs as one user, so there is no identity to
// switch; what is kept is the protocol: the token is a real handle that
// ImpersonatePrinterClient checks and closes, so a caller that loses it or
// hands back something else gets FALSE, as it would from the spooler.
#include "handles.h"
#include "win32/kernel.h"

namespace zplat {

namespace {

struct ClientToken : KObject {
    ClientToken() : KObject(KType::Other) {}
};

HANDLE SpoolssRevertToPrinterSelf() { return RegisterHandle(new ClientToken()); }

BOOL SpoolssImpersonatePrinterClient(HANDLE token) {
    KObject* o = LookupHandle(token);
    if (!o || o->type != KType::Other || !dynamic_cast<ClientToken*>(o)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(token);
}

template <class F>
FARPROC Export(F f) {
    return reinterpret_cast<FARPROC>(f);
}

const bool g_registered = RegisterSystemExport(u"spoolss", "RevertToPrinterSelf", Export(&SpoolssRevertToPrinterSelf)) &&
                          RegisterSystemExport(u"spoolss", "ImpersonatePrinterClient",
                                               Export(&SpoolssImpersonatePrinterClient));

}  // namespace

}  // namespace zplat
