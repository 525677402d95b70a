// Pages recorded ahead of printing (PageAhead): a few worker threads take
// the parts of the pages in order and record each part into a display list
// of its own; the printing thread takes whole pages in page order, each the
// operations of its parts joined in part order.
//
// A worker may start a part of page i when i is the next page to be taken,
// or when i is one of the `ahead` pages from there and the recordings that
// wait hold at most the byte budget. So the next page is never held back,
// all workers help with it, and memory stays bounded by about `ahead` pages.
#include "zplat/gdihost.h"
#include "zplat/hooks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sched.h>

namespace zplat::gdihost {

namespace {

size_t BitmapBytes(const BitmapPtr& b) { return b ? b->bits.size() : 0; }

// The processors this process may run on.
unsigned Processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

size_t DisplayListBytes(const DisplayList& list) {
    size_t n = 0;
    for (const DrawOp& op : list.ops) n += BitmapBytes(op.source) + BitmapBytes(op.mask);
    return n;
}

struct PageAhead::Impl {
    PageFacts facts;
    std::vector<Parts> draws;
    Options options;

    struct Part {
        bool done = false;
        bool ok = false;
        DisplayList list;
        std::string error;
        size_t bytes = 0;  // of the recording's bitmaps, counted in waitingBytes
    };
    struct Page {
        std::vector<Part> parts;
        size_t partsDone = 0;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Page> pages;
    size_t nextPage = 0;  // the next part no worker has started: page ..
    size_t nextPart = 0;  // .. and part
    size_t nextToTake = 0;
    size_t waitingBytes = 0;  // bitmaps of parts recorded and not taken
    bool stopping = false;
    std::vector<std::thread> workers;

    // Under the lock: skips pages without parts; true when all are started.
    bool AllStarted() {
        while (nextPage < pages.size() && nextPart >= pages[nextPage].parts.size()) {
            ++nextPage;
            nextPart = 0;
        }
        return nextPage >= pages.size();
    }
    // Under the lock: may a worker start the next part now?
    bool MayStart() {
        if (stopping || AllStarted()) return false;
        if (nextPage == nextToTake) return true;
        return nextPage < nextToTake + static_cast<size_t>(options.ahead) && waitingBytes <= options.budgetBytes;
    }

    void Work() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return stopping || AllStarted() || MayStart(); });
            if (stopping || AllStarted()) return;
            const size_t pi = nextPage, k = nextPart++;
            guard.unlock();
            DisplayList list;
            std::string error;
            bool ok = false;
            {
                PageCanvas canvas(&list, facts);
                ok = draws[pi][k](canvas, &error);
            }
            if (!ok && error.empty()) error = "the page cannot be drawn";
            const size_t bytes = DisplayListBytes(list);
            guard.lock();
            Page& page = pages[pi];
            Part& part = page.parts[k];
            part.ok = ok;
            part.list = std::move(list);
            part.error = std::move(error);
            part.bytes = bytes;
            part.done = true;
            ++page.partsDone;
            waitingBytes += bytes;
            changed.notify_all();
        }
    }
};

PageAhead::PageAhead(const PageFacts& facts, std::vector<Parts> pages)
    : PageAhead(facts, std::move(pages), Options{}) {}

PageAhead::PageAhead(const PageFacts& facts, std::vector<Parts> pages, const Options& options)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.facts = facts;
    d.draws = std::move(pages);
    d.options = options;
    // By default a worker per processor, at most 3: with the driver's own
    // threads beside them they keep the processors busy (even two workers on
    // two processors finish a job sooner than one), and each holds its
    // render buffers.
    if (d.options.workers <= 0) d.options.workers = static_cast<int>(std::clamp(Processors(), 1u, 3u));
    // By default only the next page is recorded while the driver prints
    // the one before it: the workers share its parts, and that keeps the
    // driver fed as well as recording two pages ahead did, with one page of
    // recorded bitmaps less held (a page of text in 24-bit strips is tens
    // of megabytes).
    if (d.options.ahead <= 0) d.options.ahead = 1;
    d.pages.resize(d.draws.size());
    size_t parts = 0;
    for (size_t i = 0; i < d.draws.size(); ++i) {
        d.pages[i].parts.resize(d.draws[i].size());
        parts += d.draws[i].size();
    }
    d.options.workers = static_cast<int>(std::clamp<size_t>(static_cast<size_t>(d.options.workers), 1, std::max<size_t>(parts, 1)));
    d.workers.reserve(static_cast<size_t>(d.options.workers));
    for (int i = 0; i < d.options.workers; ++i) {
        zplat::NoteThreadStarted();
        d.workers.emplace_back([&d] { d.Work(); });
    }
}

PageAhead::~PageAhead() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.stopping = true;
    }
    d.changed.notify_all();
    for (std::thread& t : d.workers) t.join();
}

size_t PageAhead::Pages() const { return impl_->pages.size(); }
int PageAhead::Workers() const { return impl_->options.workers; }

bool PageAhead::Take(size_t index, DisplayList* list, std::string* error) {
    Impl& d = *impl_;
    std::unique_lock<std::mutex> guard(d.lock);
    if (index != d.nextToTake || index >= d.pages.size()) {
        if (error) *error = "page " + std::to_string(index + 1) + " taken out of order";
        return false;
    }
    Impl::Page& page = d.pages[index];
    d.changed.wait(guard, [&] { return page.partsDone == page.parts.size(); });
    ++d.nextToTake;
    bool ok = true;
    std::vector<DrawOp> ops;
    for (Impl::Part& part : page.parts) {
        d.waitingBytes -= part.bytes;
        if (ok && !part.ok) {
            ok = false;
            if (error) *error = std::move(part.error);
        }
        if (ok) {
            if (ops.empty())
                ops = std::move(part.list.ops);
            else
                std::move(part.list.ops.begin(), part.list.ops.end(), std::back_inserter(ops));
        }
        part = Impl::Part{};
    }
    guard.unlock();
    d.changed.notify_all();
    if (ok && list) list->ops = std::move(ops);
    return ok;
}

}  // namespace zplat::gdihost
