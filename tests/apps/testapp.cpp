// The test application: a library with the launcher's `run_code` export whose
// behaviour the end-to-end tests choose through its arguments.
//
//   --report FILE      write a JSON report (UTF-8) at the end: the arguments,
//                      the library path, the contract variables, the current
//                      directory, the imported helper's tag and path, what the
//                      other options found
//   --list             add every file under the library's directory to the
//                      report: name, size, FNV-1a 64 of the content; the
//                      launcher's mark at the top (a default-mode Parent's,
//                      not the bundle's) as "mark": true
//   --exit N           return N (decimal or 0x hex, full 32 bits)
//   --sleep MS         sleep first
//   --ready FILE       once running (after --ignore-ctrl-c, before --sleep),
//                      write the report so far to FILE
//   --wait-for FILE    after --ready, wait (up to 60 s) until FILE exists
//   --ignore-ctrl-c    ignore Ctrl+C
//   --load NAME        load NAME by name alone and report which file it found
//   --load-default NAME  the same with the default search directories (those
//                      added by AddDllDirectory included)
//   --write NAME TEXT  write TEXT into NAME under the library's directory
//   --print TEXT       write TEXT to standard output and standard error
//   --crash            end with an access violation
//   --leave-thread     start a thread that keeps running in this library's
//                      code after run_code returns, as worker threads do
//   --relaunch ARGS... start argv[0] again with ARGS and the inherited
//                      environment, wait, report its exit code
//   --restart ARGS...  start argv[0] again with ARGS and the inherited
//                      environment at once, before --sleep, without waiting
//                      (as an application that restarts itself), report its
//                      process id
//   --relaunch-file FILE  after --wait-for and --sleep, read FILE (UTF-8), one
//                      step a line: "NAME=VALUE" sets a variable of this
//                      process (an empty VALUE removes it), "run" followed by
//                      tab-separated arguments starts argv[0] with them and
//                      waits; reports the exit codes in order
//   --folder-sddl      report the security descriptor (owner and DACL) of the
//                      library's folder as SDDL text
//   --spawn-detached CMDLINE  before the reports, start CMDLINE as a process
//                      of its own (no inherited handles, no console) and
//                      leave it running
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>
#include "../tools/quote.h"

extern "C" __declspec(dllimport) const wchar_t *helper_tag(void);

namespace {

std::string Json(const std::wstring &text) {
  std::string out = "\"";
  char buffer[8];
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != L'"' && c != L'\\') {
      out += (char)c;
    } else {
      snprintf(buffer, sizeof buffer, "\\u%04x", (unsigned)c);
      out += buffer;
    }
  }
  return out + "\"";
}

std::string JsonOrNull(const wchar_t *text) { return text ? Json(text) : "null"; }

std::wstring Env(const wchar_t *name, bool *present = nullptr) {
  static wchar_t buffer[32768];
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (present) *present = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  return std::wstring(buffer, n < 32768 ? n : 0);
}

std::wstring ModulePath(HMODULE module) {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(module, path, 32768);
  return std::wstring(path, n);
}

std::wstring Directory(const std::wstring &path) {
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

uint64_t Fnv1a64(const std::wstring &path, uint64_t *size) {
  uint64_t value = 0xcbf29ce484222325ull;
  *size = 0;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  static unsigned char buffer[65536];
  DWORD got;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got) {
    for (DWORD i = 0; i < got; i++) value = (value ^ buffer[i]) * 0x100000001b3ull;
    *size += got;
  }
  CloseHandle(file);
  return value;
}

bool Marked;

