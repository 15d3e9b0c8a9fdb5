// Opening an entry through the handle of the folder that holds it.
#include "folder.h"

#include <winternl.h>

namespace {

typedef NTSTATUS(NTAPI *CreateFileCall)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                         ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef ULONG(NTAPI *StatusToErrorCall)(NTSTATUS);
typedef NTSTATUS(NTAPI *QueryObjectCall)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI *SetFileCall)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

CreateFileCall CreateRelative;
StatusToErrorCall StatusToError;
QueryObjectCall QueryObject;
SetFileCall SetInformation;
bool Looked;

void LookUpNativeCalls(void) {
  if (Looked) return;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll) {
    CreateRelative = (CreateFileCall)(void *)GetProcAddress(ntdll, "NtCreateFile");
    StatusToError = (StatusToErrorCall)(void *)GetProcAddress(ntdll, "RtlNtStatusToDosError");
    QueryObject = (QueryObjectCall)(void *)GetProcAddress(ntdll, "NtQueryObject");
    SetInformation = (SetFileCall)(void *)GetProcAddress(ntdll, "NtSetInformationFile");
  }
  Looked = true;
}

// Whether a name is one entry's: no backslash (which would walk through
// folders no listing showed), and fits a native string.
bool IsOneName(const wchar_t *name, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (name[i] == L'\\' || name[i] == L'/') return false;
  return length > 0 && length * sizeof(wchar_t) <= 0xFFFE;
}

HANDLE OpenRelative(HANDLE folder, const wchar_t *name, size_t length, DWORD access, ULONG disposition,
                    DWORD options) {
  LookUpNativeCalls();
  if (!CreateRelative || !StatusToError) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!IsOneName(name, length)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING text;
  text.Buffer = (PWSTR)name;
  text.Length = text.MaximumLength = (USHORT)(length * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE entry = INVALID_HANDLE_VALUE;
  NTSTATUS status =
      CreateRelative(&entry, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                     nullptr, 0);
  if (status < 0) {
    SetLastError(StatusToError(status));
    return INVALID_HANDLE_VALUE;
  }
  return entry;
}

}  // namespace

// KERNEL32 has no call that opens a name relative to a folder's handle; the
// native one does, on every Windows and under Wine, and NTDLL is in every
// process, so taking it adds no import.
HANDLE OpenInFolder(HANDLE folder, const wchar_t *name, size_t length, DWORD access, DWORD options) {
  return OpenRelative(folder, name, length, access, FILE_OPEN, options);
}

HANDLE CreateFileInFolder(HANDLE folder, const wchar_t *name, size_t length, DWORD access) {
  return OpenRelative(folder, name, length, access, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
}

// KERNEL32's rename makes a name without a drive absolute from the current
// folder (Wine's too), so the native call takes the folder's handle.
bool RenameIntoFolder(HANDLE handle, HANDLE folder, const wchar_t *name, size_t length, bool replace) {
  LookUpNativeCalls();
  if (!SetInformation || !StatusToError) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  if (!IsOneName(name, length) || length > 260) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  union {
    FILE_RENAME_INFO info;
    wchar_t space[sizeof(FILE_RENAME_INFO) / sizeof(wchar_t) + 261];
  } rename;
  rename.info.ReplaceIfExists = replace;
  rename.info.RootDirectory = folder;
  rename.info.FileNameLength = (DWORD)(length * sizeof(wchar_t));
  for (size_t i = 0; i < length; i++) rename.info.FileName[i] = name[i];
  IO_STATUS_BLOCK io;
  const ULONG kFileRenameInformation = 10;
  NTSTATUS status = SetInformation(handle, &io, &rename, sizeof rename, kFileRenameInformation);
  if (status < 0) {
    SetLastError(StatusToError(status));
    return false;
  }
  return true;
}

// Under Wine (8) the file query for a name first fetches the handle's Unix
// file descriptor from the server, one round trip more than this call.
bool QueryHandleName(HANDLE handle, void *buffer, DWORD bytes, const wchar_t **name, size_t *length) {
  LookUpNativeCalls();
  ULONG needed;
  if (!QueryObject || bytes < sizeof(UNICODE_STRING) ||
      QueryObject(handle, ObjectNameInformation, buffer, bytes, &needed) < 0)
    return false;
  const UNICODE_STRING *text = (const UNICODE_STRING *)buffer;
  if (!text->Buffer) return false;
  *name = text->Buffer;
  *length = text->Length / sizeof(wchar_t);
  return true;
}
