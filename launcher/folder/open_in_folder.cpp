// Opening an entry through the handle of the folder that holds it.
#include "folder.h"

#include <winternl.h>

namespace {

typedef NTSTATUS(NTAPI *CreateFileCall)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                         ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef ULONG(NTAPI *StatusToErrorCall)(NTSTATUS);
typedef NTSTATUS(NTAPI *QueryObjectCall)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

CreateFileCall CreateRelative;
StatusToErrorCall StatusToError;
QueryObjectCall QueryObject;
bool Looked;

void LookUpNativeCalls(void) {
  if (Looked) return;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll) {
    CreateRelative = (CreateFileCall)(void *)GetProcAddress(ntdll, "NtCreateFile");
    StatusToError = (StatusToErrorCall)(void *)GetProcAddress(ntdll, "RtlNtStatusToDosError");
    QueryObject = (QueryObjectCall)(void *)GetProcAddress(ntdll, "NtQueryObject");
  }
  Looked = true;
}

}  // namespace

// KERNEL32 has no call that opens a name relative to a folder's handle; the
// native one does, on every Windows and under Wine, and NTDLL is in every
// process, so taking it adds no import.
HANDLE OpenInFolder(HANDLE folder, const wchar_t *name, size_t length, DWORD access, DWORD options) {
  LookUpNativeCalls();
  if (!CreateRelative || !StatusToError) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A name with a backslash would walk through folders no listing showed.
  for (size_t i = 0; i < length; i++)
    if (name[i] == L'\\' || name[i] == L'/') {
      SetLastError(ERROR_INVALID_NAME);
      return INVALID_HANDLE_VALUE;
    }
  if (length == 0 || length * sizeof(wchar_t) > 0xFFFE) {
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
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                     nullptr, 0);
  if (status < 0) {
    SetLastError(StatusToError(status));
    return INVALID_HANDLE_VALUE;
  }
  return entry;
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
