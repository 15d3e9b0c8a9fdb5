// Folders that belong to this launcher alone: created new, closed to other
// users, and held open so that no one renames or deletes them under us.
#include "folder.h"

// A self-relative security descriptor, built by hand so that no ADVAPI32
// call is needed: a protected DACL (nothing inherited from the folder above)
// that grants full control to SYSTEM (S-1-5-18), Administrators
// (S-1-5-32-544) and the object's owner (OWNER RIGHTS, S-1-3-4), each ACE
// inherited by files and folders below. No owner is given: the system sets
// the creator's default owner. Layout, little-endian:
//   descriptor  revision 1, control DACL_PRESENT|DACL_PROTECTED|SELF_RELATIVE,
//               no owner, group or SACL, DACL at offset 20
//   ACL         revision 2, size 72, 3 ACEs
//   each ACE    ACCESS_ALLOWED, OBJECT_INHERIT|CONTAINER_INHERIT, size,
//               FILE_ALL_ACCESS, SID
enum : DWORD { kPrivateDescriptorSize = 92 };
static const unsigned char kPrivateDescriptor[kPrivateDescriptorSize] = {
    // SECURITY_DESCRIPTOR_RELATIVE
    1, 0, 0x04, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
    // ACL
    2, 0, 72, 0, 3, 0, 0, 0,
    // SYSTEM
    0, 0x03, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
    // Administrators
    0, 0x03, 24, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0,
    // OWNER RIGHTS
    0, 0x03, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0,
};

const void *PrivateFolderDescriptor(DWORD *size) {
  if (size) *size = kPrivateDescriptorSize;
  return kPrivateDescriptor;
}

bool CreatePrivateFolder(const wchar_t *path) {
  // The system copies the descriptor; it is never written through this
  // pointer.
  SECURITY_ATTRIBUTES security = {sizeof security, (void *)kPrivateDescriptor, FALSE};
  // Wine keeps no descriptor and would make this one 0750: under Wine the
  // folder gets the one it makes 0700.
  SECURITY_ATTRIBUTES *wine = WineOwnerOnlySecurity(true);
  return CreateDirectoryW(path, wine ? wine : &security) != 0;
}

// Read access takes part in the sharing check (a handle with attribute
// access alone would not, on Windows or Wine); leaving out FILE_SHARE_DELETE
// makes every open for deletion fail, and with it renaming the folder,
// deleting it and the exclusive open by which a later launcher tells a live
// folder from a stale one. Opened as a reparse point: a link by that name is
// seen and refused, never followed.
//
// Under Wine (8) a Unix symbolic link to a folder opens as the folder
// whatever the flags, but a listing still shows the link: it is asked once
// the entry is held and can no longer be swapped. A listing that cannot be
// had (a name too long for it) leaves the handle's word, the one Windows
// gives.
static bool ListedAsLink(const wchar_t *path) {
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileExW(path, FindExInfoStandard, &entry, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return false;
  FindClose(listing);
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

HANDLE HoldFolder(const wchar_t *path, LONGLONG *lastWrite) {
  HANDLE folder = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return folder;
  // The basic query: under Wine the all-in-one one also works out the
  // folder's name, at several times the cost.
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(folder, FileBasicInfo, &basic, sizeof basic) ||
      !(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      ListedAsLink(path)) {
    CloseHandle(folder);
    SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  if (lastWrite) *lastWrite = basic.LastWriteTime.QuadPart;
  return folder;
}
