// The scenario of the simulated printer: its INI text, the status and
// capability replies built from it, and the live store the printer reads.
#include "printer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zprn {

const uint8_t kStatusQuery[17] = {0x0B, 0x05, 0x31, 0x00, 0xBF, ' ', 'L', 'M', ' ', '0', '6', '/', '0', '8', '/', '1', '0'};

const char* ReplyFaultName(ReplyFault f) {
    switch (f) {
        case ReplyFault::Normal: return "normal";
        case ReplyFault::Slow: return "slow";
        case ReplyFault::WrongType: return "wrong-type";
        case ReplyFault::Truncated: return "truncated";
        case ReplyFault::None: return "none";
    }
    return "normal";
}

namespace {

constexpr size_t kMaxReply = 512;

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ParseInt(const std::string& text, int* out) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 0);
    if (*end != '\0' || v < -1000000000L || v > 1000000000L) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseBool(const std::string& text, bool* out) {
    const std::string t = Lower(Trim(text));
    if (t == "1" || t == "yes" || t == "on" || t == "true") return *out = true, true;
    if (t == "0" || t == "no" || t == "off" || t == "false" || t.empty()) return *out = false, true;
    return false;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// A list of numbers or names; "none" or empty is the empty list.
bool ParseList(const std::string& text, const std::map<std::string, int>& names, std::vector<int>* out) {
    out->clear();
    for (const std::string& p : SplitList(text)) {
        const std::string l = Lower(p);
        if (l == "none") continue;
        auto it = names.find(l);
        int v = 0;
        if (it != names.end())
            v = it->second;
        else if (!ParseInt(p, &v))
            return false;
        out->push_back(v);
    }
    return true;
}

bool ParseFault(const std::string& text, ReplyFault* out) {
    const std::string t = Lower(Trim(text));
    if (t == "normal" || t.empty()) *out = ReplyFault::Normal;
    else if (t == "slow") *out = ReplyFault::Slow;
    else if (t == "wrong-type") *out = ReplyFault::WrongType;
    else if (t == "truncated") *out = ReplyFault::Truncated;
    else if (t == "none") *out = ReplyFault::None;
    else return false;
    return true;
}

bool ParseHex(const std::string& text, Bytes* out) {
    out->clear();
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
            return false;
        out->push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out->size() <= kMaxReply;
}

const std::map<std::string, int> kJamNames = {
    {"front", 0}, {"rear", 1}, {"duplex-guide", 2}, {"duplex-rear", 3}, {"duplex-under", 4}};
const std::map<std::string, int> kCoverNames = {{"front", 0}, {"rear", 1}, {"duplex-rear", 2}};
const std::map<std::string, int> kNoNames;

// A reply under construction: the entry table and the value area behind it.
class ReplyBuilder {
public:
    explicit ReplyBuilder(int type) : type_(type) {}
    struct Entry {
        int tag, type, count;
        Bytes values;  // empty: inline value in `inlineValue`
        int inlineValue;
        bool text;
    };
    void Inline(int tag, int type, int count, int value) { entries_.push_back({tag, type, count, {}, value, false}); }
    // Values as bytes (type 1) or signed 16-bit (type 3), kept at an offset
    // unless one value fits the data field.
    void Values(int tag, const std::vector<int>& values, bool bytes) {
        if (values.size() == 1) return Inline(tag, 3, 1, values[0]);
        if (values.empty()) return Inline(tag, 3, 0, 0);
        // A byte array of one or two values would sit inline, where every
        // index reads the same field: store such arrays as 16-bit values.
        const bool asBytes = bytes && values.size() > 2;
        Bytes v;
        for (int x : values) {
            v.push_back(static_cast<uint8_t>(x));
            if (!asBytes) v.push_back(static_cast<uint8_t>(x >> 8));
        }
        entries_.push_back({tag, asBytes ? 1 : 3, static_cast<int>(values.size()), v, 0, false});
    }
    void Text(int tag, const std::string& s) {
        Bytes v(s.begin(), s.end());
        v.push_back(0);
        entries_.push_back({tag, 2, static_cast<int>(v.size()), v, 0, true});
    }
    Bytes Build(int firstWord, bool firstWordIsIndex) const {
        const size_t table = 6 + 8 * entries_.size();
        Bytes out(table, 0);
        auto put16 = [&](size_t at, int v) {
            out[at] = static_cast<uint8_t>(v);
            out[at + 1] = static_cast<uint8_t>(v >> 8);
        };
        put16(0, firstWord);
        put16(2, type_);
        put16(4, static_cast<int>(entries_.size()));
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            const size_t at = 6 + 8 * i;
            put16(at, firstWordIsIndex ? static_cast<int>(i) : e.tag);
            put16(at + 2, e.type);
            put16(at + 4, e.count);
            if (e.values.empty()) {
                put16(at + 6, e.inlineValue);
            } else {
                put16(at + 6, static_cast<int>(out.size()));
                out.insert(out.end(), e.values.begin(), e.values.end());
            }
        }
        return out;
    }
    size_t Size() const {
        size_t n = 6 + 8 * entries_.size();
        for (const Entry& e : entries_) n += e.values.size();
        return n;
    }

private:
    int type_;
    std::vector<Entry> entries_;
};

}  // namespace

