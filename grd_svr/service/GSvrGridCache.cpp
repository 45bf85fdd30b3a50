/*
 * Keeps grids in memory by trimmed name, in one process-wide state that every CGSvrGridCache
 * object shares. ApplyStrategy sizes the cache from the current access window and free RAM, and
 * chooses between grids held whole and hollow ones; GetGrid then serves entries, reloads changed
 * ones, and creates missing ones of the chosen kind, evicting the least used when full. Until
 * ApplyStrategy has run, the capacity is 0 and GetGrid creates solid grids. The state has no lock
 * of its own, so callers must serialise their calls.
 */
#include "grd_svr/service/GSvrGridCache.h"

#include <cmath>
#include <map>
#include <new>

#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"
#include "grd_svr/service/GSvrMemGrid.h"
#include "grd_svr/service/GSvrResponse.h"
#include "platform/platform.h"

namespace grd_svr {

namespace {

struct CacheState {
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    std::map<std::string, boost::shared_ptr<CGSvrMemGrid>> entries;
    std::uint32_t capacity = 0;
    int strategy = StrategyNone;
    std::string root;
    // Not owned: the log must outlive its use here or be replaced through SetLog.
    IGSvrLog* log = nullptr;
};

CacheState& State() {
    static CacheState state;
    return state;
}

// Makes room for one new entry by removing the one with the fewest hits; on a tie the first in key
// order goes, because the comparison is strict. It removes one entry per call, so a map already
// above capacity does not shrink down to it.
void EvictOne(CacheState& s) {
    if (s.entries.empty() || s.entries.size() < s.capacity) return;
    auto victim = s.entries.begin();
    for (auto it = std::next(victim); it != s.entries.end(); ++it)
        if (it->second->Hits() < victim->second->Hits()) victim = it;
    // Copied because the second log message needs both values after the erase has destroyed the
    // map node.
    const std::string key = victim->first;
    const int hits = victim->second->Hits();
    if (s.log)
        s.log->Write(boost::str(boost::format("Cache [size: %d, max: %d, RAM: %dMB] pre-dumping layer: %s [hits: %d]") %
                                s.entries.size() % s.capacity % CGSvrGridCache::AvailableRamMB() % LogField(key) % hits),
                     true, true);
    s.entries.erase(victim);
    if (s.log)
        s.log->Write(boost::str(boost::format("Cache [size: %d, max: %d, RAM: %dMB] post-dumping layer: %s [hits: %d]") %
                                s.entries.size() % s.capacity % CGSvrGridCache::AvailableRamMB() % LogField(key) % hits),
                     true, true);
}

}  // namespace

std::string CGSvrGridCache::TrimKey(const std::string& name) {
    return boost::algorithm::trim_copy_if(name, boost::algorithm::is_any_of(" \t\n\v\f\r"));
}

std::uint64_t CGSvrGridCache::AvailableRamMB() { return platform::available_physical_memory() / 1048576u; }

// With load false a cached grid is returned without checking the disk, and a new one is returned
// unread. With keep false a new grid goes to the caller alone: nothing is evicted and nothing
// stored, though a grid already cached is still served from the cache. An empty pointer always
// comes with the reason in status.
boost::shared_ptr<CGSvrMemGrid> CGSvrGridCache::GetGrid(const std::string& name, int& status, bool load, bool keep) {
    CacheState& s = State();
    if (!HasValidAccessWindow()) {
        status = ErrGridNoAccessWindow;
        return {};
    }
    const std::string key = TrimKey(name);
    auto found = s.entries.find(key);
    if (found != s.entries.end()) {
        // A filler only holds memory: a request of its name gets the grid of that
        // name under the root, in the filler's slot. A hollow grid reset by a failed
        // request has lost its path: it is opened afresh.
        if (found->second->IsFiller() || found->second->Path().empty()) {
            // Erasing first frees the slot: a map exactly at capacity drops below it, so EvictOne
            // removes nothing more.
            s.entries.erase(found);
        } else if (load && found->second->DiskChanged()) {
            // Another writer changed the grid since its cells were read: they are
            // read again, never served older than the disk.
            status = found->second->Load("");
            if (status != ErrNone) {
                // After a failed reload the entry is dropped, so the next request builds the grid
                // anew.
                s.entries.erase(found);
                return {};
            }
            found->second->AddHit();
            return found->second;
        } else {
            status = ErrNone;
            found->second->AddHit();
            return found->second;
        }
    }
    try {
        // Eviction comes before the load so that the cache's hold on the old grid ends before
        // memory is taken for the new one. If the load then fails, the evicted entry stays gone.
        if (keep) EvictOne(s);
        const std::string path = RootedPath(s.root, key);
        boost::shared_ptr<CGSvrMemGrid> grid;
        if (s.strategy == StrategyHollow) grid = boost::make_shared<CGSvrMemGrid_Hollow>(path, s.log);
        else grid = boost::make_shared<CGSvrMemGrid_Solid>(path, s.log);
        status = load ? grid->Load("") : static_cast<int>(ErrNone);
        if (status != ErrNone) return {};
        if (keep) {
            if (s.log) {
                s.log->Write(boost::str(boost::format("Cache [size: %d, max: %d, RAM: %dMB] adding layer: %s [hollow: %s]") %
                                        s.entries.size() % s.capacity % AvailableRamMB() % LogField(key) %
                                        (s.strategy == StrategyHollow ? "true" : "false")),
                             true, true);
                s.log->Flush();
            }
            // Stored only after a successful load, so a failed grid never enters the map.
            s.entries[key] = grid;
        }
        return grid;
    } catch (...) {
        // Any exception from creating, loading or storing the grid is reported as this one status.
        status = ErrGridMemAlloc;
        return {};
    }
}

// The name is matched exactly as given, without trimming, while GetGrid stores trimmed keys.
// Fillers are left in place because they reserve memory and stand for no grid on disk.
void CGSvrGridCache::Forget(const std::string& name) {
    auto& entries = State().entries;
    auto it = entries.find(name);
    if (it != entries.end() && !it->second->IsFiller()) entries.erase(it);
}

// Drops entries whose resolved path matches, whatever name they were cached under, so that two
// spellings of one path are both caught. The grid passed as keep survives; callers still holding a
// dropped grid keep it alive through their own pointer.
void CGSvrGridCache::ForgetPath(const std::string& path, const boost::shared_ptr<CGSvrMemGrid>& keep) {
    const std::string resolved = ResolvedGridPath(path);
    auto& entries = State().entries;
    for (auto it = entries.begin(); it != entries.end();) {
        const auto& grid = it->second;
        if (grid != keep && !grid->IsFiller() && !grid->Path().empty() && ResolvedGridPath(grid->Path()) == resolved)
            it = entries.erase(it);
        else
            ++it;
    }
}

void CGSvrGridCache::Clear() { State().entries.clear(); }

// Example: a 1000 x 1000 window needs 4,000,088 bytes, rounded up to 4 MB. With 400 MB or more
// free, 400 / 4 = 100 grids fit, so the cache is solid with a capacity of 96. A 10000 x 10000
// window needs 382 MB, only one fits, and the cache turns hollow.
int CGSvrGridCache::ApplyStrategy() {
    CacheState& s = State();
    const CGSvrAccessWindow w = CurrentAccessWindow();
    const std::uint64_t cells = static_cast<std::uint64_t>(w.m_Rows > 0 ? w.m_Rows : 0) *
                                static_cast<std::uint64_t>(w.m_Cols > 0 ? w.m_Cols : 0);
    const std::uint64_t available_ram = AvailableRamMB();
    // Sized in 64 bits: a 32-bit sum would wrap for windows past 2^30 cells and could
    // make a gigantic window look small enough to hold whole.
    const std::uint64_t grid_size =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(cells * 4u + 88u) / 1048576.0));
    // At most 400 MB are counted on, however much RAM is free.
    const std::uint64_t usable_ram = available_ram < 400 ? available_ram : 400;
    const std::uint64_t available_cap = grid_size ? usable_ram / grid_size : 0;
    const std::uint64_t required_cap = 7;
    if (s.log) {
        s.log->Write(boost::str(boost::format("Strategy [available_ram: %d, grid_size: %d, usable_ram: %d, "
                                              "available_cap: %d, required_cap: %d]") %
                                available_ram % grid_size % usable_ram % available_cap % required_cap),
                     true, true);
        s.log->Flush();
    }
    if (available_cap < required_cap) {
        s.capacity = 50;
        s.strategy = StrategyHollow;
        return ErrNone;
    }
    // At least 7 grids fit here, so the subtraction cannot wrap and the capacity is 3 or more.
    s.capacity = static_cast<std::uint32_t>(available_cap - 4);
    s.strategy = StrategySolid;
    try {
        // The fillers take the memory of a full cache up front, so a shortage shows here and not
        // in a later request. GetGrid gives them up one by one, by name or through EvictOne.
        for (std::uint32_t i = 0; i < s.capacity; ++i) {
            const std::string name = boost::str(boost::format("f_i_l_l_e_r__g_r_i_d_%d") % i);
            s.entries[name] = boost::make_shared<CGSvrMemGrid_Solid>(name, s.log, static_cast<std::size_t>(cells));
        }
    } catch (const std::bad_alloc&) {
        // Capacity, strategy and the fillers made so far stay as they are.
        return ErrGridMemAlloc;
    }
    return ErrNone;
}

