// A library the test application loads at run time by name only (--load).
#ifndef PLUGIN_TAG
#define PLUGIN_TAG L"bundled"
#endif

extern "C" __declspec(dllexport) const wchar_t *plugin_tag(void) { return PLUGIN_TAG; }
