// Security descriptors from descriptor strings (SDDL), as far as the package
// needs them: the access-allowed entries of a file's DACL.
//
// A descriptor made here, given through SECURITY_ATTRIBUTES to CreateFileW
// or CreateDirectoryW, sets who may use the file or folder that the call
// creates (an existing one keeps its own; reading a folder includes passing
// through it); it is freed with LocalFree.
// Understood: "D:" with optional flags "P", "AI", "AR" and entries
// "(A;flags;rights;;;trustee)" with the rights FA/GA (all), FR/GR (read),
// FW/GW (write), FX/GX (execute) or their sum, and the trustees OW and CO
// (the owner), SY and BA (the system and the administrators, who pass every
// check here anyway), WD, BU, AU (everyone). Anything else fails with
// ERROR_INVALID_PARAMETER.
#pragma once

#include "win32/types.h"

#define SDDL_REVISION_1 1

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* out,
                                                          ULONG* size);
