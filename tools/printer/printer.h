// The simulated printer: its scenario (what its status and capability
// replies say, which faults it injects) and the reply builders.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zprn {

using Bytes = std::vector<uint8_t>;

// The 17-byte status query the host writes between units.
extern const uint8_t kStatusQuery[17];

struct Tray {
    int paper = 2;       // printer paper code
    int quantity = 100;  // sheets; 0 = empty
    bool open = false;
};

// A fault on a reply: how many replies it hits (0 = all of them).
enum class ReplyFault { Normal, Slow, WrongType, Truncated, None };
const char* ReplyFaultName(ReplyFault f);

struct Faults {
    ReplyFault reply = ReplyFault::Normal;   // status replies
    ReplyFault vendor = ReplyFault::Normal;  // capability (vendor command) replies
    ReplyFault snmp = ReplyFault::Normal;    // SNMP answers ("truncated" cuts the bitmap)
    int replyDelayMs = 1000;                 // "slow"
    int truncateTo = 5;                      // "truncated": bytes kept
    int wrongType = 11;                      // "wrong-type": the reply type sent
    int replyCount = 0;                      // replies hit; 0 = all
    int stallPage = 0;                       // stop reading inside page N of a job (0 = never)
    int stallOffset = 40;                    // ... once this many bytes of the page block came
    int stallMs = 0;                         // for this long; 0 = until the scenario changes
    int resetPage = 0;                       // close the connection inside page N (0 = never)
    int resetOffset = 40;                    // ... once this many bytes of the page block came
};

struct Capability {
    std::vector<int> margin{0}, tray{2}, accessory{1}, resolution{600}, personality{1}, colormode{0}, bitdepth{1};
    std::vector<int> paper{2, 3, 4, 12, 13, 15, 16, 96, 130, 143};
    std::vector<int> media{19, 8, 20, 17, 10, 5, 3};
    std::vector<int> feature{1, 2, 3};
    std::string community = "public";  // the SNMP read community the agent answers
    // Malformed answers on request: the vendor reply as it stands, and the
    // SNMP value's bytes and type (BER tag) in place of the bitmap.
    bool rawReplySet = false;
    Bytes rawReply;
    bool snmpValueSet = false;
    Bytes snmpValue;
    int snmpValueType = 0x04;  // OCTET STRING
};

struct RawEntry {
    int tag = 0;
    std::vector<int> values;
};

struct Scenario {
    std::vector<Tray> trays{Tray{2, 50, false}, Tray{2, 250, false}};
    std::vector<int> jams;    // jam positions (tag 6 indexes)
    std::vector<int> covers;  // open covers (tag 9 indexes)
    bool busy = false;
    int store = 0;  // tag 20: 0 none, 2 fail, 3 full, 4 rename
    std::string storeName;
    bool storeNameEmpty = false;  // a store-name entry without a name
    bool firmwareCancel = false;
    int overrideTray = -1, overridePaper = -1;  // tags 22, 23; -1 = not sent
    std::vector<RawEntry> extra;                // "tag.N" entries
    int replyType = 10;
    Bytes rawReply;  // when set, the status reply as it stands
    Capability cap;
    Faults faults;
    // Manual duplex: the second job of a host job (the turned stack) is
    // printed only after a "continue" on the control socket.
    bool waitSecondFeed = false;
};

// Parses scenario text (INI, see docs/simulated-printer.md) on top of sc.
// Unknown sections or keys and bad values are errors (*error names the line)
// and the rest is still applied.
bool ApplyScenarioText(const std::string& text, Scenario* sc, std::string* error);
// One "section.key = value" setting.
bool ApplySetting(const std::string& section, const std::string& key, const std::string& value, Scenario* sc,
                  std::string* error);

// The status reply the scenario describes (at most 512 bytes).
Bytes BuildStatusReply(const Scenario& sc);
// The capability reply (8-byte entries, type 20).
Bytes BuildCapabilityReply(const Scenario& sc);
// The 64-byte capability bitmap of the SNMP object.
Bytes BuildCapabilityBitmap(const Capability& cap);
// Answers one SNMP message (v1 or v2c GET of the capability object; other
// objects are reported missing). False when no answer goes back (not a GET,
// wrong community, malformed). `fault` is applied to the bitmap.
bool SnmpAnswer(const Bytes& request, const Scenario& sc, ReplyFault fault, Bytes* response);

// "octet", "integer", "null", "oid", "opaque", "counter" or a BER tag number.
bool ParseSnmpValueType(const std::string& text, int* type);

// A reply with a fault applied ("slow" and "none" leave it to the sender).
Bytes ApplyReplyFault(const Bytes& reply, ReplyFault fault, const Faults& f, bool statusReply);

// The live scenario: the file (re-read when it changes), with the control
// commands' settings on top. Thread-safe.
class ScenarioStore {
public:
    void SetFile(const std::string& path);
    // Re-reads the file when its time stamp or size changed (or force).
    // Returns true when the scenario changed.
    bool Refresh(bool force = false);
    Scenario Current();
    uint64_t Generation() const { return generation_.load(); }
    bool Set(const std::string& dottedKey, const std::string& value, std::string* error);
    void ClearOverrides();
    // Takes one use of a reply fault: the fault to apply to this reply.
    enum class ReplyKind { Status, Vendor, Snmp };
    ReplyFault TakeReplyFault(ReplyKind kind);
    std::string LastError();

private:
    void RebuildLocked();
    std::mutex mu_;
    std::string path_;
    int64_t mtime_ = -1;
    int64_t size_ = -1;
    std::string fileText_;
    std::vector<std::pair<std::string, std::string>> overrides_;
    Scenario current_;
    std::string error_;
    int replyUses_ = 0, vendorUses_ = 0, snmpUses_ = 0;
    std::atomic<uint64_t> generation_{0};
};

}  // namespace zprn
