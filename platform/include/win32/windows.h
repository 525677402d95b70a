// Everything of the platform that deliverable code may use.
#pragma once

#include "win32/types.h"
#include "win32/kernel.h"
#include "win32/files.h"
#include "win32/strings.h"
#include "win32/profile.h"
#include "win32/shell.h"
#include "win32/security.h"
