// What the link of a launcher executable provides around the launcher's code,
// given test values for the unit test program: the build-time constants and
// the argument vector that the start-up would fill (tests set it themselves).
#include "build/build_config.h"
#include "runtime/runtime.h"

extern "C" {
const wchar_t CompanyText[] = L"Test Company";
const wchar_t ProductText[] = L"TestProduct";
const wchar_t VersionText[] = L"9.8.7";
const wchar_t TargetDirectorySpec[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
// No records: the magic alone. Tests of the bundle bring their own blobs.
alignas(16) const unsigned char BundleBlob[] = {'Q', 'V', 'J'};
}

int rt_argc;
wchar_t **rt_wargv;
