// The SNMP manager calls on net-snmp's single-session API: SNMPv1 requests
// to one agent. No MIB is loaded and no configuration file is read (object
// identifiers are numeric). The waits for a response are measured with the
// platform clock, so a test with a fake clock passes the time-outs without
// sleeping through them; each try sends the request again, and a late
// response to an earlier try still answers the request.
#include "win32/snmp.h"

#include "portmon_internal.h"

#include "zplat/hooks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/select.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace {

constexpr int kDefaultAgentPort = 161;
constexpr uint64_t kStepMs = 5;

std::once_flag g_initOnce;

void InitLibrary() {
    std::call_once(g_initOnce, [] {
        // Only what a manager session needs: snmp_sess_init() registers the
        // transports itself. init_snmp() is never called: it would read
        // configuration files and load MIBs, neither of which is wanted.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    });
}

// What the callback of the outstanding tries fills in.
struct Response {
    bool received = false;
    long errorStatus = 0, errorIndex = 0;
    std::vector<SnmpVarBind> binds;  // owned until handed to the caller
};

struct Session {
    void* sess = nullptr;  // net-snmp's single session
    DWORD timeoutMs = 0;
    int retries = 0;
    Response* pending = nullptr;  // the request in progress, for the callback
};

std::mutex g_sessionsMu;
std::vector<Session*> g_sessions;  // live sessions, to check handles

bool IsLive(Session* s) {
    std::lock_guard<std::mutex> g(g_sessionsMu);
    return std::find(g_sessions.begin(), g_sessions.end(), s) != g_sessions.end();
}

uint64_t Now() { return zplat::CurrentClock().NowMs(); }

bool CopyValue(const netsnmp_variable_list* v, AsnAny* out) {
    std::memset(out, 0, sizeof *out);
    out->asnType = static_cast<BYTE>(v->type);
    switch (v->type) {
        case ASN_INTEGER:
            out->asnValue.number = v->val.integer ? static_cast<AsnInteger32>(*v->val.integer) : 0;
            return true;
        case ASN_COUNTER32: case ASN_GAUGE32: case ASN_TIMETICKS: case ASN_UNSIGNED32:
            out->asnValue.unsigned32 = v->val.integer ? static_cast<AsnUnsigned32>(*v->val.integer) : 0;
            return true;
        case ASN_OCTETSTRING: case ASN_IPADDRESS: case ASN_OPAQUE: {
            const size_t n = v->val.string ? v->val_len : 0;
            out->asnValue.string.length = static_cast<UINT>(n);
            out->asnValue.string.dynamic = TRUE;
            out->asnValue.string.stream = static_cast<BYTE*>(SnmpUtilMemAlloc(static_cast<UINT>(std::max<size_t>(n, 1))));
            if (!out->asnValue.string.stream) return false;
            if (n) std::memcpy(out->asnValue.string.stream, v->val.string, n);
            return true;
        }
        case ASN_OBJECTIDENTIFIER: {
            const size_t n = v->val.objid ? v->val_len / sizeof(oid) : 0;
            out->asnValue.object.idLength = static_cast<UINT>(n);
            out->asnValue.object.ids = static_cast<UINT*>(SnmpUtilMemAlloc(static_cast<UINT>(std::max<size_t>(n, 1) * sizeof(UINT))));
            if (!out->asnValue.object.ids) return false;
            for (size_t k = 0; k < n; ++k) out->asnValue.object.ids[k] = static_cast<UINT>(v->val.objid[k]);
            return true;
        }
        default:
            // NULL, the v2 exceptions and types the package does not read:
            // the type alone.
            return true;
    }
}

bool CopyName(const oid* name, size_t length, AsnObjectIdentifier* out) {
    out->idLength = static_cast<UINT>(length);
    out->ids = static_cast<UINT*>(SnmpUtilMemAlloc(static_cast<UINT>(std::max<size_t>(length, 1) * sizeof(UINT))));
    if (!out->ids) return false;
    for (size_t k = 0; k < length; ++k) out->ids[k] = static_cast<UINT>(name[k]);
    return true;
}

int OnResponse(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    Session* s = static_cast<Session*>(magic);
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !s || !s->pending || s->pending->received || !pdu) return 1;
    Response* r = s->pending;
    r->received = true;
    r->errorStatus = pdu->errstat;
    r->errorIndex = pdu->errindex;
    for (const netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) {
        SnmpVarBind vb;
        std::memset(&vb, 0, sizeof vb);
        if (!CopyName(v->name, v->name_length, &vb.name) || !CopyValue(v, &vb.value)) {
            SnmpUtilVarBindFree(&vb);
            r->errorStatus = SNMP_ERRORSTATUS_GENERR;
            break;
        }
        r->binds.push_back(vb);
    }
    return 1;
}

void FreeBinds(std::vector<SnmpVarBind>& binds) {
    for (SnmpVarBind& vb : binds) SnmpUtilVarBindFree(&vb);
    binds.clear();
}

}  // namespace

