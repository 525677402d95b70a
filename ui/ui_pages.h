// The property pages: their template numbers, control numbers and dialog
// procedures.
#pragma once

#include "psui.h"
#include "win32/commctrl.h"
#include "win32/prsht.h"

// Templates.
#define IDD_BASIC 100
#define IDD_PAPER 101
#define IDD_LAYOUT 102
#define IDD_WATERMARK 103
#define IDD_DEVICE 105
#define IDD_DUPLEX 108
#define IDD_MORE 816

// Shared by the pages.
#define IDC_PREVIEW 951
#define IDC_PAPERTEXT 952
#define IDC_ICON_ACCOUNT 957
#define IDC_ICON_SECURE 958
#define IDC_ICON_DUPLEX 959

// Basic.
#define IDC_ORIENT_GROUP 501
#define IDC_PORTRAIT 502
#define IDC_LANDSCAPE 503
#define IDC_COPIES_PICTURE 504
#define IDC_COPIES_GROUP 505
#define IDC_COPIES 506
#define IDC_COPIES_SPIN 507
#define IDC_COLLATE 508
#define IDC_REVERSE 509
#define IDC_ORIENT_PICTURE 515
#define IDC_EFFECT_GROUP 520
#define IDC_DENSITY 523
#define IDC_DENSITY_SPIN 524
#define IDC_INVERT 525
#define IDC_TONER_SAVE 526
#define IDC_PICTURE_MODE 527
#define IDC_TEXT_BLACK 529
#define IDC_DENSITY_LABEL 532

// Paper.
#define IDC_PAPER_GROUP 550
#define IDC_PAPER_LABEL 551
#define IDC_PAPER_LIST 552
#define IDC_MEDIA_LABEL 553
#define IDC_MEDIA_LIST 554
#define IDC_TRAY_LABEL 556
#define IDC_TRAY_LIST 557
#define IDC_PAPER_PICTURE 558
#define IDC_WIDTH_LABEL 559
#define IDC_WIDTH 560
#define IDC_WIDTH_SPIN 561
#define IDC_HEIGHT_LABEL 562
#define IDC_HEIGHT 563
#define IDC_HEIGHT_SPIN 564

// Layout.
#define IDC_LAYOUT_GROUP 600
#define IDC_NUP_LABEL 601
#define IDC_NUP_LIST 602
#define IDC_BORDER_LABEL 603
#define IDC_BORDER_LIST 604
#define IDC_ORDER_LABEL 605
#define IDC_ORDER_LIST 606
#define IDC_SCALE_GROUP 607
#define IDC_SCALE_VALUE 608
#define IDC_SCALE_BAR 609
#define IDC_USER_SCALE 610
#define IDC_FIT_PAPER 611
#define IDC_FIT_PERCENT 612
#define IDC_OUTPUT_LIST 613
#define IDC_CENTER 614

// Duplex.
#define IDC_DUPLEX_GROUP 780
#define IDC_DUPLEX 781
#define IDC_FLIP_HORZ 783
#define IDC_FLIP_VERT 784

// More.
#define IDC_TIMEOUT 817
#define IDC_TIMEOUT_LABEL 818
#define IDC_TIMEOUT_UNIT 819
#define IDC_TWIN 820
#define IDC_TWIN_BAR 821
#define IDC_TWIN_LEVEL 822
#define IDC_MONO_BLACK 827
#define IDC_MONO_RED 828
#define IDC_TWIN_GROUP 829

// Ranges.
#define UI_COPIES_MIN 1
#define UI_COPIES_MAX 999
#define UI_DENSITY_MIN 1
#define UI_DENSITY_MAX 7
#define UI_SCALE_MIN 25
#define UI_SCALE_MAX 400
#define UI_WIDTH_MIN 760
#define UI_LENGTH_MIN 1270
#define UI_LENGTH_MAX 20000

// The templates are registered with the library (TRUE once done).
BOOL UI_TemplatesRegistered();
// The page's procedure for a template; null for a page this library
// doesn't have.
DLGPROC UI_PageProc(int templateId);
// The page's title (text table number).
int UI_PageTitle(int templateId);
// What every page does on Apply or OK: the record's save routine.
int qvApplyOrOKProc(UIDATA* ui);

// The Duplex and More pages' handling, called by the pages' common
// procedure. *busy is the page's guard against its own notifications; the
// commands return TRUE when a setting changed (the sheet is then told).
void DuplexDlgInit(UIDATA* ui, HWND page, int* busy);
void Duplex_UpdateItemsEnabled(UIDATA* ui, HWND page);
BOOL Duplex_CmdProc(UIDATA* ui, HWND page, int id, int code, int* busy);
void MoreDlgInit(UIDATA* ui, HWND page, int* busy);
void More_UpdateItemsEnabled(UIDATA* ui, HWND page);
BOOL More_CmdProc(UIDATA* ui, HWND page, int id, int code, int* busy);
// The time-out and level fields taken as when they lose the focus (on
// leaving the page, Apply and OK): TRUE when a setting changed.
BOOL More_CommitEdits(UIDATA* ui, HWND page, int* busy);
BOOL More_Scroll(UIDATA* ui, HWND page, WPARAM wParam, LPARAM lParam, int* busy);
