// Forced into every translation unit of a portable wheel's modules
// (VELMORA_PORTABLE_WHEEL).  g++ 12 binds std::condition_variable::wait to
// its GLIBCXX_3.4.30 version, the one symbol that would raise the wheel from
// manylinux_2_34 (a gcc 11 runtime) to manylinux_2_35; the older version,
// exported by every libstdc++ since gcc 4.5, does the same wait (the newer
// one only lets a thread cancellation unwind through it, which nothing here
// does).  A reference bound this way stays valid on a newer runtime too.
#pragma once

__asm__(".symver _ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE,"
        "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE@GLIBCXX_3.4.11");
