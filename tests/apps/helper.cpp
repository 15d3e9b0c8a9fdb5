// The test application's imported library: it says which copy of it was
// loaded, so tests can tell the bundled one from a decoy elsewhere.
#ifndef HELPER_TAG
#define HELPER_TAG L"bundled"
#endif

extern "C" __declspec(dllexport) const wchar_t *helper_tag(void) { return HELPER_TAG; }