bool ApplySetting(const std::string& sectionIn, const std::string& keyIn, const std::string& value, Scenario* sc,
                  std::string* error) {
    const std::string section = Lower(Trim(sectionIn)), key = Lower(Trim(keyIn));
    auto bad = [&]() {
        if (error) *error = "bad value for " + section + "." + key + ": '" + value + "'";
        return false;
    };
    int n = 0;
    if (section == "status") {
        if (key == "jam") return ParseList(value, kJamNames, &sc->jams) || bad();
        if (key == "cover") return ParseList(value, kCoverNames, &sc->covers) || bad();
        if (key == "busy") return ParseBool(value, &sc->busy) || bad();
        if (key == "store") {
            const std::string v = Lower(Trim(value));
            if (v == "none" || v.empty()) sc->store = 0;
            else if (v == "fail") sc->store = 2;
            else if (v == "full") sc->store = 3;
            else if (v == "rename") sc->store = 4;
            else if (ParseInt(v, &n)) sc->store = n;
            else return bad();
            return true;
        }
        if (key == "store_name") {
            std::string v = Trim(value);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            sc->storeName = v;
            return true;
        }
        if (key == "store_name_empty") return ParseBool(value, &sc->storeNameEmpty) || bad();
        if (key == "firmware_cancel") return ParseBool(value, &sc->firmwareCancel) || bad();
        if (key == "override_tray") return (Trim(value).empty() ? (sc->overrideTray = -1, true) : ParseInt(value, &sc->overrideTray)) || bad();
        if (key == "override_paper") return (Trim(value).empty() ? (sc->overridePaper = -1, true) : ParseInt(value, &sc->overridePaper)) || bad();
        if (key == "reply_type") return ParseInt(value, &sc->replyType) || bad();
        if (key == "raw_reply") return ParseHex(value, &sc->rawReply) || bad();
        if (key == "trays") {
            if (!ParseInt(value, &n) || n < 0 || n > 16) return bad();
            sc->trays.resize(static_cast<size_t>(n), Tray{2, 0, false});
            return true;
        }
        if (key.rfind("tag.", 0) == 0) {
            int tag = 0;
            std::vector<int> values;
            if (!ParseInt(key.substr(4), &tag) || tag < 0 || tag > 32767 || !ParseList(value, kNoNames, &values))
                return bad();
            sc->extra.erase(std::remove_if(sc->extra.begin(), sc->extra.end(),
                                           [&](const RawEntry& e) { return e.tag == tag; }),
                            sc->extra.end());
            if (!values.empty()) sc->extra.push_back({tag, values});
            return true;
        }
    } else if (section.rfind("tray", 0) == 0 && section.size() > 4) {
        int t = 0;
        if (!ParseInt(section.substr(4), &t) || t < 0 || t > 15) return bad();
        if (sc->trays.size() <= static_cast<size_t>(t)) sc->trays.resize(static_cast<size_t>(t) + 1, Tray{2, 0, false});
        Tray& tr = sc->trays[static_cast<size_t>(t)];
        if (key == "paper") return ParseInt(value, &tr.paper) || bad();
        if (key == "quantity") return ParseInt(value, &tr.quantity) || bad();
        if (key == "open") return ParseBool(value, &tr.open) || bad();
    } else if (section == "faults") {
        Faults& f = sc->faults;
        if (key == "reply") return ParseFault(value, &f.reply) || bad();
        if (key == "vendor") return ParseFault(value, &f.vendor) || bad();
        if (key == "snmp") return ParseFault(value, &f.snmp) || bad();
        if (key == "reply_delay_ms") return (ParseInt(value, &f.replyDelayMs) && f.replyDelayMs >= 0) || bad();
        if (key == "truncate_to") return (ParseInt(value, &f.truncateTo) && f.truncateTo >= 0) || bad();
        if (key == "wrong_type") return ParseInt(value, &f.wrongType) || bad();
        if (key == "reply_count") return (ParseInt(value, &f.replyCount) && f.replyCount >= 0) || bad();
        if (key == "stall_page") return (ParseInt(value, &f.stallPage) && f.stallPage >= 0) || bad();
        if (key == "stall_offset") return (ParseInt(value, &f.stallOffset) && f.stallOffset >= 0) || bad();
        if (key == "stall_ms") return (ParseInt(value, &f.stallMs) && f.stallMs >= 0) || bad();
        if (key == "reset_page") return (ParseInt(value, &f.resetPage) && f.resetPage >= 0) || bad();
        if (key == "reset_offset") return (ParseInt(value, &f.resetOffset) && f.resetOffset >= 0) || bad();
    } else if (section == "duplex") {
        if (key == "wait_for_continue") return ParseBool(value, &sc->waitSecondFeed) || bad();
    } else if (section == "capability") {
        Capability& c = sc->cap;
        std::vector<int>* list = nullptr;
        if (key == "margin") list = &c.margin;
        else if (key == "tray") list = &c.tray;
        else if (key == "accessory") list = &c.accessory;
        else if (key == "resolution") list = &c.resolution;
        else if (key == "personality") list = &c.personality;
        else if (key == "colormode") list = &c.colormode;
        else if (key == "bitdepth") list = &c.bitdepth;
        else if (key == "paper") list = &c.paper;
        else if (key == "media" || key == "mediatype") list = &c.media;
        else if (key == "feature") list = &c.feature;
        if (list) return ParseList(value, kNoNames, list) || bad();
        if (key == "raw_reply") {  // empty: the reply built from the lists again
            if (!ParseHex(value, &c.rawReply)) return bad();
            c.rawReplySet = !c.rawReply.empty();
            return true;
        }
    } else if (section == "snmp") {
        if (key == "community") return sc->cap.community = Trim(value), true;
        if (key == "raw_value") {  // empty: the bitmap again
            if (!ParseHex(value, &sc->cap.snmpValue)) return bad();
            sc->cap.snmpValueSet = !sc->cap.snmpValue.empty();
            return true;
        }
        if (key == "value_type") return ParseSnmpValueType(Lower(Trim(value)), &sc->cap.snmpValueType) || bad();
    }
    if (error) *error = "unknown setting " + section + "." + key;
    return false;
}

