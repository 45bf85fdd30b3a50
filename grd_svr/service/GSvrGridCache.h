// The process-wide grid cache and its loading strategy. CGSvrGridCache is an empty
// handle: every instance reaches the one cache of the process, which outlives any
// service object. All calls run under the service lock; the cache has no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace grd_svr {

class CGSvrMemGrid;
class IGSvrLog;

enum GSvrStrategy { StrategyNone = 0, StrategySolid = 1, StrategyHollow = 2 };

class CGSvrGridCache {
public:
    // The memory grid cached under `name` (trimmed of surrounding white space), or a
    // new one made for it: hollow under the hollow strategy, else solid, loaded when
    // `load` is set and entered when `keep` is set (after evicting the entry with
    // the fewest hits if the cache is full). Null with `status` set on failure.
    boost::shared_ptr<CGSvrMemGrid> GetGrid(const std::string& name, int& status, bool load, bool keep);
    // Erases the entry whose key equals `name` exactly (never a filler).
    void Forget(const std::string& name);
    // Erases every entry whose grid is the one at `path`, however its name was
    // spelled (relative or full, with or without a trailing separator), except `keep`.
    void ForgetPath(const std::string& path, const boost::shared_ptr<CGSvrMemGrid>& keep = {});
    void Clear();
    // Sizes the cache for the current access window: solid with fillers when seven
    // window grids fit into the usable memory, else hollow.
    int ApplyStrategy();
    bool IsHollow() const;

    void SetRootDir(const std::string& root);
    std::string RootDir() const;
    void SetLog(IGSvrLog* log);
    IGSvrLog* Log() const;

    // Inspection.
    std::size_t Size() const;
    std::uint32_t Capacity() const;
    int Strategy() const;
    std::vector<std::string> Keys() const;  // in key order
    // The cached grid under exactly `key`, without counting a hit; null when absent.
    boost::shared_ptr<CGSvrMemGrid> Peek(const std::string& key) const;

    // `name` without leading and trailing blanks, tabs and line breaks.
    static std::string TrimKey(const std::string& name);
    // Available physical memory in whole megabytes.
    static std::uint64_t AvailableRamMB();
};

namespace grid_cache_testing {
// Back to the state at library load: no entries, capacity 0, no strategy, empty
// root, no log.
void Reset();
}  // namespace grid_cache_testing

}  // namespace grd_svr
