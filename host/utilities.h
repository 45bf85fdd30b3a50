// Machine utilities callable from R: file size and time with free space,
// computer name, process id, short path form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/entry_frame.h"

extern "C" {
LORV_EXPORT int fileinfo(char* file_spec, char* file_time, double* size_mb, int* free_mb);
LORV_EXPORT int computername(char* computer_name);
LORV_EXPORT int shortpath(char* full_path, char* short_path);
// getpid is exported under its own name too (R finds it by that name); it is
// declared in utilities.cpp, where the C library's getpid declaration is in view.
}

namespace lorv {

// The time text of fileinfo, "%02d %s %d, %02d:%02d:%02d:%03d" in local time:
// "07 Mar 2011, 14:02:33:123".
std::string file_time_text(std::int64_t seconds, int milliseconds);

// The longest name computername hands over (Linux's HOST_NAME_MAX); the output
// string needs room for it and its NUL.
constexpr std::size_t kMaxComputerName = 64;

// What getpid returns, without the entry line.
int process_id_of_caller();

}  // namespace lorv