LPVOID SnmpUtilMemAlloc(UINT bytes) { return std::calloc(1, bytes ? bytes : 1); }

void SnmpUtilMemFree(LPVOID memory) { std::free(memory); }

void SnmpUtilOidFree(AsnObjectIdentifier* oidp) {
    if (!oidp) return;
    SnmpUtilMemFree(oidp->ids);
    oidp->ids = nullptr;
    oidp->idLength = 0;
}

void SnmpUtilAsnAnyFree(AsnAny* any) {
    if (!any) return;
    switch (any->asnType) {
        case ASN_OCTETSTRING: case ASN_IPADDRESS: case ASN_OPAQUE:
            if (any->asnValue.string.dynamic) SnmpUtilMemFree(any->asnValue.string.stream);
            break;
        case ASN_OBJECTIDENTIFIER:
            SnmpUtilOidFree(&any->asnValue.object);
            break;
        default:
            break;
    }
    std::memset(any, 0, sizeof *any);
    any->asnType = ASN_NULL;
}

void SnmpUtilVarBindFree(SnmpVarBind* vb) {
    if (!vb) return;
    SnmpUtilOidFree(&vb->name);
    SnmpUtilAsnAnyFree(&vb->value);
}

void SnmpUtilVarBindListFree(SnmpVarBindList* vbl) {
    if (!vbl) return;
    for (UINT k = 0; vbl->list && k < vbl->len; ++k) SnmpUtilVarBindFree(&vbl->list[k]);
    SnmpUtilMemFree(vbl->list);
    vbl->list = nullptr;
    vbl->len = 0;
}

BOOL SnmpMgrStrToOid(LPSTR string, AsnObjectIdentifier* oidp) {
    if (!string || !oidp) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* p = string;
    if (*p == '.') ++p;
    std::vector<UINT> ids;
    while (*p) {
        if (*p < '0' || *p > '9') return FALSE;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > 0xFFFFFFFFu) return FALSE;
            ++p;
        }
        ids.push_back(static_cast<UINT>(v));
        if (*p == '.') {
            ++p;
            if (!*p) return FALSE;
        } else if (*p) {
            return FALSE;
        }
    }
    if (ids.size() < 2 || ids.size() > MAX_OID_LEN) return FALSE;
    oidp->idLength = static_cast<UINT>(ids.size());
    oidp->ids = static_cast<UINT*>(SnmpUtilMemAlloc(static_cast<UINT>(ids.size() * sizeof(UINT))));
    if (!oidp->ids) {
        oidp->idLength = 0;
        return FALSE;
    }
    std::memcpy(oidp->ids, ids.data(), ids.size() * sizeof(UINT));
    return TRUE;
}

