# Installs the package's own library and, when they were built here, the
# C++ libraries and the grid server beside it in libs/, where lorv_lib_dir()
# looks for them.
files <- c(paste0("lorv", SHLIB_EXT), "lorv_lib.so", "gridio_gdal.so", "grid_server")
files <- files[file.exists(files)]
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
ok <- file.copy(files, dest, overwrite = TRUE, copy.mode = TRUE)
if (!all(ok)) stop("could not install ", paste(files[!ok], collapse = ", "), " into ", dest)
if (file.exists(file.path(dest, "grid_server"))) Sys.chmod(file.path(dest, "grid_server"), "755")
