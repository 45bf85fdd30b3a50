// lorv_lib.so, installed anywhere with gridio_gdal.so beside it, binds that library in
// io mode 2. Its own program: lorv_lib.so keeps its binding for the rest of the process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

bool is_mapped(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

template <typename Fn>
Fn symbol(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

TEST(LorvLibBinding, LoadsGridioGdalFromTheFolderThatHoldsLorvLib) {
    const char* build = LORV_BUILD_ROOT;  // where lorv_lib.so and gridio_gdal.so are built
    const char* source = std::getenv("LORV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    char tmpl[] = "/tmp/lorv_install_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const char* f : {"lorv_lib.so", "gridio_gdal.so"})
        fs::copy_file(std::string(build) + "/" + f, dir + "/" + f);

    void* lib = dlopen((dir + "/lorv_lib.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto gridinit = symbol<int (*)(int, char*, int, int)>(lib, "gridinit");
    auto griddescribe = symbol<int (*)(char*, int*, int*, double*, double*, double*, int*, double*, double*,
                                       double*, double*)>(lib, "griddescribe");
    auto clean_up = symbol<void (*)()>(lib, "clean_up");
    ASSERT_TRUE(gridinit && griddescribe && clean_up);

    EXPECT_FALSE(is_mapped(dir + "/gridio_gdal.so"));
    std::string root = std::string(source) + "/tests/data";
    ASSERT_EQ(gridinit(2, &root[0], 0, 0), 1);
    EXPECT_TRUE(is_mapped(dir + "/gridio_gdal.so"));
    EXPECT_FALSE(is_mapped(std::string(build) + "/gridio_gdal.so"));

    std::string wind = "wind";
    int rows = 0, cols = 0, type = 0;
    double yll, xll, cs, mn, mx, mean, sd;
    EXPECT_EQ(griddescribe(&wind[0], &rows, &cols, &yll, &xll, &cs, &type, &mn, &mx, &mean, &sd), 1);
    EXPECT_EQ(rows, 366);
    EXPECT_EQ(cols, 556);
    EXPECT_EQ(type, 1);
    clean_up();
    // Tear-down keeps the grid library loaded for the rest of the process.
    EXPECT_TRUE(is_mapped(dir + "/gridio_gdal.so"));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
