// The display language and the localized text table.
//
// Every visible text of the pages comes from one table with a cell per
// language column; the table is written as a UTF-8 file (res/texts.tsv)
// that the build compiles into the library and that is read once, on first
// use. An empty cell shows the English text: a translation that is missing
// never leaves a control blank.
#include "common/dbg.h"
#include "psui.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// These declarations stand outside the unnamed namespace because names inside it would have
// internal linkage and could not refer to the generated data.
extern const unsigned char ui_texts_tsv[];
extern const std::size_t ui_texts_tsv_size;

namespace {

using Row = std::vector<std::u16string>;  // UI_LANG_COLUMNS cells

struct TextTable {
    // Parse gives each row exactly UI_LANG_COLUMNS cells, which is why Cell can index a row
    // without checking its size.
    std::map<int, Row> rows;
};

// The list numbers; an unknown one shows the user-defined paper's text.
constexpr int kListFirst = 2000;
constexpr int kListLast = 2248;
constexpr int kUserDefineText = 2022;

// One setting is shared by all callers in the process. Util_SetLanguage stores only valid column
// numbers in it.
std::atomic<int> g_language{UI_LANG_ENGLISH};

std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    if (utf8.empty()) return out;
    // The first call only measures. As the length is passed explicitly, no terminating zero is
    // counted in n.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    // "\n" in a cell is a line break.
    std::u16string text;
    text.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // A backslash that is the last character, or that is followed by anything but n, is kept
        // as it is. The bound check comes first so that the look ahead stays inside the text.
        if (out[i] == u'\\' && i + 1 < out.size() && out[i + 1] == u'n') {
            text.push_back(u'\n');
            ++i;
        } else {
            text.push_back(out[i]);
        }
    }
    return text;
}

TextTable Parse(const char* text, size_t size) {
    TextTable table;
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n') ++end;
        std::string line(text + pos, end - pos);
        // For a last line without a line feed, end equals size, so pos becomes size + 1 and the
        // loop ends.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            // Two tabs in a row yield an empty cell, so the later cells keep their column.
            cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        char* stop = nullptr;
        const long id = std::strtol(cells[0].c_str(), &stop, 10);
        // The whole first cell must be a number, otherwise the line is skipped. The empty cell
        // needs its own test, because strtol stops at once on the terminating zero there.
        if (cells[0].empty() || *stop != '\0') continue;
        // The row starts out full of empty cells, so a short line leaves the rest empty and
        // surplus cells are ignored. Cell c + 1 of the line fills column c: in a line with 2022, A
        // and B, A goes to column 0 and B to column 1.
        Row row(UI_LANG_COLUMNS);
        for (int c = 0; c < UI_LANG_COLUMNS && c + 1 < static_cast<int>(cells.size()); ++c)
            row[static_cast<size_t>(c)] = Utf16(cells[static_cast<size_t>(c) + 1]);
        // If a number occurs twice, the later line replaces the earlier one.
        table.rows[static_cast<int>(id)] = std::move(row);
    }
    return table;
}

const TextTable& Table() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait until parsing is done.
    static const TextTable table = Parse(reinterpret_cast<const char*>(ui_texts_tsv), ui_texts_tsv_size);
    return table;
}

// The result is null only when the number has no row. An empty translation gives a pointer to an
// empty string, and the callers tell the two apart.
const std::u16string* Cell(int id, int column) {
    const auto& rows = Table().rows;
    auto it = rows.find(id);
    if (it == rows.end()) return nullptr;
    if (column < 0 || column >= UI_LANG_COLUMNS) column = UI_LANG_ENGLISH;
    return &it->second[static_cast<size_t>(column)];
}

struct LangMap {
    DWORD id;
    int column;
    LPCWSTR name;
};
// The column numbers must match the order of the cells in the text file. Identifiers are compared
// whole, so 1036 selects French while 3084, French for Canada, falls back to English.
const LangMap kLanguages[] = {
    {1028, 1, WSTR("Chinese (Traditional)")}, {2052, 2, WSTR("Chinese (Simplified)")}, {1036, 3, WSTR("French")},
    {1031, 4, WSTR("German")},  {1045, 5, WSTR("Polish")},   {1049, 6, WSTR("Russian")},
    {3082, 7, WSTR("Spanish")}, {1046, 8, WSTR("Portuguese (Brazil)")}, {1040, 9, WSTR("Italian")},
    {1055, 10, WSTR("Turkish")}, {1025, 11, WSTR("Arabic")}, {1065, 12, WSTR("Persian")},
};

}  // namespace

int Util_LanguageColumn(DWORD langId) {
    for (const LangMap& m : kLanguages)
        if (m.id == langId) return m.column;
    return UI_LANG_ENGLISH;
}

void Util_SetLanguage(int column) {
    g_language.store(column >= 0 && column < UI_LANG_COLUMNS ? column : UI_LANG_ENGLISH);
}

int Util_GetLanguage() { return g_language.load(); }

int Util_ChooseLanguage(HANDLE printer) {
    DWORD type = 0, value = 0, needed = 0;
    int column = UI_LANG_ENGLISH;
    // GetPrinterDataW returns its error code directly. The type is tested too, since a short value
    // of another type would also fit into four bytes. A null printer or a failed read leaves
    // English.
    if (printer && GetPrinterDataW(printer, const_cast<LPWSTR>(WSTR("Language")), &type,
                                   reinterpret_cast<LPBYTE>(&value), sizeof value, &needed) == ERROR_SUCCESS &&
        type == REG_DWORD)
        column = Util_LanguageColumn(value);
    Dbg_Print(1, WSTR("name = %s, value = %d"), UI_MODEL_NAME, static_cast<int>(value));
    Util_SetLanguage(column);
    return column;
}

BOOL Util_IsRtlLanguage(int column) { return column == UI_LANG_ARABIC || column == UI_LANG_PERSIAN; }

// There is no fallback here, so an empty cell counts as no text even if an English one exists.
BOOL Util_HasOwnText(int id, int column) {
    const std::u16string* cell = Cell(id, column);
    return cell && !cell->empty();
}

// An empty cell falls back to English, and a missing row between 2000 and 2248 to row 2022 in the
// same column. Thus 2100 without a row shows the text of 2022, while 2300 without a row gives an
// empty string. The pointer belongs to the table and must not be freed.
LPCWSTR Util_GetTextIn(int id, int column) {
    const std::u16string* cell = Cell(id, column);
    if (cell && !cell->empty()) return cell->c_str();
    const std::u16string* english = Cell(id, UI_LANG_ENGLISH);
    if (english) return english->c_str();
    if (id >= kListFirst && id <= kListLast) return Util_GetTextIn(kUserDefineText, column);
    return WSTR("");
}

// The language is read on each call, so a change affects only texts fetched afterwards.
LPCWSTR Util_GetText(int id) { return Util_GetTextIn(id, Util_GetLanguage()); }
