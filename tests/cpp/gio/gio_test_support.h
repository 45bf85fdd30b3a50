// Helpers shared by the binding and access window tests.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grd_svr/gio/GIO.h"
#include "platform/platform.h"

namespace gio_test {

inline std::string fake_folder(const std::string& name) { return std::string(GIO_FAKE_ROOT) + "/" + name; }

inline const std::vector<std::string>& vendor_names() {
    static const std::vector<std::string> names = {"avgridio.so", "aigridio.so"};
    return names;
}

// Whether the library at `path` is mapped in this process now.
inline bool is_mapped(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);  // RTLD_NOLOAD took a reference
    return true;
}

// Calls a probe of a mapped fake library.
template <typename Fn, typename... A>
auto probe(const std::string& path, const char* name, A... a) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << path << " is not mapped";
    auto f = reinterpret_cast<Fn>(h ? dlsym(h, name) : nullptr);
    EXPECT_NE(f, nullptr) << name;
    struct Closer {
        void* h;
        ~Closer() {
            if (h) dlclose(h);
        }
    } closer{h};
    return f(a...);
}

inline int fake_exit_count() {
    const char* v = std::getenv("FAKE_GRIDIO_EXITS");
    return v ? std::atoi(v) : 0;
}

// Collects developer trace lines while alive.
class TraceCapture {
public:
    TraceCapture() {
        previous_ = platform::set_trace_sink([this](const std::string& s) { lines.push_back(s); });
    }
    ~TraceCapture() { platform::set_trace_sink(previous_); }
    std::vector<std::string> lines;

private:
    platform::TraceSink previous_;
};

// Every test starts and ends with nothing loaded and the default search.
class BindingFixture : public ::testing::Test {
protected:
    void SetUp() override { unload(); }
    void TearDown() override {
        unload();
        grd_svr::gio_testing::ResetLibrarySearch();
    }
    static void unload() {
        // A CGIO made while loaded does nothing; its destruction unloads.
        if (grd_svr::CGIO::IsLoaded()) grd_svr::CGIO unloader;
    }
    static void use_fakes(const std::string& folder) {
        grd_svr::gio_testing::SetLibrarySearch(fake_folder(folder), vendor_names());
    }
};

}  // namespace gio_test