bool CGSvrGridCache::IsHollow() const { return State().strategy == StrategyHollow; }
void CGSvrGridCache::SetRootDir(const std::string& root) { State().root = root; }
std::string CGSvrGridCache::RootDir() const { return State().root; }
void CGSvrGridCache::SetLog(IGSvrLog* log) { State().log = log; }
IGSvrLog* CGSvrGridCache::Log() const { return State().log; }
std::size_t CGSvrGridCache::Size() const { return State().entries.size(); }
std::uint32_t CGSvrGridCache::Capacity() const { return State().capacity; }
int CGSvrGridCache::Strategy() const { return State().strategy; }

std::vector<std::string> CGSvrGridCache::Keys() const {
    std::vector<std::string> keys;
    for (const auto& e : State().entries) keys.push_back(e.first);
    return keys;
}

// Looks up the exact key without adding a hit or touching the disk, so it does not influence
// eviction.
boost::shared_ptr<CGSvrMemGrid> CGSvrGridCache::Peek(const std::string& key) const {
    auto it = State().entries.find(key);
    return it == State().entries.end() ? boost::shared_ptr<CGSvrMemGrid>() : it->second;
}

namespace grid_cache_testing {
void Reset() {
    CacheState& s = State();
    s.entries.clear();
    s.capacity = 0;
    s.strategy = StrategyNone;
    s.root.clear();
    s.log = nullptr;
}
}  // namespace grid_cache_testing

}  // namespace grd_svr