LPSNMP_MGR_SESSION SnmpMgrOpen(LPSTR agentAddress, LPSTR community, INT timeOut, INT retries) {
    if (!agentAddress || !*agentAddress || !community || timeOut < 0 || retries < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    InitLibrary();
    std::string peer = agentAddress;
    if (peer.find(':') == std::string::npos) {
        int port = kDefaultAgentPort;
        if (const char* env = std::getenv("ZEP7K1_SNMP_PORT"); env && *env) {
            const long v = std::strtol(env, nullptr, 10);
            if (v > 0 && v < 65536) port = static_cast<int>(v);
        }
        peer += ":" + std::to_string(port);
    }
    peer = "udp:" + peer;

    auto* s = new (std::nothrow) Session;
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    netsnmp_session init;
    snmp_sess_init(&init);
    init.version = SNMP_VERSION_1;
    init.peername = peer.data();
    init.community = reinterpret_cast<u_char*>(community);
    init.community_len = std::strlen(community);
    // The tries and their time-outs are this file's own (platform clock).
    init.retries = 0;
    init.timeout = 3600L * 1000000L;
    init.callback = OnResponse;
    init.callback_magic = s;
    s->sess = snmp_sess_open(&init);
    if (!s->sess) {
        delete s;
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    s->timeoutMs = static_cast<DWORD>(timeOut);
    s->retries = retries;
    std::lock_guard<std::mutex> g(g_sessionsMu);
    g_sessions.push_back(s);
    return s;
}

BOOL SnmpMgrClose(LPSNMP_MGR_SESSION session) {
    Session* s = static_cast<Session*>(session);
    {
        std::lock_guard<std::mutex> g(g_sessionsMu);
        auto it = std::find(g_sessions.begin(), g_sessions.end(), s);
        if (!s || it == g_sessions.end()) {
            SetLastError(SNMP_MGMTAPI_INVALID_SESSION);
            return FALSE;
        }
        g_sessions.erase(it);
    }
    s->pending = nullptr;
    snmp_sess_close(s->sess);
    delete s;
    return TRUE;
}

SNMPAPI SnmpMgrRequest(LPSNMP_MGR_SESSION session, BYTE requestType, SnmpVarBindList* variableBindings,
                       AsnInteger32* errorStatus, AsnInteger32* errorIndex) {
    Session* s = static_cast<Session*>(session);
    if (!s || !IsLive(s)) {
        SetLastError(SNMP_MGMTAPI_INVALID_SESSION);
        return SNMPAPI_ERROR;
    }
    if (!variableBindings || !errorStatus || !errorIndex || (variableBindings->len && !variableBindings->list) ||
        (requestType != SNMP_PDU_GET && requestType != SNMP_PDU_GETNEXT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return SNMPAPI_ERROR;
    }
    netsnmp_transport* t = snmp_sess_transport(s->sess);
    if (!t) {
        SetLastError(SNMP_MGMTAPI_INVALID_SESSION);
        return SNMPAPI_ERROR;
    }
    Response response;
    s->pending = &response;
    for (int attempt = 0; attempt <= s->retries && !response.received; ++attempt) {
        netsnmp_pdu* pdu = snmp_pdu_create(requestType == SNMP_PDU_GET ? SNMP_MSG_GET : SNMP_MSG_GETNEXT);
        if (!pdu) break;
        for (UINT k = 0; k < variableBindings->len; ++k) {
            const AsnObjectIdentifier& n = variableBindings->list[k].name;
            std::vector<oid> name(n.ids, n.ids + n.idLength);
            snmp_add_null_var(pdu, name.data(), name.size());
        }
        if (snmp_sess_async_send(s->sess, pdu, OnResponse, s) == 0) {
            snmp_free_pdu(pdu);
            break;
        }
        const uint64_t deadline = Now() + s->timeoutMs;
        while (!response.received) {
            if (!zplat::portmon::PollUntil(t->sock, POLLIN, deadline)) break;  // the ports' clock-aware wait
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(t->sock, &fds);
            const uint64_t before = Now();
            snmp_sess_read(s->sess, &fds);
            if (response.received || Now() >= deadline) break;
            // Readable without an answer (another datagram, an error): a
            // step of the clock, so that a fake one moves on as well.
            if (Now() == before) zplat::CurrentClock().SleepMs(static_cast<DWORD>(kStepMs));
        }
    }
    s->pending = nullptr;
    if (!response.received) {
        SetLastError(SNMP_MGMTAPI_TIMEOUT);
        return SNMPAPI_ERROR;
    }
    auto* list = static_cast<SnmpVarBind*>(
        SnmpUtilMemAlloc(static_cast<UINT>(std::max<size_t>(response.binds.size(), 1) * sizeof(SnmpVarBind))));
    if (!list) {
        FreeBinds(response.binds);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return SNMPAPI_ERROR;
    }
    std::copy(response.binds.begin(), response.binds.end(), list);
    SnmpUtilVarBindListFree(variableBindings);
    variableBindings->list = list;
    variableBindings->len = static_cast<UINT>(response.binds.size());
    *errorStatus = static_cast<AsnInteger32>(response.errorStatus);
    *errorIndex = static_cast<AsnInteger32>(response.errorIndex);
    return SNMPAPI_NOERROR;
}
