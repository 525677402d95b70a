// The SNMP manager calls (mgmtapi) and the SNMP value types they carry
// (snmpapi), as the package uses them: a session to one agent, GET requests
// of a variable list, and the helpers that free what a request returned.
//
// The agent address is a host name or an IPv4 address, optionally followed
// by ":port"; without one the agent's UDP port is 161, or the value of the
// environment variable ZEP7K1_SNMP_PORT when that is set (so tests can run an
// agent on a high loopback port). Requests are SNMPv1. The community is
// never written to a trace.
#pragma once

#include "win32/types.h"

typedef INT SNMPAPI;
#define SNMPAPI_NOERROR TRUE
#define SNMPAPI_ERROR FALSE

typedef LONG AsnInteger32;
typedef ULONG AsnUnsigned32;
typedef ULONG AsnCounter32;
typedef ULONG AsnGauge32;
typedef ULONG AsnTimeticks;

struct AsnOctetString {
    BYTE* stream;
    UINT length;
    BOOL dynamic;  // stream was allocated with SnmpUtilMemAlloc
};
typedef AsnOctetString AsnIPAddress;
typedef AsnOctetString AsnOpaque;

struct AsnObjectIdentifier {
    UINT idLength;
    UINT* ids;  // allocated with SnmpUtilMemAlloc
};
typedef AsnObjectIdentifier AsnObjectName;

// Types of AsnAny (the BER tags).
#define ASN_INTEGER 0x02
#define ASN_INTEGER32 ASN_INTEGER
#define ASN_OCTETSTRING 0x04
#define ASN_NULL 0x05
#define ASN_OBJECTIDENTIFIER 0x06
#define ASN_IPADDRESS 0x40
#define ASN_COUNTER32 0x41
#define ASN_GAUGE32 0x42
#define ASN_TIMETICKS 0x43
#define ASN_OPAQUE 0x44
#define ASN_UNSIGNED32 0x47
// SNMPv2 exceptions in a variable's value.
#define SNMP_EXCEPTION_NOSUCHOBJECT 0x80
#define SNMP_EXCEPTION_NOSUCHINSTANCE 0x81
#define SNMP_EXCEPTION_ENDOFMIBVIEW 0x82

struct AsnAny {
    BYTE asnType;
    union {
        AsnInteger32 number;
        AsnUnsigned32 unsigned32;
        AsnCounter32 counter;
        AsnGauge32 gauge;
        AsnTimeticks ticks;
        AsnOctetString string;
        AsnObjectIdentifier object;
        AsnIPAddress address;
        AsnOpaque arbitrary;
    } asnValue;
};
typedef AsnAny AsnObjectSyntax;

struct SnmpVarBind {
    AsnObjectName name;
    AsnObjectSyntax value;
};

struct SnmpVarBindList {
    SnmpVarBind* list;  // allocated with SnmpUtilMemAlloc
    UINT len;
};

// PDU types.
#define SNMP_PDU_GET 0xA0
#define SNMP_PDU_GETNEXT 0xA1
#define SNMP_PDU_RESPONSE 0xA2
#define SNMP_PDU_SET 0xA3

// Error status of a response.
#define SNMP_ERRORSTATUS_NOERROR 0
#define SNMP_ERRORSTATUS_TOOBIG 1
#define SNMP_ERRORSTATUS_NOSUCHNAME 2
#define SNMP_ERRORSTATUS_BADVALUE 3
#define SNMP_ERRORSTATUS_READONLY 4
#define SNMP_ERRORSTATUS_GENERR 5

// Last-error values of the manager calls.
#define SNMP_MGMTAPI_TIMEOUT 40
#define SNMP_MGMTAPI_SELECT_FDERRORS 41
#define SNMP_MGMTAPI_TRAP_ERRORS 42
#define SNMP_MGMTAPI_TRAP_DUPINIT 43
#define SNMP_MGMTAPI_NOTRAPS 44
#define SNMP_MGMTAPI_AGAIN 45
#define SNMP_MGMTAPI_INVALID_CTL 46
#define SNMP_MGMTAPI_INVALID_SESSION 47
#define SNMP_MGMTAPI_INVALID_BUFFER 48

typedef void* LPSNMP_MGR_SESSION;

// Opens a session to the agent with the community; the time-out (ms) is that
// of one try, retries the number of tries after the first. nullptr with the
// last error set on failure (ERROR_INVALID_PARAMETER for a missing argument
// or an address that does not resolve).
LPSNMP_MGR_SESSION SnmpMgrOpen(LPSTR agentAddress, LPSTR community, INT timeOut, INT retries);
BOOL SnmpMgrClose(LPSNMP_MGR_SESSION session);
// Numeric object identifiers only ("1.3.6.1..." or ".1.3.6.1..."); the ids
// are allocated with SnmpUtilMemAlloc. FALSE for anything else.
BOOL SnmpMgrStrToOid(LPSTR string, AsnObjectIdentifier* oid);
// Sends the request (SNMP_PDU_GET or SNMP_PDU_GETNEXT) with the list's
// names and waits for the response; on a response the list is replaced by
// the response's variables (each value as the agent sent it) and the error
// status and index are stored. SNMPAPI_ERROR with the last error
// SNMP_MGMTAPI_TIMEOUT when no response came in all tries.
SNMPAPI SnmpMgrRequest(LPSNMP_MGR_SESSION session, BYTE requestType, SnmpVarBindList* variableBindings,
                       AsnInteger32* errorStatus, AsnInteger32* errorIndex);

LPVOID SnmpUtilMemAlloc(UINT bytes);
void SnmpUtilMemFree(LPVOID memory);
void SnmpUtilOidFree(AsnObjectIdentifier* oid);
void SnmpUtilAsnAnyFree(AsnAny* any);
void SnmpUtilVarBindFree(SnmpVarBind* vb);
void SnmpUtilVarBindListFree(SnmpVarBindList* vbl);
