# Sourced by the package scripts that install tarballs away from any build.
#
# enter_scratch_library WORK_DIR: makes WORK_DIR anew as the scripts' scratch
# folder, with an empty R library in WORK_DIR/lib, enters it, sets `work` to
# its absolute path and R_LIBS to the library, and drops every variable that
# could point R at a build. WORK_DIR is never a folder that something else
# made: it must be absent or carry the mark these scripts leave in it.
enter_scratch_library() {
  work="$1"
  if [ -e "$work" ] && [ ! -e "$work/.lorv-scratch" ]; then
    echo "$work exists and was not made by this script: give another folder" >&2
    exit 1
  fi
  rm -rf "$work"
  mkdir -p "$work/lib"
  touch "$work/.lorv-scratch"
  work="$(cd "$work" && pwd)"
  cd "$work"
  unset LORV_LIB_DIR LORV_BUILD_DIR LORV_SOURCE_DIR
  export R_LIBS="$work/lib"
}
