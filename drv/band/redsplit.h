// The twin-colour split of a drawn 24-bit band line into the main plane and
// the red plane (band/redsplit.cpp), in a plain per-pixel form and fast
// forms chosen at run time.
#pragma once

#include "win32/types.h"

#include <cstddef>

enum RedSplitKind { kRedSplitAuto = -1, kRedSplitPlain = 0, kRedSplitSse2 = 1, kRedSplitAvx2 = 2 };

// Splits `pixels` 3-byte pixels of src into mainRow and twinRow (same
// layout); true when at least one pixel was red. mainRow may be src
// itself: then src keeps every pixel and only twinRow is written (which
// tells whether the line has red without writing a main plane). The fast
// form this processor runs.
bool Band_SplitRedLine(const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t pixels, int threshold);
// The per-pixel form that states the result.
bool Band_SplitRedLinePlain(const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t pixels, int threshold);
// One given form (one the processor lacks runs as the best one it has).
bool Band_SplitRedLineAs(int kind, const BYTE* src, BYTE* mainRow, BYTE* twinRow, size_t pixels, int threshold);
// Bit k set for each form k this processor can run.
int Band_RedSplitKindsAvailable();
// The form Band_SplitRedLine uses; Band_SetRedSplitKind forces one (for
// tests and benchmarks; kRedSplitAuto gives the choice back) and returns
// the one forced before.
int Band_RedSplitKind();
int Band_SetRedSplitKind(int kind);
