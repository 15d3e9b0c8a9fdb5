// The values fixed when one executable is built. Each build defines them in
// a generated source file; the code is the same for every build.
#ifndef BUILD_BUILD_CONFIG_H
#define BUILD_BUILD_CONFIG_H

extern "C" {
extern const wchar_t CompanyText[];
extern const wchar_t ProductText[];
extern const wchar_t VersionText[];        // also the file and product version
extern const wchar_t TargetDirectorySpec[];
extern const unsigned char BundleBlob[];   // in the read-only data, 16-byte aligned
}

#endif