void List(const std::wstring &root, const std::wstring &relative, std::string &out) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((root + L"\\" + relative + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (relative.empty() && name == L".qeltra-onefile-run") {
      Marked = true;
      continue;
    }
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      List(root, relative + name + L"\\", out);
    } else {
      uint64_t size;
      uint64_t hash = Fnv1a64(root + L"\\" + relative + name, &size);
      char numbers[64];
      snprintf(numbers, sizeof numbers, "[%llu, %llu]", (unsigned long long)size, (unsigned long long)hash);
      out += (out.size() > 1 ? ", " : "") + Json(relative + name) + ": " + numbers;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Starts `program` with `args`, this process's environment and standard
// handles; its process handle, or NULL.
HANDLE Start(const std::wstring &program, const std::vector<std::wstring> &args) {
  std::wstring commandLine = Quote(program);
  for (const auto &a : args) commandLine += L" " + Quote(a);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Runs `program` with `args` and this process's environment; its exit code.
DWORD Relaunch(const std::wstring &program, const std::vector<std::wstring> &args) {
  HANDLE process = Start(program, args);
  if (!process) return 0xFFFFFFFF;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0xFFFFFFFE;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

std::wstring Widen(const std::string &text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), n);
  return out;
}

// The steps of --relaunch-file; the exit codes of its runs as a JSON list.
std::string RelaunchSteps(const std::wstring &program, const std::wstring &file) {
  std::string text, codes = "[";
  HANDLE f = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "null";
  char buffer[4096];
  DWORD got;
  while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got) text.append(buffer, got);
  CloseHandle(f);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::wstring line = Widen(text.substr(start, end - start));
    start = end + 1;
    if (line.rfind(L"run", 0) == 0) {
      std::vector<std::wstring> args;
      for (size_t at = 3; at < line.size();) {
        size_t next = line.find(L'\t', at + 1);
        if (next == std::wstring::npos) next = line.size();
        args.push_back(line.substr(at + 1, next - at - 1));
        at = next;
      }
      codes += (codes.size() > 1 ? ", " : "") + std::to_string(Relaunch(program, args));
    } else if (size_t equals = line.find(L'='); equals != std::wstring::npos) {
      std::wstring value = line.substr(equals + 1);
      SetEnvironmentVariableW(line.substr(0, equals).c_str(), value.empty() ? nullptr : value.c_str());
    }
  }
  return codes + "]";
}

void WriteAll(HANDLE handle, const std::string &text) {
  DWORD written;
  WriteFile(handle, text.data(), (DWORD)text.size(), &written, nullptr);
}

std::string Narrow(const std::wstring &text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), out.data(), n, nullptr, nullptr);
  return out;
}

std::string LoadReport(HMODULE module) {
  if (!module) return "{\"path\": null, \"error\": " + std::to_string(GetLastError()) + "}";
  typedef const wchar_t *(*Tag)(void);
  Tag tag = (Tag)(void *)GetProcAddress(module, "plugin_tag");
  return "{\"path\": " + Json(ModulePath(module)) + ", \"tag\": " + JsonOrNull(tag ? tag() : nullptr) + "}";
}