bool ApplyScenarioText(const std::string& text, Scenario* sc, std::string* error) {
    std::istringstream in(text);
    std::string line, section;
    bool ok = true;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[') {
            if (t.back() != ']') {
                if (ok && error) *error = "line " + std::to_string(number) + ": bad section";
                ok = false;
                continue;
            }
            section = Trim(t.substr(1, t.size() - 2));
            continue;
        }
        const size_t eq = t.find('=');
        std::string e;
        if (eq == std::string::npos) {
            e = "no '=' in the line";
        } else {
            // A comment after the value: " ;" starts it.
            std::string value = t.substr(eq + 1);
            const size_t c = value.find(" ;");
            if (c != std::string::npos) value = value.substr(0, c);
            if (ApplySetting(section, t.substr(0, eq), value, sc, &e)) continue;
        }
        if (ok && error) *error = "line " + std::to_string(number) + ": " + e;
        ok = false;
    }
    return ok;
}

Bytes BuildStatusReply(const Scenario& sc) {
    if (!sc.rawReply.empty()) return sc.rawReply;
    ReplyBuilder r(sc.replyType);
    if (!sc.jams.empty()) {
        int top = 4;
        for (int j : sc.jams) top = std::max(top, j);
        std::vector<int> v(static_cast<size_t>(std::min(top, 63)) + 1, 0);
        for (int j : sc.jams)
            if (j >= 0 && j < static_cast<int>(v.size())) v[static_cast<size_t>(j)] = 1;
        r.Values(6, v, true);
    }
    if (!sc.covers.empty()) {
        std::vector<int> v(3, 0);
        for (int c : sc.covers)
            if (c >= 0 && c < 3) v[static_cast<size_t>(c)] = 1;
        r.Values(9, v, true);
    }
    if (!sc.trays.empty()) {
        std::vector<int> open, paper, qty;
        for (const Tray& t : sc.trays) {
            open.push_back(t.open ? 1 : 0);
            paper.push_back(t.paper);
            qty.push_back(t.quantity);
        }
        r.Values(10, open, false);
        r.Values(11, paper, false);
        r.Values(12, qty, false);
    }
    if (sc.busy) r.Inline(20, 3, 1, 1);
    if (sc.store != 0) r.Inline(20, 3, 1, sc.store);
    if (sc.firmwareCancel) r.Inline(16, 3, 1, 1);
    if (sc.overrideTray >= 0) r.Inline(22, 3, 1, sc.overrideTray);
    if (sc.overridePaper >= 0) r.Inline(23, 3, 1, sc.overridePaper);
    for (const RawEntry& e : sc.extra) r.Values(e.tag, e.values, false);
    if (sc.storeNameEmpty) {
        r.Inline(21, 2, 0, 0);
    } else if (!sc.storeName.empty()) {
        // The name is cut to what still fits the 512-byte reply.
        const size_t room = kMaxReply > r.Size() + 8 + 1 ? kMaxReply - r.Size() - 8 - 1 : 0;
        if (room > 0) r.Text(21, sc.storeName.substr(0, room));
    }
    Bytes out = r.Build(0, false);
    if (out.size() > kMaxReply) out.resize(kMaxReply);
    return out;
}