// The folder's owner and DACL as SDDL, or null when they cannot be read.
std::string FolderSddl(const std::wstring &folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return "null";
  wchar_t *text = nullptr;
  std::string result = "null";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, wanted, &text, nullptr)) {
    result = Json(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

// Starts `commandLine` with nothing of this process's: no inherited handles,
// no standard handles, no console.
bool SpawnDetached(std::wstring commandLine) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Wakes every millisecond, in this library's code, until the process ends.
DWORD WINAPI KeepRunning(void *) {
  for (volatile unsigned long turns = 0;; turns++) Sleep(1);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath) {
  std::wstring report, ready, load, loadDefault, waitFor, spawnDetached;
  std::vector<std::pair<std::wstring, std::wstring>> writes;
  std::vector<std::wstring> relaunchArgs;
  std::wstring relaunchFile;
  bool list = false, ignoreCtrlC = false, crash = false, relaunch = false, leaveThread = false, sddl = false;
  bool restart = false;
  DWORD exitCode = 0, sleep = 0;
  std::vector<std::wstring> prints;
  for (int i = 1; i < argc; i++) {
    std::wstring a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == L"--report" && hasValue) report = argv[++i];
    else if (a == L"--list") list = true;
    else if (a == L"--exit" && hasValue) exitCode = wcstoul(argv[++i], nullptr, 0);
    else if (a == L"--sleep" && hasValue) sleep = wcstoul(argv[++i], nullptr, 10);
    else if (a == L"--ready" && hasValue) ready = argv[++i];
    else if (a == L"--wait-for" && hasValue) waitFor = argv[++i];
    else if (a == L"--ignore-ctrl-c") ignoreCtrlC = true;
    else if (a == L"--load" && hasValue) load = argv[++i];
    else if (a == L"--load-default" && hasValue) loadDefault = argv[++i];
    else if (a == L"--write" && i + 2 < argc) writes.emplace_back(argv[i + 1], argv[i + 2]), i += 2;
    else if (a == L"--print" && hasValue) prints.push_back(argv[++i]);
    else if (a == L"--crash") crash = true;
    else if (a == L"--leave-thread") leaveThread = true;
    else if (a == L"--folder-sddl") sddl = true;
    else if (a == L"--spawn-detached" && hasValue) spawnDetached = argv[++i];
    else if (a == L"--relaunch-file" && hasValue) relaunchFile = argv[++i];
    else if (a == L"--restart") {
      restart = true;
      relaunchArgs.assign(argv + i + 1, argv + argc);
      break;
    } else if (a == L"--relaunch") {
      relaunch = true;
      relaunchArgs.assign(argv + i + 1, argv + argc);
      break;
    }
  }

  std::wstring library = libraryPath;
  std::wstring root = Directory(library);
  std::string relaunchExit, relaunchExits, restarted;
  bool spawned = false;
  auto makeReport = [&]() {
    std::string json = "{";
    auto field = [&json](const char *name, const std::string &value) {
      json += (json.size() > 1 ? ",\n \"" : "\"") + std::string(name) + "\": " + value;
    };
    std::string args = "[";
    for (int i = 0; i < argc; i++) args += (i ? ", " : "") + Json(argv[i]);
    field("argc", std::to_string(argc));
    field("argv", args + "]");
    field("library_path", Json(library));
    field("image", Json(ModulePath(nullptr)));
    field("pid", std::to_string(GetCurrentProcessId()));
    std::string env = "{";
    for (const wchar_t *name : {L"QELTRA_ONEFILE_PARENT", L"QELTRA_ONEFILE_DIRECTORY", L"QELTRA_ORIGINAL_ARGV0",
                                L"QELTRA_ONEFILE_TIME_US", L"QELTRA_ONEFILE_RANDOM", L"QELTRA_ONEFILE_START"}) {
      bool present;
      std::wstring value = Env(name, &present);
      env += (env.size() > 1 ? ", " : "") + Json(name) + ": " + (present ? Json(value) : "null");
    }
    field("env", env + "}");
    wchar_t cwd[32768];
    GetCurrentDirectoryW(32768, cwd);
    field("cwd", Json(cwd));
    field("helper", "{\"tag\": " + Json(helper_tag()) + ", \"path\": " +
                        Json(ModulePath(GetModuleHandleW(L"helper.dll"))) + "}");
    if (!load.empty()) field("load_plain", LoadReport(LoadLibraryW(load.c_str())));
    if (!loadDefault.empty())
      field("load_default_dirs",
            LoadReport(LoadLibraryExW(loadDefault.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)));
    if (!relaunchExit.empty()) field("relaunch_exit", relaunchExit);
    if (!relaunchExits.empty()) field("relaunch_exits", relaunchExits);
    if (!restarted.empty()) field("restarted", restarted);
    if (sddl) field("folder_sddl", FolderSddl(root));
    if (!spawnDetached.empty()) field("spawned", spawned ? "true" : "false");
    if (list) {
      std::string files = "{";
      List(root, L"", files);
      field("files", files + "}");
      field("mark", Marked ? "true" : "false");
    }
    return json + "}\n";
  };
  auto writeFile = [](const std::wstring &path, const std::string &text) {
    std::wstring partial = path + L".part";
    HANDLE f = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    WriteAll(f, text);
    CloseHandle(f);
    MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  };

  if (ignoreCtrlC) SetConsoleCtrlHandler(nullptr, TRUE);
  if (!spawnDetached.empty()) spawned = SpawnDetached(spawnDetached);
  for (const auto &text : prints) {
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), "out:" + Narrow(text) + "\n");
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), "err:" + Narrow(text) + "\n");
  }
  for (const auto &w : writes) {
    HANDLE f = CreateFileW((root + L"\\" + w.first).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    WriteAll(f, Narrow(w.second));
    CloseHandle(f);
  }
  if (!ready.empty()) writeFile(ready, makeReport());
  for (int i = 0; !waitFor.empty() && i < 1200 && GetFileAttributesW(waitFor.c_str()) == INVALID_FILE_ATTRIBUTES; i++)
    Sleep(50);
  if (restart) {
    HANDLE again = Start(argv[0], relaunchArgs);
    restarted = again ? std::to_string(GetProcessId(again)) : "null";
    if (again) CloseHandle(again);
  }
  Sleep(sleep);
  if (!relaunchFile.empty()) relaunchExits = RelaunchSteps(argv[0], relaunchFile);
  if (relaunch) relaunchExit = std::to_string(Relaunch(argv[0], relaunchArgs));
  if (!report.empty()) writeFile(report, makeReport());
  if (leaveThread) CloseHandle(CreateThread(nullptr, 0, KeepRunning, nullptr, 0, nullptr));
  if (crash) {
    // No crash dialog, and under Wine no debugger: the process just ends.
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    *(volatile int *)nullptr = 1;
  }
  return (int)exitCode;
}