Bytes BuildCapabilityReply(const Scenario& sc) {
    const Capability& c = sc.cap;
    if (c.rawReplySet) return Bytes(c.rawReply.begin(), c.rawReply.begin() + std::min<size_t>(c.rawReply.size(), kMaxReply));
    ReplyBuilder r(20);
    for (const std::vector<int>* list : {&c.margin, &c.tray, &c.accessory, &c.resolution, &c.personality,
                                         &c.colormode, &c.bitdepth, &c.paper, &c.media, &c.feature}) {
        bool small = true;
        for (int v : *list) small = small && v >= 0 && v <= 255;
        r.Values(0, *list, small);
    }
    Bytes out = r.Build(0, true);
    if (out.size() > kMaxReply) out.resize(kMaxReply);
    return out;
}

Bytes ApplyReplyFault(const Bytes& reply, ReplyFault fault, const Faults& f, bool statusReply) {
    Bytes out = reply;
    if (fault == ReplyFault::WrongType && out.size() >= 4) {
        out[2] = static_cast<uint8_t>(f.wrongType);
        out[3] = static_cast<uint8_t>(f.wrongType >> 8);
    } else if (fault == ReplyFault::Truncated) {
        out.resize(std::min(out.size(), static_cast<size_t>(f.truncateTo)));
    } else if (fault == ReplyFault::None) {
        out.clear();
    }
    (void)statusReply;
    return out;
}

// ---- Store -----------------------------------------------------------------

void ScenarioStore::SetFile(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    path_ = path;
    mtime_ = size_ = -1;
}

bool ScenarioStore::Refresh(bool force) {
    std::lock_guard<std::mutex> g(mu_);
    if (path_.empty()) {
        if (!force) return false;
        RebuildLocked();
        return true;
    }
    struct stat st {};
    int64_t mtime = -2, size = -2;
    if (::stat(path_.c_str(), &st) == 0) {
        mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        size = static_cast<int64_t>(st.st_size);
    }
    if (!force && mtime == mtime_ && size == size_) return false;
    mtime_ = mtime;
    size_ = size;
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    fileText_ = in ? ss.str() : std::string();
    RebuildLocked();
    return true;
}

void ScenarioStore::RebuildLocked() {
    Scenario sc;
    std::string e;
    error_.clear();
    if (!ApplyScenarioText(fileText_, &sc, &e)) error_ = path_ + ": " + e;
    for (const auto& [k, v] : overrides_) {
        const size_t dot = k.find('.');
        std::string e2;
        if (!ApplySetting(k.substr(0, dot), dot == std::string::npos ? "" : k.substr(dot + 1), v, &sc, &e2) &&
            error_.empty())
            error_ = e2;
    }
    current_ = sc;
    replyUses_ = vendorUses_ = snmpUses_ = 0;  // the faults' counts start again
    ++generation_;
}

Scenario ScenarioStore::Current() {
    std::lock_guard<std::mutex> g(mu_);
    return current_;
}

bool ScenarioStore::Set(const std::string& dottedKey, const std::string& value, std::string* error) {
    const size_t dot = dottedKey.find('.');
    if (dot == std::string::npos) {
        if (error) *error = "setting needs section.key: " + dottedKey;
        return false;
    }
    Scenario probe;
    if (!ApplySetting(dottedKey.substr(0, dot), dottedKey.substr(dot + 1), value, &probe, error)) return false;
    std::lock_guard<std::mutex> g(mu_);
    overrides_.emplace_back(Lower(Trim(dottedKey)), value);
    RebuildLocked();
    return true;
}

void ScenarioStore::ClearOverrides() {
    std::lock_guard<std::mutex> g(mu_);
    overrides_.clear();
    RebuildLocked();
}

ReplyFault ScenarioStore::TakeReplyFault(ReplyKind kind) {
    std::lock_guard<std::mutex> g(mu_);
    const Faults& f = current_.faults;
    const ReplyFault fault = kind == ReplyKind::Status ? f.reply : kind == ReplyKind::Vendor ? f.vendor : f.snmp;
    if (fault == ReplyFault::Normal) return fault;
    int& uses = kind == ReplyKind::Status ? replyUses_ : kind == ReplyKind::Vendor ? vendorUses_ : snmpUses_;
    if (f.replyCount > 0 && uses >= f.replyCount) return ReplyFault::Normal;
    ++uses;
    return fault;
}

std::string ScenarioStore::LastError() {
    std::lock_guard<std::mutex> g(mu_);
    return error_;
}

}  // namespace zprn
